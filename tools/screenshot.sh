#!/usr/bin/env bash
# Regenerates the README's pictures of the window, docs/screenshot-line.png (line mode) and
# docs/screenshot-polled.png (polled mode, HEX), on a virtual display against the simulated lock.
# As root on Debian 12, like tools/demo.sh. The menus are found in pictures of the window, not at
# fixed places, since their size follows the fonts the machine has.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
build=build/release
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kellnerschloss simlock
source tools/xvfb.sh

work=$(mktemp -d)
xvfb=
run=
cleanup() {
    if [[ -n $run ]]; then kill "$run" 2>/dev/null || true; fi
    if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; fi
    rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
    echo "screenshot: $*" >&2
    cat "$work/app.out" >&2 2>/dev/null || true
    exit 1
}

start_xvfb "$work" || fail "no virtual display"
xvfb=$xvfb_pid

# Writes a picture of one window, without the metadata that would change it at every run.
capture() {
    xwd -id "$1" -silent | convert xwd:- -strip -define png:exclude-chunks=date,time "$2"
}

# Prints "LINE WORD LEFT TOP RIGHT BOTTOM" for each word of dark text in a picture: lines are runs of
# rows with dark pixels, words are runs of columns in a line apart by at least GAP light columns.
text_boxes() {
    convert "$1" -colorspace Gray -threshold 50% -compress none pgm:- | awk -v gap="$2" '
        /^#/ { next }
        { for (i = 1; i <= NF; i++) tok[n++] = $i }
        END {
            w = tok[1]; h = tok[2]; half = tok[3] / 2
            for (y = 0; y < h; y++)
                for (x = 0; x < w; x++)
                    if (tok[4 + y * w + x] < half) { dark[x, y] = 1; row[y] = 1 }
            line = 0
            for (y = 0; y < h; y++) {
                if (!(y in row)) continue
                top = y
                while (y + 1 < h && (y + 1) in row) y++
                line++; word = 0; left = -1
                for (x = 0; x <= w; x++) {
                    col = 0
                    for (r = top; r <= y && x < w; r++) if ((x, r) in dark) { col = 1; break }
                    if (col) { if (left < 0) left = x; right = x; continue }
                    if (left >= 0 && (x - right > gap || x == w)) {
                        print line, ++word, left, top, right, y
                        left = -1
                    }
                }
            }
        }'
}

visible_windows() { xdotool search --onlyvisible --class '^kellnerschloss$' 2>/dev/null | sort; }

# Opens the "Eigenschaften" menu and clicks its Nth item.
choose() {
    local before popup='' left top right bottom
    before=$(visible_windows)
    xdotool mousemove --window "$window" "$menu_x" "$menu_y" click 1
    for _ in $(seq 100); do
        popup=$(comm -13 <(echo "$before") <(visible_windows) | head -1)
        [[ -n $popup ]] && break
        sleep 0.05
    done
    [[ -n $popup ]] || fail "the menu did not open"
    sleep 0.3 # until it is painted
    capture "$popup" "$work/menu.png"
    # Each item is one line of text.
    read -r _ _ left top right bottom < <(text_boxes "$work/menu.png" 1000 | awk -v n="$1" '$1 == n') ||
        fail "the menu has no item $1"
    xdotool mousemove --window "$popup" $(((left + right) / 2)) $(((top + bottom) / 2)) click 1
    xdotool mousemove 0 0
    for _ in $(seq 100); do [[ $(visible_windows) == "$before" ]] && return; sleep 0.05; done
    fail "the menu did not close"
}

: >"$work/requests.log"
QT_QPA_PLATFORM=xcb tools/run-with-lock.sh --simlock "$build/tools/simlock" --log "$work/requests.log" \
    --line 0123456789ABCDEF --interval 200 --repeat --orvelo 00000A1B2CFF --dallas FF0011223300 \
    -- "$build/app/kellnerschloss" >"$work/app.out" 2>&1 &
run=$!
xdotool mousemove 0 0
window=$(timeout 10 xdotool search --sync --onlyvisible --name '^Orvelo Kellnerschloss V1.0b$' | head -1)
[[ -n $window ]] || fail "no window"

sleep 1 # a few key lines
capture "$window" docs/screenshot-line.png

# The menu bar's text is the first line of text in the window; its second word is "Eigenschaften".
read -r _ _ left top right bottom < <(text_boxes docs/screenshot-line.png 8 | awk '$1 == 1 && $2 == 2') ||
    fail "no \"Eigenschaften\" in the menu bar"
menu_x=$(((left + right) / 2)) menu_y=$(((top + bottom) / 2))
choose 1 # HEX
choose 3 # Mit Polling
for _ in $(seq 100); do [[ -s $work/requests.log ]] && break; sleep 0.05; done
[[ -s $work/requests.log ]] || fail "no polls after \"Mit Polling\""
sleep 1 # a few answers
capture "$window" docs/screenshot-polled.png

# "Beenden", as in tests/app/wholeprogram.sh.
xdotool mousemove --window "$window" 312 $((128 + 20 + 24)) click 1
status=0
wait "$run" || status=$?
run=
((status == 0)) || fail "exit code $status"
echo "screenshot: docs/screenshot-line.png and docs/screenshot-polled.png"
