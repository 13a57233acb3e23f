# shellcheck shell=bash
# Sourced by the scripts that run the key reader on a virtual display: the display, the reader's
# windows, and what a user does in them. Sources tools/lib.sh.
# shellcheck source=tools/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib.sh"

# The names of the reader's main window and of its error boxes, as xdotool search --name takes them.
# shellcheck disable=SC2034 # used by the scripts that source this
main_title='^Orvelo Kellnerschloss V1.0b$'
box_title='^kellnerschloss$'

# start_xvfb DIR [SCREEN] starts Xvfb on a display that Xvfb picks itself and names on a descriptor
# (-displayfd) once it accepts clients, so no run can meet another run's display: the display's
# abstract socket, which Linux keeps once for the whole machine, in a Debian root too, is what tells
# Xvfb a number is taken. It never resets (-noreset): a server resets when its last client leaves and
# drops every client still connecting, and a program starting as a polling xdotool left was dropped
# so. It exports DISPLAY and sets xvfb_pid; end_xvfb ends it. Returns 1, with Xvfb's own output, if
# it does not come up within 10 s.
start_xvfb() {
    local dir=$1 screen=${2:-1024x600x24}
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.err" &
    xvfb_pid=$!
    wait_for 10 display_named "$dir/display" "$xvfb_pid" || true
    if [[ ! -s $dir/display ]]; then
        echo "Xvfb did not start: $(cat "$dir/xvfb.err")" >&2
        kill "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=
        return 1
    fi
    DISPLAY=:$(head -1 "$dir/display")
    export DISPLAY
}
# end_xvfb: ends the Xvfb of start_xvfb, if any, and waits for it. One still on its way out when the
# next takes its number would remove that one's socket file as it went.
end_xvfb() {
    [[ -n ${xvfb_pid:-} ]] || return 0
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
}
# Whether Xvfb has named its display in the file, or has ended.
display_named() { [[ -s $1 ]] || gone "$2"; }

# own_display: a work folder of the script's own in $work and a virtual display in it; at the
# script's end every job it left running is stopped, the display ended and the folder removed. From
# then on fail shows the logs there: each *.out, *.err and *.txt that holds something.
own_display() {
    work=$(mktemp -d)
    trap end_own_display EXIT
    # shellcheck disable=SC2317 # called by fail
    on_fail() {
        local f
        for f in "$work"/*.out "$work"/*.err "$work"/*.txt; do
            [[ -s $f ]] && { echo "--- ${f##*/}"; cat -- "$f"; }
        done
        return 0
    }
    start_xvfb "$work" || fail "no virtual display"
}
# shellcheck disable=SC2317 # called from the trap
end_own_display() {
    # shellcheck disable=SC2046 # one word per job
    stop $(jobs -rp)
    end_xvfb
    rm -rf -- "$work"
}

# first_window SECONDS SEARCH...: prints the first window that xdotool search SEARCH... finds, once it
# finds one within SECONDS (scaled); fails if it finds none.
first_window() {
    local seconds=$1 ids
    shift
    ids=$(wait_for "$seconds" xdotool search "$@" 2>/dev/null) || return 1
    echo "${ids%%$'\n'*}"
}

# painted WINDOW: whether the window shows more than the two colours of an empty one; once it does, it
# has taken its first events and takes input.
painted() { (($(import -window "$1" -format '%k' info: 2>/dev/null || echo 0) > 2)); }

# panels WINDOW: a digest of the pixels of the main window's columns that hold the two panels, left of
# the button.
panels() { import -window "$1" -crop 218x1000+24+0 +repage -depth 8 rgb:- 2>/dev/null | sha1sum; }

# boxes: the number of error boxes on screen; no_box, a_box_up, one_box_up: whether that is none, one
# or more, exactly one.
boxes() { { xdotool search --onlyvisible --name "$box_title" 2>/dev/null || true; } | wc -l; }
no_box() { (($(boxes) == 0)); }
a_box_up() { (($(boxes) > 0)); }
one_box_up() { (($(boxes) == 1)); }

# boxes_aside: moves every error box to the screen's top left corner, out of the way of the button and
# of the panels; a box does not block the window.
boxes_aside() {
    local box
    for box in $(xdotool search --onlyvisible --name "$box_title" 2>/dev/null); do
        xdotool windowmove "$box" 0 0
    done
}

# click_beenden WINDOW: clicks "Beenden" in the main window WINDOW, the boxes put aside first, as one
# over the button would take the click. The button is at 264,128 (97x41) below the menu bar, whose
# height depends on the font; a click 44 pixels lower than the button's middle hits it for any menu bar
# of 6 to 47 pixels.
click_beenden() {
    boxes_aside
    xdotool mousemove --window "$1" 312 $((128 + 20 + 24)) click 1
}

# choose_menu_item WINDOW EIGHTHS: clicks "Eigenschaften", the second item of the menu bar, in the key
# reader's main window WINDOW, then one of its items, and waits for the menu to close. The menu is the
# window of the reader (of class kellnerschloss, or kellnerschloss.exe under Wine) that the click
# brings up. It holds HEX, DEZ, Mit Polling and Ohne Polling, one as high as the other, so their middles
# are at 1, 3, 5 and 7 eighths of its height. The click waits for the window to be painted; should it
# still come before the window takes input, it is lost, so the menu is asked for up to three times.
# Returns 1 if the menu did not open, or did not close.
choose_menu_item() {
    local window=$1 eighths=$2 before menu='' geometry _
    wait_for 10 painted "$window" || return 1
    before=$(reader_windows)
    for _ in 1 2 3; do
        xdotool mousemove --window "$window" 100 10 click 1
        menu=$(wait_for 3 new_reader_window "$before") && break
    done
    [[ -n $menu ]] || return 1
    geometry=$(xdotool getwindowgeometry --shell "$menu")
    xdotool mousemove --window "$menu" $(($(sed -n 's/^WIDTH=//p' <<<"$geometry") / 2)) \
        $(($(sed -n 's/^HEIGHT=//p' <<<"$geometry") * eighths / 8)) click 1
    wait_for 5 reader_windows_are "$before"
}
reader_windows() { xdotool search --onlyvisible --class '^kellnerschloss(\.exe)?$' 2>/dev/null | sort || true; }
# The first of the reader's windows that is not among those given, if there is one.
new_reader_window() { comm -13 <(echo "$1") <(reader_windows) | grep -m 1 .; }
reader_windows_are() { [[ $(reader_windows) == "$1" ]]; }

# choose_mit_polling WINDOW: "Eigenschaften", then "Mit Polling".
choose_mit_polling() { choose_menu_item "$1" 5; }

# ended_with_zero WHAT: waits up to 10 s for the program started in the background as $run to end after
# WHAT, and calls the script's fail unless it ended with exit code 0. Clears run.
ended_with_zero() {
    wait_for 10 gone "$run" || fail "$1 did not end the program"
    local status=0
    wait "$run" || status=$?
    run=
    [[ $status == 0 ]] || fail "exit code $status after $1"
}
