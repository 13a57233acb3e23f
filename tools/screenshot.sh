#!/usr/bin/env bash
# Regenerates the README's pictures of the window, docs/screenshot-line.png (line mode) and
# docs/screenshot-polled.png (polled mode, HEX), and of the key details of a 1-Wire key that the lock
# sends family byte first, docs/screenshot-details.png, on a virtual display against the simulated lock.
# As root on Debian 12, like tools/demo.sh. Each picture is taken once the keys it shows have come
# twice: the window has drawn them by the time it shows them again.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=tests/support/xvfb.sh
source tests/support/xvfb.sh
build=$(build_tree release kellnerschloss simlock)

own_display

# Writes a picture of one window, without the metadata that would change it at every run.
capture() {
    xwd -id "$1" -silent | convert xwd:- -strip -define png:exclude-chunks=date,time "$2"
}

orvelo=00000A1B2CFF dallas=FF0011223300
# A key in HEX: its bytes apart.
spaced() { sed 's/../& /g; s/ $//' <<<"$1"; }
# shown_twice PANEL TEXT: whether the log has the panel's text twice since the program started.
shown_twice() { (($(grep -cE " debug kellnerschloss\.key: $1 $2\$" "$work/app.out") >= 2)); }

: >"$work/requests.log"
QT_LOGGING_RULES=kellnerschloss.key.debug=true QT_QPA_PLATFORM=xcb tests/support/run-with-lock.sh \
    --simlock "$build/simlock/simlock" --log "$work/requests.log" --line 0123456789ABCDEF --interval 200 \
    --repeat --orvelo "$orvelo" --dallas "$dallas" -- "$build/app/kellnerschloss" >"$work/app.out" 2>&1 &
run=$!
xdotool mousemove 0 0
window=$(first_window 10 --onlyvisible --name "$main_title") || fail "no window"

wait_for 10 shown_twice Dallas "0123456789ABCDEFOUT" || fail "the key lines were not shown"
capture "$window" docs/screenshot-line.png

# HEX, then Mit Polling; the pointer off the window's items after each.
choose_menu_item "$window" 1 || fail "the menu Eigenschaften did not open and close"
xdotool mousemove 0 0
choose_mit_polling "$window" || fail "the menu Eigenschaften did not open and close"
xdotool mousemove 0 0
wait_for 5 test -s "$work/requests.log" || fail "no polls after \"Mit Polling\""
wait_for 10 shown_twice Orvelo "$(spaced "$orvelo")" || fail "the Orvelo answer was not shown in HEX"
wait_for 10 shown_twice Dallas "$(spaced "$dallas")" || fail "the Dallas answer was not shown in HEX"
capture "$window" docs/screenshot-polled.png

click_beenden "$window"
status=0
wait "$run" || status=$?
run=
((status == 0)) || fail "exit code $status"

# The worked ROM code of the 1-Wire maker's application notes; Ctrl+D once the panel shows it.
QT_LOGGING_RULES=kellnerschloss.key.debug=true QT_QPA_PLATFORM=xcb tests/support/run-with-lock.sh \
    --simlock "$build/simlock/simlock" --line 021CB801000000A2 --interval 200 --repeat -- "$build/app/kellnerschloss" \
    >"$work/app.out" 2>&1 &
run=$!
window=$(first_window 10 --onlyvisible --name "$main_title") || fail "no window"
wait_for 10 shown_twice Dallas "021CB801000000A2OUT" || fail "the key line was not shown"
xdotool windowfocus --sync "$window"
xdotool key --window 0 ctrl+d
details=$(first_window 10 --onlyvisible --name '^Schlüssel-Details – Dallas$') || fail "no details"
wait_for 10 painted "$details" || fail "the details were never painted"
capture "$details" docs/screenshot-details.png
# The details may cover "Beenden": SIGTERM ends the program as "Beenden" does.
kill -TERM "$(xdotool getwindowpid "$window")"
status=0
wait "$run" || status=$?
run=
((status == 0)) || fail "exit code $status"
echo "screenshot: docs/screenshot-line.png, docs/screenshot-polled.png and docs/screenshot-details.png"
