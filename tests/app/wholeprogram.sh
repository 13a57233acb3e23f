#!/usr/bin/env bash
# The real executable on a virtual display with port 1 mapped onto the simulated lock: it starts,
# shows its window, asks nothing of the lock in line mode, and "Beenden" ends it with exit code 0.
set -euo pipefail
app=$1 simlock=$2 launcher=$3

work=$(mktemp -d)
display=:$((100 + $$ % 100))
cleanup() {
    [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x600x24 -nolisten tcp 2>"$work/xvfb.err" &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done

QT_QPA_PLATFORM=xcb "$launcher" --simlock "$simlock" --line 0123456789ABCDEF --interval 100 --repeat \
    --orvelo 00000A1B2CFF --log "$work/requests.log" -- "$app" >"$work/app.out" 2>&1 &
run=$!

window=$(timeout 10 xdotool search --sync --name '^Orvelo Kellnerschloss V1.0b$' | head -1)
[[ -n $window ]] || { echo "no window"; cat "$work/app.out"; exit 1; }
sleep 1
kill -0 "$run" || { echo "the program ended by itself"; cat "$work/app.out"; exit 1; }
if [[ -s $work/requests.log ]]; then
    echo "requests sent in line mode:"; cat "$work/requests.log"; exit 1
fi

# Beenden: the button is at 264,128 (97x41) below the menu bar, whose height depends on the font; a
# click 44 pixels lower than its middle hits it for any menu bar of 6 to 47 pixels.
xdotool mousemove --window "$window" 312 $((128 + 20 + 24)) click 1

status=0
timeout 10 tail --pid="$run" -f /dev/null || { echo "Beenden did not end the program"; exit 1; }
wait "$run" || status=$?
cat "$work/app.out"
[[ $status == 0 ]] || { echo "exit code $status"; exit 1; }
echo "ended with exit code 0"
