# shellcheck shell=bash
# Sourced by the scripts that run the key reader on a virtual display.
# start_xvfb DIR [SCREEN] starts Xvfb on a display that Xvfb picks itself and names on a descriptor
# (-displayfd) once it accepts clients, so no run can meet another run's display. It exports DISPLAY
# and sets xvfb_pid; the caller ends that process. Returns 1, with Xvfb's own output, if it does not
# come up within 10 s.
start_xvfb() {
    local dir=$1 screen=${2:-1024x600x24} _
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.err" &
    xvfb_pid=$!
    for _ in $(seq 200); do
        [[ -s $dir/display ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [[ ! -s $dir/display ]]; then
        echo "Xvfb did not start: $(cat "$dir/xvfb.err")" >&2
        kill "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=
        return 1
    fi
    DISPLAY=:$(head -1 "$dir/display")
    export DISPLAY
}

# choose_menu_item WINDOW EIGHTHS: clicks "Eigenschaften", then one of its items, in the key reader's
# main window WINDOW (an X window id). "Eigenschaften" is the second item of the menu bar. Its menu, the
# reader's visible window other than the main one (of class kellnerschloss, or kellnerschloss.exe
# under Wine), holds HEX, DEZ, Mit Polling and Ohne Polling, one as high as the other, so their middles
# are at 1, 3, 5 and 7 eighths of its height. A click that comes before the window takes input is
# lost, so the menu is asked for up to three times. Returns 1 if it never opened.
choose_menu_item() {
    local window=$1 eighths=$2 menu='' geometry _ try
    for _ in 1 2 3; do
        sleep 0.5
        xdotool mousemove --window "$window" 100 10 click 1
        for try in $(seq 60); do
            menu=$(xdotool search --onlyvisible --class '^kellnerschloss(\.exe)?$' | grep -vx "$window" | head -n 1) || true
            [[ -n $menu ]] && break 2
            ((try < 60)) && sleep 0.05
        done
    done
    [[ -n $menu ]] || return 1
    geometry=$(xdotool getwindowgeometry --shell "$menu")
    xdotool mousemove --window "$menu" $(($(sed -n 's/^WIDTH=//p' <<<"$geometry") / 2)) \
        $(($(sed -n 's/^HEIGHT=//p' <<<"$geometry") * eighths / 8)) click 1
}

# choose_mit_polling WINDOW: "Eigenschaften", then "Mit Polling".
choose_mit_polling() { choose_menu_item "$1" 5; }

# wait_for SECONDS COMMAND...: runs the command every 50 ms until it succeeds, and once more at the end.
wait_for() {
    local seconds=$1 _
    shift
    for _ in $(seq $((seconds * 20))); do
        "$@" && return 0
        sleep 0.05
    done
    "$@"
}

# holds PID PATH: whether the process has a descriptor open on the path.
holds() {
    local fd
    for fd in "/proc/$1"/fd/*; do
        [[ $(readlink "$fd" 2>/dev/null) == "$2" ]] && return 0
    done
    return 1
}

# ended_with_zero WHAT: waits up to 10 s for the program started in the background as $run to end after
# WHAT, and calls the script's fail unless it ended with exit code 0. Clears run.
ended_with_zero() {
    timeout 10 tail --pid="$run" -f /dev/null || fail "$1 did not end the program"
    local status=0
    wait "$run" || status=$?
    run=
    [[ $status == 0 ]] || fail "exit code $status after $1"
}
