# Sourced by the scripts that need a virtual display (bash). start_xvfb DIR [SCREEN] starts Xvfb on a
# display that Xvfb picks itself and names on a descriptor (-displayfd) once it accepts clients, so no
# run can meet another run's display. It exports DISPLAY and sets xvfb_pid; the caller ends that
# process. Returns 1, with Xvfb's own output, if it does not come up within 10 s.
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
