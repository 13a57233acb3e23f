#!/usr/bin/env bash
# The real executable on a virtual display, started with its standard streams as a careless start
# leaves them: each of descriptors 0, 1 and 2 closed, and standard error a pipe that is full and that
# nobody reads. In each case the window shows a key, blanks it and raises a box when the lock goes,
# takes the lock back when it returns (the box closes by itself), shows the key again, and SIGTERM ends
# it with exit code 0. What the panels show is read from the screen: the log may go nowhere.
set -euo pipefail
app=$1 simlock=$2 launcher=$3

# shellcheck source=tests/support/xvfb.sh
source "$(dirname "$launcher")/xvfb.sh"

work=$(mktemp -d)
cleanup() {
    stop "${run:-}" "${lockpid:-}" "${holder:-}"
    end_xvfb
    rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $case_name: $*"
    cat "$work/app.out" 2>/dev/null || true
    exit 1
}

start_xvfb "$work" || fail "no virtual display"

# Port 1 is the setting's link, pointed at one simulated lock after the other. Each lock sends the lines
# written to its input, a FIFO that the test holds open on lock_input.
settings=$work/settings
mkdir -p "$settings/kellnerschloss"
printf 'Port1=%s\n' "$work/port1" >"$settings/kellnerschloss/kellnerschloss.conf"
plug_in() {
    rm -f "$work/lock.in"
    mkfifo "$work/lock.in"
    : >"$work/lock.out"
    "$simlock" --stdin <"$work/lock.in" >"$work/lock.out" 2>/dev/null &
    lockpid=$!
    exec {lock_input}>"$work/lock.in"
    wait_for 5 grep -q . "$work/lock.out" || fail "the simulated lock named no pseudo-terminal"
    slave=$(head -1 "$work/lock.out")
    ln -sfn "$slave" "$work/port1.next" && mv -T "$work/port1.next" "$work/port1"
}
send() { printf '%s\n' "$1" >&"$lock_input"; }
# The link goes first, as an adapter's does: the number of a pseudo-terminal that is gone is free for
# the next one opened anywhere on the machine.
pull_out() {
    rm -f -- "$work/port1"
    exec {lock_input}>&-
    kill "$lockpid"
    wait "$lockpid" || true
    lockpid=
}

# start REDIRECTION: the program, its streams set up by the redirection, behind the launcher. SIGPIPE is
# at its default, as a desktop starts programs, whatever the test's own parents did with it.
start() {
    QT_QPA_PLATFORM=xcb "$launcher" --simlock "$simlock" --settings "$settings" -- \
        bash -c "exec env --default-signal=PIPE \"\$0\" $1" "$app" >"$work/app.out" 2>&1 &
    run=$!
    window=$(first_window 10 --name "$main_title") || fail "no window"
    pid=$(xdotool getwindowpid "$window")
}

panels_are() { [[ $(panels "$window") == "$1" ]]; }
panels_are_not() { [[ $(panels "$window") != "$1" ]]; }

run_case() {
    case_name=$1
    plug_in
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
    plug_in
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
holder=$!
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
