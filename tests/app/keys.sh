#!/usr/bin/env bash
# The real executable on a virtual display with port 1 mapped onto the simulated lock, which sends a
# waiter's key again and again: what a technician does to enrol it, with the real X11 keyboard, mouse
# and clipboard.
#  1. Ctrl+C puts the key on the clipboard and in the primary selection (read back with xclip).
#  2. A right click on the Dallas panel, the Menu key and Shift+F10 each open the panel's menu, and its
#     first item copies the key.
#  3. Ctrl+D opens the key's details, which Escape closes, Ctrl+H the history; "Beenden" still ends the
#     program with 0 while both are open.
set -euo pipefail
# shellcheck source=tests/app/lib.sh
source "$(dirname "$0")/lib.sh" "$@"

key=021CB801000000A2
QT_QPA_PLATFORM=xcb "$launcher" --simlock "$simlock" --line "$key" --interval 200 --repeat -- "$app" \
    >"$work/app.out" 2>&1 &
run_started
wait_for 10 painted "$window" || fail "the window was never painted"
# There is no window manager: the window is given the keyboard as one would give it.
xdotool windowfocus --sync "$window"

clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
primary() { xclip -o -selection primary 2>/dev/null || true; }
clipboard_is() { [[ $(clipboard) == "$1" ]]; }
both_hold() { [[ $(clipboard) == "$1" && $(primary) == "$1" ]]; }
ctrl_c_copies() {
    xdotool key --window 0 ctrl+c
    both_hold "$key"
}
# Another client's text on both, which the next copy must replace. xclip runs in the foreground and
# ends by itself when the reader takes the selection over.
other_text() {
    stop "${holder:-}"
    printf 'vorher' | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
    holder=$!
    wait_for 5 clipboard_is vorher || fail "xclip did not take the clipboard"
}
# copy_by_menu WHAT COMMAND...: runs COMMAND, which should open the Dallas panel's menu, and chooses its
# first item.
copy_by_menu() {
    local what=$1 before
    shift
    other_text
    before=$(reader_windows)
    "$@"
    wait_for 5 new_reader_window "$before" >/dev/null || fail "$what opened no menu"
    xdotool key --window 0 Down Return
    wait_for 5 reader_windows_are "$before" || fail "the menu of $what did not close"
    wait_for 5 both_hold "$key" || fail "the menu of $what copied '$(clipboard)' / '$(primary)', not $key"
    echo "ok: $what opened the Dallas panel's menu, whose first item copied the key"
}

wait_for 10 ctrl_c_copies || fail "Ctrl+C did not copy the key: '$(clipboard)' / '$(primary)'"
echo "ok: Ctrl+C copied the key to the clipboard and the primary selection"

# The Dallas panel is at 24,128 (217x41) below the menu bar; 44 pixels below its middle is inside it
# for any menu bar of 6 to 47 pixels, as click_beenden reckons for the button beside it.
copy_by_menu "a right click on the panel" xdotool mousemove --window "$window" 132 $((128 + 20 + 24)) click 3
copy_by_menu "the Menu key" xdotool key --window 0 Menu
copy_by_menu "Shift+F10" xdotool key --window 0 shift+F10

xdotool key --window 0 ctrl+d
first_window 10 --onlyvisible --name '^Schlüssel-Details – Dallas$' >/dev/null || fail "Ctrl+D opened no details"
echo "ok: Ctrl+D opened the details of the Dallas panel's key"
details_gone() { ! xdotool search --onlyvisible --name '^Schlüssel-Details – Dallas$' >/dev/null 2>&1; }
xdotool key --window 0 Escape
wait_for 5 details_gone || fail "Escape did not close the details"
echo "ok: Escape closed them"
xdotool windowfocus --sync "$window"
xdotool key --window 0 ctrl+d
first_window 10 --onlyvisible --name '^Schlüssel-Details – Dallas$' >/dev/null || fail "Ctrl+D did not open the details again"
xdotool windowfocus --sync "$window"
xdotool key --window 0 ctrl+h
first_window 10 --onlyvisible --name '^Verlauf$' >/dev/null || fail "Ctrl+H opened no history"
echo "ok: Ctrl+H opened the history"

click_beenden "$window"
ended_with_zero "Beenden with the details and the history open"
echo "ok: Beenden ended the program with the details and the history open"
