#!/usr/bin/env bash
# The real executable on a virtual display, started with its standard streams as a careless start
# leaves them: each of descriptors 0, 1 and 2 closed, and standard error a pipe that is full and that
# nobody reads. In each case the window shows a key, blanks it and raises a box when the lock goes,
# takes the lock back when it returns (the box closes by itself), shows the key again, and SIGTERM ends
# it with exit code 0. What the panels show is read from the screen: the log may go nowhere.
set -euo pipefail
# shellcheck source=tests/app/lib.sh
source "$(dirname "$0")/lib.sh" "$@"

# start REDIRECTION: the program, its streams set up by the redirection, behind the launcher. SIGPIPE is
# at its default, as a desktop starts programs, whatever the test's own parents did with it.
start() {
    QT_QPA_PLATFORM=xcb "$launcher" --simlock "$simlock" --settings "$settings" -- \
        bash -c "exec env --default-signal=PIPE \"\$0\" $1" "$app" >"$work/app.out" 2>&1 &
    run_started
}

panels_are() { [[ $(panels "$window") == "$1" ]]; }
panels_are_not() { [[ $(panels "$window") != "$1" ]]; }

run_case() {
    case_name=$1
    echo "case: $case_name"
    plug_in --stdin
    start "$2"
    wait_for 10 holds "$pid" "$slave" || fail "the program did not open the lock"
    wait_for 10 painted "$window" || fail "the window was not painted"
    local blank shown
    blank=$(panels "$window")
    send 0123456789ABCDEF
    wait_for 5 panels_are_not "$blank" || fail "no key shown"
    shown=$(panels "$window")
    pull_out
    wait_for 10 a_box_up || fail "no error box when the lock went"
    boxes_aside
    wait_for 5 panels_are "$blank" || fail "the key stayed on the panel after the lock went"
    plug_in --stdin
    wait_for 10 holds "$pid" "$slave" || fail "the program did not open the lock that came back"
    wait_for 5 no_box || fail "the box did not close when the lock came back"
    send 0123456789ABCDEF
    wait_for 5 panels_are "$shown" || fail "the key was not shown again"
    kill -TERM "$pid"
    ended_with_zero SIGTERM
    pull_out
    echo "ok: $case_name: a key shown, blanked when the lock went, one box that closed when it came back," \
        "the key again, and SIGTERM ended it with 0"
}

run_case "standard input closed" '0<&-'
run_case "standard output closed" '1>&-'
run_case "standard error closed" '2>&-'
# A reader that ends at once, as `kellnerschloss 2>&1 | head -n 2` does after two lines: every line
# after that would meet a pipe without a reader.
run_case "standard error a pipe whose reader has gone" '2> >(exit 0)'

# A pipe held open by a process of its own, so that nothing the test starts inherits it, and filled to
# the brim before the program starts: every line the program logs would wait.
mkfifo "$work/stalled"
sleep 3600 <>"$work/stalled" &
/usr/bin/python3 - "$work/stalled" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
try:
    while True:
        os.write(fd, b"x" * 4096)
except BlockingIOError:
    pass
PY
run_case "standard error a full pipe" "2>'$work/stalled'"
