#!/usr/bin/env bash
# The real executable on a virtual display with port 1 mapped onto the simulated lock.
#  1. It starts, shows its window, asks nothing of the lock in line mode, and "Beenden" ends it with 0.
#  2. The lock goes away: one error box, the process stays idle, and "Beenden" still ends it with 0.
set -euo pipefail
app=$1 simlock=$2 launcher=$3

work=$(mktemp -d)
display=:$((100 + $$ % 100))
cleanup() {
    [[ -n ${run:-} ]] && kill "$run" 2>/dev/null || true
    [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    cat "$work/app.out" 2>/dev/null || true
    exit 1
}

Xvfb "$display" -screen 0 1024x600x24 -nolisten tcp 2>"$work/xvfb.err" &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done

start() {
    : >"$work/requests.log"
    QT_QPA_PLATFORM=xcb "$launcher" --simlock "$simlock" --log "$work/requests.log" "$@" -- "$app" \
        >"$work/app.out" 2>&1 &
    run=$!
    window=$(timeout 10 xdotool search --sync --name '^Orvelo Kellnerschloss V1.0b$' | head -1)
    [[ -n $window ]] || fail "no window"
}

# The button is at 264,128 (97x41) below the menu bar, whose height depends on the font; a click 44
# pixels lower than the button's middle hits it for any menu bar of 6 to 47 pixels.
beenden() {
    xdotool mousemove --window "$window" 312 $((128 + 20 + 24)) click 1
    timeout 10 tail --pid="$run" -f /dev/null || fail "Beenden did not end the program"
    local status=0
    wait "$run" || status=$?
    run=
    [[ $status == 0 ]] || fail "exit code $status"
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# 1.
start --line 0123456789ABCDEF --interval 100 --repeat --orvelo 00000A1B2CFF
sleep 1
kill -0 "$run" || fail "the program ended by itself"
[[ ! -s $work/requests.log ]] || fail "requests sent in line mode: $(cat "$work/requests.log")"
beenden
echo "ok: started, listened in line mode, ended by Beenden with exit code 0"

# 2.
start --line 0123456789ABCDEF --interval 50 --repeat
sleep 0.5
pkill -TERM -P "$run" -x simlock || fail "no simulated lock to unplug"
box=$(timeout 10 xdotool search --sync --name '^kellnerschloss$' | head -1)
[[ -n $box ]] || fail "no error box after the lock went away"
pid=$(xdotool getwindowpid "$window")
before=$(cpu_ticks "$pid")
sleep 2
after=$(cpu_ticks "$pid")
((after - before <= 10)) || fail "busy after the device went away: $((after - before)) ticks in 2 s"
(($(xdotool search --onlyvisible --name '^kellnerschloss$' | wc -l) == 1)) || fail "more than one error box"
xdotool windowmove "$box" 0 0 # out of the button's way; the box does not block the window
beenden
echo "ok: the lost device gave one box, $((after - before)) CPU ticks in 2 s, Beenden ended with 0"
