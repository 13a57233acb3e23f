# shellcheck shell=bash disable=SC2154 # the variables of bench/run.sh
# Sourced by bench/run.sh: the key reader beside the serial programs a technician would open instead
# to see a key number, CuteCom, and tio and picocom each in an xterm (bench/README.md, "Beside other
# programs"). Every program runs on its own pseudo-terminal with its own simulated lock, the four in
# turns for each figure; the others under tests/support/run-with-lock.sh --cover-ports, so that none of them can
# reach a serial port of the machine. Uses run.sh's launch, started, finish, watch_map, map_seen,
# cpu_ns, wait_for, percentile, median_of and fail, and its work, build, root, simlock and xvfb_pid.

readonly peer_others=(cutecom tio picocom)
# The key reader's columns: the program as it is, and with --variants (readers set by run.sh) the other
# ways its panel can reach the screen; the targets compare the first with the best of the others.
reader_variants=(reader noshm now now-noshm)
# Two keys by turns, so that every line changes what the key reader shows.
readonly peer_lines=(--line 0123456789ABCDEF --line FEDCBA9876543210)
# The line rate at 9600 baud, 8N1: 960 bytes a second; a key line is 16 digits and a line feed.
readonly pace=960 line_bytes=17
# Between two latency samples: the next line's first byte comes this long after a line's last one.
readonly latency_gap_ms=100
readonly latency_warm_up=10

# The peer table's columns, with each program's version as Debian has it.
peer_header() {
    local version=() p readers_head='this program'
    for p in cutecom tio picocom xterm; do version+=("$(dpkg-query -W -f '${Version}' "$p" 2>/dev/null || echo '?')"); done
    ((${#readers[@]} == 1)) || readers_head="this program|no MIT-SHM|painted at once|both"
    echo "figure|$readers_head|CuteCom ${version[0]}|tio ${version[1]} in xterm ${version[3]}|picocom ${version[2]} in xterm ${version[3]}|ratio|target|met"
}
is_reader() { [[ " ${reader_variants[*]} " == *" $1 "* ]]; }
# launch_reader NAME VARIANT [LAUNCHER OPTIONS...]: launch (run.sh) of the key reader's VARIANT: noshm
# with Qt's shared-memory images off (QT_XCB_NO_MITSHM), now the program of bench/paintnow.cpp.
launch_reader() {
    local name=$1 variant=$2 program=$reader
    shift 2
    [[ $variant != now* ]] || program=$build/bench/paintnow
    if [[ $variant == *noshm ]]; then
        QT_XCB_NO_MITSHM=1 launch "$name" "$program" "$@"
    else
        launch "$name" "$program" "$@"
    fi
}

peer_title() {
    case $1 in
    reader | noshm | now | now-noshm) echo "$reader_title" ;;
    cutecom) echo 'CuteCom - Default' ;;
    *) echo "$1" ;;
    esac
}

# The device number (hex, as stat %t:%T) of the lock's pseudo-terminal: the slave the lock holds.
lock_tty() {
    local fd number
    for fd in "/proc/$1"/fd/*; do
        number=$(stat -L -c %t:%T -- "$fd" 2>/dev/null) || continue
        [[ $number == 8[89a-f]:* ]] && echo "$number" && return 0
    done
    return 1
}
# holds_tty PID NUMBER: whether the process has the device open.
holds_tty() {
    local fd
    for fd in "/proc/$1"/fd/*; do
        [[ $(stat -L -c %t:%T -- "$fd" 2>/dev/null) == "$2" ]] && return 0
    done
    return 1
}
# no_serial_port PID...: fails the run if one of the processes holds a serial port, a virtual console
# or the console: ttyS* and tty* (major 4), ttyUSB* (188), ttyACM* (166), /dev/console (5:1).
no_serial_port() {
    local p fd number
    for p in "$@"; do
        for fd in "/proc/$p"/fd/*; do
            number=$(stat -L -c %t:%T -- "$fd" 2>/dev/null) || continue
            if [[ $number == 4:* || $number == bc:* || $number == a6:* || $number == 5:1 ]]; then
                fail "process $p ($(cat "/proc/$p/comm")) holds the serial device $number ($(readlink "$fd"))"
            fi
        done
    done
}

# CuteCom opens its port when Open is clicked, and then says that the pseudo-terminal has no modem
# lines ("Inappropriate ioctl for device"); it closes the port when that box is closed, so the box is
# only moved aside, beside the window, and CuteCom reads on. A click that comes before the window takes
# input is lost, so it is tried up to three times.
open_cutecom() {
    local box _
    for _ in 1 2 3; do
        xdotool mousemove --window "$window" 50 43 click 1
        wait_for 3 holds_tty "$port_pid" "$tty" && break
    done
    holds_tty "$port_pid" "$tty" || fail "CuteCom did not open its port: $(cat "$work/$name.out")"
    if box=$(first_window 5 --onlyvisible --name '^Device Error$'); then
        xdotool windowmove "$box" "$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^WIDTH=//p')" 0
    fi
}
no_visible() { ! xdotool search --onlyvisible "$@" >/dev/null 2>&1; }

# peer_start NAME PEER [SIMLOCK OPTIONS...]: starts PEER on a lock that holds its lines until SIGUSR1,
# and makes it ready: its window mapped, its port open, the pointer off every window (a focused field
# would blink), a second of rest. Sets launched, pid, window, lock (the lock's process), tty (its
# pseudo-terminal), port_pid (the process that holds it), pids (those whose CPU time and memory count:
# for tio and picocom their xterm too), and appends "NAME START-MS RSS-KIB" to peers-start.txt.
peer_start() {
    local peer=$2 title child
    name=$1
    shift 2
    title=$(peer_title "$peer")
    watch_map "$title"
    if is_reader "$peer"; then
        launch_reader "$name" "$peer" --hold "$@"
    else
        mkdir -p "$work/$name.home/.config"
        HOME=$work/$name.home "$root/tests/support/run-with-lock.sh" --simlock "$simlock" \
            --settings "$work/$name.home/.config" --cover-ports --hold "$@" -- \
            "$root/bench/peer.sh" "$peer" "$work/$name.stamp" >"$work/$name.out" 2>&1 &
        started "$name"
    fi
    map_seen "$name"
    window=$(first_window 5 --onlyvisible --name "^$title\$") || fail "no window of $name"
    lock=$(pgrep -P "$launched" -x simlock) || fail "no lock for $name"
    tty=$(lock_tty "$lock") || fail "the lock of $name has no pseudo-terminal"
    pids=("$pid") port_pid=$pid
    case $peer in
    tio | picocom)
        child=$(wait_for 5 pgrep -P "$pid" -x "$peer") || fail "$peer did not start in its xterm"
        pids+=("$child") port_pid=$child
        ;;
    esac
    [[ $peer != cutecom ]] || open_cutecom
    wait_for 10 holds_tty "$port_pid" "$tty" || fail "$name did not open its port: $(cat "$work/$name.out")"
    no_serial_port "${pids[@]}"
    xdotool mousemove 1023 767
    sleep 1 # the memory figure: a second after the start, as the key reader's own row
    printf '%s %s %s\n' "$peer" "$(awk -v a="$exec_at" -v b="$mapped_at" 'BEGIN { printf "%.1f", (b - a) * 1000 }')" \
        "$(rss_kib "${pids[@]}")" >>"$work/peers-start.txt"
}
rss_kib() {
    local p
    for p in "$@"; do cat "/proc/$p/status"; done | awk '/^VmRSS:/ { s += $2 } END { print s }'
}
sum_cpu_ns() {
    local p sum=0
    for p in "$@"; do sum=$((sum + $(cpu_ns "$p"))); done
    echo "$sum"
}
# peer_finish: ends the program, its xterm and its lock, and checks that nothing of it is left.
peer_finish() {
    local p
    finish "$launched"
    for p in "${pids[@]}"; do
        wait_for 5 test ! -e "/proc/$p" || fail "$name's process $p did not end"
    done
}

sum_switches() {
    local p sum=0
    for p in "$@"; do sum=$((sum + $(switches "$p"))); done
    echo "$sum"
}

# CPU time per key line: the lock sends key lines at the line rate, a byte at a time; from a second
# after the first byte, over cpu_seconds. Appends "PEER PROGRAM-US XSERVER-US PROGRAM-WAKE-UPS
# XSERVER-WAKE-UPS" per line to peers-cpu.txt; a wake-up is a context switch, voluntary or not.
cpu_turn() {
    local peer=$1 name=cpu-$1 program0 program1 x0 x1 n0 n1 s0 s1 xs0 xs1
    peer_start "$name" "$peer" "${peer_lines[@]}" --pace "$pace" --interval 0 --repeat --line-log "$work/$name.lines"
    kill -USR1 "$lock"
    sleep 1
    program0=$(sum_cpu_ns "${pids[@]}") x0=$(cpu_ns "$xvfb_pid") n0=$(lines_of "$work/$name.lines")
    s0=$(sum_switches "${pids[@]}") xs0=$(switches "$xvfb_pid")
    sleep "$cpu_seconds"
    program1=$(sum_cpu_ns "${pids[@]}") x1=$(cpu_ns "$xvfb_pid") n1=$(lines_of "$work/$name.lines")
    s1=$(sum_switches "${pids[@]}") xs1=$(switches "$xvfb_pid")
    no_serial_port "${pids[@]}"
    peer_finish
    # Fewer lines than the line rate gives would mean the lock itself fell behind.
    awk -v n=$((n1 - n0)) -v want="$((cpu_seconds * pace / line_bytes))" 'BEGIN { exit n < 0.95 * want }' ||
        fail "the lock sent $((n1 - n0)) lines in $cpu_seconds s to $peer"
    awk -v p="$peer" -v a=$((program1 - program0)) -v x=$((x1 - x0)) -v n=$((n1 - n0)) -v s=$((s1 - s0)) \
        -v xs=$((xs1 - xs0)) 'BEGIN { printf "%s %.2f %.2f %.3f %.3f\n", p, a / n / 1000, x / n / 1000, s / n, xs / n }' \
        >>"$work/peers-cpu.txt"
}

# Lines per second in a flood: the lock writes key lines as fast as the pseudo-terminal takes them for
# flood_seconds, then takes back what is left and counts the lines the program took.
flood_turn() {
    local peer=$1 name=flood-$1 result
    peer_start "$name" "$peer" "${peer_lines[@]}" --flood "$flood_seconds"
    kill -USR1 "$lock"
    wait_for $((flood_seconds + 30)) grep -q '^simlock: flood ' "$work/$name.out" ||
        fail "the flood to $peer did not end: $(cat "$work/$name.out")"
    no_serial_port "${pids[@]}"
    peer_finish
    result=$(sed -n 's/^simlock: flood lines=\([0-9]*\) unread=\([0-9]*\) seconds=\([0-9.]*\)$/\1 \2 \3/p' "$work/$name.out")
    awk -v p="$peer" -v r="$result" 'BEGIN { split(r, f, " "); if (f[1] - f[2] <= 0) exit 1
        printf "%s %.0f\n", p, (f[1] - f[2]) / f[3] }' >>"$work/peers-flood.txt" ||
        fail "$peer took no line of the flood: $result"
}

# Latency to the screen: key lines at the line rate, latency_gap_ms apart; from each line's last byte to
# the first change of the program's window that the X server reports after it. A line that changes
# nothing before the next line begins counts as that late. Appends "PEER US" per line to peers-latency.txt.
latency_turn() {
    local peer=$1 name=latency-$1 watcher_pid want
    peer_start "$name" "$peer" "${peer_lines[@]}" --pace "$pace" --interval "$latency_gap_ms" --repeat \
        --line-log "$work/$name.lines"
    want=$((latency_warm_up + latency_samples + 1))
    "$build/bench/damagewatch" "$window" $((want / 5 + 60)) >"$work/$name.damage" 2>"$work/$name.damage.err" &
    watcher_pid=$!
    wait_for 5 grep -qx ready "$work/$name.damage" || fail "damagewatch did not start: $(cat "$work/$name.damage.err")"
    sleep 1
    [[ $(wc -l <"$work/$name.damage") == 1 ]] || fail "the window of $peer changes with no line coming in"
    kill -USR1 "$lock"
    wait_for $((want / 5 + 30)) awk -v n="$want" 'END { exit NR < n }' "$work/$name.lines" ||
        fail "the lock sent fewer than $want lines to $peer"
    kill -TERM "$watcher_pid"
    wait "$watcher_pid" || fail "damagewatch failed: $(cat "$work/$name.damage.err")"
    no_serial_port "${pids[@]}"
    peer_finish
    # Both files hold CLOCK_MONOTONIC nanoseconds in order; after the warm-up, each line is matched
    # with the first change after it.
    awk -v p="$peer" -v from="$latency_warm_up" -v n="$latency_samples" -v gap=$((latency_gap_ms * 1000)) '
        FNR == NR { line[NR - 1] = $1; next }
        $1 != "ready" { change[++changes] = $1 }
        END {
            c = 1
            for (i = from; i < from + n; i++) {
                while (c <= changes && change[c] <= line[i]) c++
                us = c <= changes ? (change[c] - line[i]) / 1000 : gap
                printf "%s %.1f\n", p, us < gap ? us : gap
            }
        }' "$work/$name.lines" "$work/$name.damage" >>"$work/peers-latency.txt"
}

# peer_figure FILE PEER FIELD [median|p99|late|mib]: one peer's figure from the FILE of its turns; late
# is the number of lines that came too late, mib the median of KiB in MiB.
peer_figure() {
    awk -v p="$2" -v f="$3" '$1 == p { print $f }' "$work/$1" | sort -n >"$work/figure"
    case ${4:-median} in
    median) median_of <"$work/figure" ;;
    p99) percentile "$work/figure" 0.99 ;;
    late) awk -v gap=$((latency_gap_ms * 1000)) '$1 >= gap { n++ } END { print n + 0 }' "$work/figure" ;;
    mib) median_of <"$work/figure" | awk '{ print $1 / 1024 }' ;;
    esac
}
# peer_row FIGURE FORMAT BEST TARGET FILE FIELD [KIND]: one row of the peer table. BEST is min or max
# (the best peer is the lowest or the highest), cutecom (the target names CuteCom), or - (no target).
peer_row() {
    local figure=$1 format=$2 best=$3 target=$4 values=() p
    shift 4
    for p in "${readers[@]}" "${peer_others[@]}"; do values+=("$(peer_figure "$1" "$p" "${@:2}" | sed 's/^$/-/')"); done
    for p in "${!values[@]}"; do values[p]=$(awk -v v="${values[p]}" -v f="$format" 'BEGIN { printf f, v }'); done
    awk -v figure="$figure" -v best="$best" -v target="$target" -v list="${values[*]}" -v readers="${#readers[@]}" 'BEGIN {
        n = split(list, v, " ")
        b = v[readers + 1]
        for (i = readers + 2; i <= n; i++) if ((best == "min" && v[i] + 0 < b + 0) || (best == "max" && v[i] + 0 > b + 0)) b = v[i]
        ratio = best == "-" || b + 0 == 0 ? "-" : sprintf("%.3g", v[1] / b)
        met = "-"
        if (target ~ /0\.5x/) met = v[1] <= 0.5 * b
        else if (target ~ /2x/) met = v[1] >= 2 * b
        else if (target ~ /1\.5x/) met = v[1] <= 1.5 * b
        else if (target != "-") met = v[1] <= b
        if (met != "-") met = met ? "yes" : "no"
        line = figure
        for (i = 1; i <= n; i++) line = line "\t" v[i]
        print line "\t" ratio "\t" target "\t" met
    }' >>"$work/peers.tsv"
}

# peer_rows: every turn of every figure, and the rows of the peer table in peers.tsv.
peer_rows() {
    local peer
    : >"$work/peers.tsv"
    rm -f -- "$work"/peers-*.txt
    echo "bench: beside CuteCom, tio and picocom: CPU time at the line rate (${cpu_seconds} s each)" >&2
    for peer in "${readers[@]}" "${peer_others[@]}"; do cpu_turn "$peer"; done
    echo "bench: beside CuteCom, tio and picocom: flood (${flood_seconds} s each)" >&2
    for peer in "${readers[@]}" "${peer_others[@]}"; do flood_turn "$peer"; done
    echo "bench: beside CuteCom, tio and picocom: latency to the screen ($latency_samples lines each)" >&2
    for peer in "${readers[@]}" "${peer_others[@]}"; do latency_turn "$peer"; done

    local runs_of=" (median of 3 starts)" with_xterm="; tio, picocom: with their xterm"
    peer_row "CPU time per key line at the line rate, us (${cpu_seconds} s$with_xterm)" '%.1f' min \
        '<= 0.5x the best peer' peers-cpu.txt 2
    peer_row "CPU time per key line, the X server's, us" '%.1f' min - peers-cpu.txt 3
    peer_row "wake-ups per key line (context switches$with_xterm)" '%.2f' min - peers-cpu.txt 4
    peer_row "wake-ups per key line, the X server's" '%.2f' min - peers-cpu.txt 5
    peer_row "flood, lines taken per second (${flood_seconds} s)" '%.0f' max '>= 2x the best peer' peers-flood.txt 2
    peer_row "latency to the screen, median, us ($latency_samples lines)" '%.0f' min '<= the best peer' \
        peers-latency.txt 2 median
    peer_row "latency to the screen, p99, us" '%.0f' min '<= 1.5x the best peer' peers-latency.txt 2 p99
    peer_row "latency: lines not on screen within $latency_gap_ms ms" '%d' - - peers-latency.txt 2 late
    peer_row "start, exec to window mapped, ms$runs_of" '%.1f' cutecom "<= CuteCom's" peers-start.txt 2
    peer_row "resident memory after start, MiB$runs_of$with_xterm" '%.1f' cutecom "<= CuteCom's" \
        peers-start.txt 3 mib
}
