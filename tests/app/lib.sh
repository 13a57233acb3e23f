# shellcheck shell=bash
# Sourced by the scripts that drive the real executable against the simulated lock, which CMake runs
# as NAME.sh APP SIMLOCK LAUNCHER (the program, simlock, tests/support/run-with-lock.sh): app, simlock
# and launcher; the work folder and the virtual display of own_display (tests/support/xvfb.sh), whose
# fail shows the logs; a settings folder whose file names the link $work/port1 as port 1, and a
# simulated lock behind that link.
# shellcheck disable=SC2034 # used by the scripts that source this
app=$1 simlock=$2 launcher=$3
# shellcheck source=tests/support/xvfb.sh
source "$(dirname "$launcher")/xvfb.sh"
own_display

settings=$work/settings
conf=$settings/kellnerschloss/kellnerschloss.conf
mkdir -p "${conf%/*}"
printf 'Port1=%s\n' "$work/port1" >"$conf"

# run_started, right after the program was started in the background: its job in run, its main
# window in window once it has one (10 s at the most), the program's process in pid.
run_started() {
    run=$!
    window=$(first_window 10 --name "$main_title") || fail "no window"
    pid=$(xdotool getwindowpid "$window")
}

# plug_in [SIMLOCK OPTIONS...]: a simulated lock of the test's own, and port 1's link pointed at it at
# once, as an adapter's stable name comes back: its pseudo-terminal in slave, its process in lockpid.
# With --stdin it sends the lines given to send.
plug_in() {
    rm -f -- "$work/lock.in"
    mkfifo "$work/lock.in"
    : >"$work/lock.txt"
    "$simlock" "$@" <"$work/lock.in" >"$work/lock.txt" 2>"$work/lock.err" &
    lockpid=$!
    exec {lock_input}>"$work/lock.in"
    wait_for 5 grep -q . "$work/lock.txt" || fail "the simulated lock named no pseudo-terminal"
    slave=$(head -1 "$work/lock.txt")
    ln -sfn "$slave" "$work/port1.next" && mv -T "$work/port1.next" "$work/port1"
}
send() { printf '%s\n' "$1" >&"$lock_input"; }
# pull_out: the lock goes. The link goes first, as an adapter's does: the number of a pseudo-terminal
# that is gone is free for the next one opened anywhere on the machine.
pull_out() {
    rm -f -- "$work/port1"
    exec {lock_input}>&-
    kill "$lockpid"
    wait "$lockpid" || true
    lockpid=
}
