#!/usr/bin/env bash
# Runs every benchmark of the key reader and prints two tables: each figure beside its baseline, the
# ratio, the target and whether it was met; then the key reader beside CuteCom, tio and picocom.
#   bench/run.sh             the full run, about 10 minutes
#   bench/run.sh --smoke     fewer samples and shorter durations, for CI
#   bench/run.sh --peers     only the rows beside CuteCom, tio and picocom
#   bench/run.sh --runs N    N runs one after the other; each cell the median (range) of the N
#   bench/run.sh --variants  beside the peers also the key reader's other ways to the screen (bench/README.md)
#   bench/run.sh --preset P  measures the build of preset P (default release); the smoke run in CI takes
#                            the dev tree that CI builds anyway: its figures are no measure there
# Needs root: port 1 is mapped onto pseudo-terminals inside private mount namespaces. Builds into
# build/PRESET. Exits 0 when every benchmark ran and checked its results, whether or not targets are met.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly root=$PWD
# shellcheck source=tests/support/xvfb.sh
source tests/support/xvfb.sh
source bench/tables.sh
source bench/peers.sh

usage() {
    echo "usage: bench/run.sh [--smoke] [--peers] [--variants] [--runs N] [--preset PRESET]" >&2
    exit 2
}
smoke=false peers_only=false runs=1 keep='' preset=release readers=(reader)
while (($# > 0)); do
    case $1 in
    --smoke) smoke=true ;;
    --peers) peers_only=true ;;
    --variants) readers=("${reader_variants[@]}") ;;
    --runs)
        [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage
        runs=$2
        shift
        ;;
    --preset)
        [[ -n ${2:-} ]] || usage
        preset=$2
        shift
        ;;
    # Where one of the runs of --runs leaves its tables.
    --keep)
        [[ -n ${2:-} ]] || usage
        keep=$2
        shift
        ;;
    -h | --help)
        sed -n '2,12p' "$0" | cut -c3-
        exit 0
        ;;
    *) usage ;;
    esac
    shift
done

if $smoke; then
    samples=200 lines=100000 bare_lines=2000000 start_runs=3 idle_seconds=3 ticks=50
    cpu_seconds=3 flood_seconds=2 latency_samples=30
else
    samples=1000 lines=1000000 bare_lines=10000000 start_runs=9 idle_seconds=10 ticks=1000
    cpu_seconds=30 flood_seconds=10 latency_samples=200
fi

export LC_ALL=C
[[ $(id -u) == 0 ]] || fail "needs root (private mount namespaces)"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
launchers=() # jobs of tests/support/run-with-lock.sh; ending one ends its program and its lock
watcher=''
# shellcheck disable=SC2317 # called from the traps
cleanup() {
    local job
    [[ -z $watcher ]] || kill -TERM "$watcher" 2>/dev/null || true
    for job in "${launchers[@]}"; do
        kill -TERM "$job" 2>/dev/null || true
    done
    for job in "${launchers[@]}"; do
        wait "$job" 2>/dev/null || true
    done
    end_xvfb
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ((runs > 1)); then
    again=(--preset "$preset")
    $smoke && again+=(--smoke)
    $peers_only && again+=(--peers)
    ((${#readers[@]} == 1)) || again+=(--variants)
    for ((run = 1; run <= runs; run++)); do
        echo "bench: run $run of $runs" >&2
        "$0" "${again[@]}" --keep "$work/run$run" || fail "run $run failed"
    done
    over_runs "$work" "$runs"
    exit 0
fi

build=$(build_tree "$preset" benchmarks 2>"$work/build.log") || fail "build failed: $(tail -n 30 "$work/build.log")"
readonly build

readonly reader=$build/app/kellnerschloss simlock=$build/simlock/simlock
readonly reader_title='Orvelo Kellnerschloss V1.0b' empty_title='Empty window'
readonly keys=(--orvelo 00000A1B2CFF --dallas FF0011223300)
rows=$work/rows.tsv
: >"$rows"

# row FIGURE OURS BASELINE TARGET MET: one line of the table; the ratio is worked out here.
row() {
    local ratio
    ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }')
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$ratio" "$4" "$5" >>"$rows"
}
# yes_if AWK-CONDITION [VAR=VALUE...]: "yes" when the condition holds, else "no".
yes_if() {
    local condition=$1
    shift
    local assignment assignments=()
    for assignment in "$@"; do assignments+=(-v "$assignment"); done
    awk "${assignments[@]}" "BEGIN { print ($condition) ? \"yes\" : \"no\" }"
}
now() { echo "$EPOCHREALTIME"; }
# percentile FILE Q: the nearest-rank Q-quantile of the sorted numbers in FILE.
percentile() {
    awk -v q="$2" '{ v[NR] = $1 } END { r = int(q * NR); if (r < q * NR) r++; if (r < 1) r = 1; print v[r] }' "$1"
}
median_of() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# 1, 2. Latency and throughput, in-process.
if ! $peers_only; then
    echo "bench: latency and throughput of the window, in-process ($samples samples, $lines lines)" >&2
    timeout 600 "$build/bench/inprocess" --samples "$samples" --lines "$lines" --bare-lines "$bare_lines" \
        >>"$rows" 2>"$work/inprocess.err" || fail "the in-process benchmark failed: $(cat "$work/inprocess.err")"
fi

# The real executable on a virtual display of its own.
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
start_xvfb "$work" 1024x768x24 || fail "no virtual display"
export QT_QPA_PLATFORM=xcb

# launch NAME PROGRAM [LAUNCHER OPTIONS...]: starts PROGRAM with port 1 on a simulated lock. Sets
# launched (the launcher's job), pid (the program) and exec_at (wall-clock time of its exec).
launch() {
    local name=$1 program=$2
    shift 2
    # The last thing before the exec: note the process and the time.
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$root/tests/support/run-with-lock.sh" --simlock "$simlock" "$@" -- \
        bash -c 'printf "%s %s\n" "$$" "$EPOCHREALTIME" >"$0"; exec "$@"' "$work/$name.stamp" "$program" \
        >"$work/$name.out" 2>&1 &
    started "$name"
}
# started NAME, right after a launcher was started in the background: waits for the stamp that its
# program writes just before the exec.
started() {
    launched=$!
    launchers+=("$launched")
    wait_for 10 test -s "$work/$1.stamp" || fail "$1 did not start: $(cat "$work/$1.out")"
    read -r pid exec_at <"$work/$1.stamp"
    rm -f -- "$work/$1.stamp"
}
# finish JOB: ends a launched program and its lock.
finish() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local job others=()
    for job in "${launchers[@]}"; do
        [[ $job == "$1" ]] || others+=("$job")
    done
    launchers=("${others[@]}")
}

# CPU time in ns and context switches, summed over the threads of a process.
cpu_ns() {
    local stat sum=0 ran rest
    for stat in "/proc/$1"/task/*/schedstat; do
        read -r ran rest <"$stat"
        sum=$((sum + ran))
    done
    echo "$sum"
}
switches() { cat "/proc/$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s }'; }
# idle SECONDS PID...: per process, "CPU-percent-of-a-core wake-ups-per-second" over SECONDS.
idle() {
    local seconds=$1 p t0 t1
    shift
    local -A cpu0 sw0
    t0=$(now)
    for p in "$@"; do cpu0[$p]=$(cpu_ns "$p") sw0[$p]=$(switches "$p"); done
    sleep "$seconds"
    t1=$(now)
    for p in "$@"; do
        awk -v c0="${cpu0[$p]}" -v c1="$(cpu_ns "$p")" -v s0="${sw0[$p]}" -v s1="$(switches "$p")" \
            -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
            'BEGIN { printf "%.3f %.1f\n", (c1 - c0) / (t * 1e7), (s1 - s0) / t }'
    done
}

# watch_map TITLE: starts bench/mapwatch for the window TITLE, before the program is launched;
# map_seen NAME then sets mapped_at to the time at which it was mapped.
watch_map() {
    local ready
    exec {map_watch}< <(exec "$build/bench/mapwatch" "$1" 15000)
    watcher=$!
    if ! read -r -t 10 -u "$map_watch" ready || [[ $ready != ready ]]; then
        fail "mapwatch did not start"
    fi
}
map_seen() {
    read -r -t 15 -u "$map_watch" mapped_at || fail "no window of $1 appeared: $(cat "$work/$1.out")"
    exec {map_watch}<&-
    wait "$watcher" 2>/dev/null || true
    watcher=
}
# Beside CuteCom, tio and picocom (bench/peers.sh).
peer_rows
if $peers_only; then
    tables
    exit 0
fi

# 4. Start and memory: from the exec to the window's appearance on the display (after FormShow has
# opened the port), then the resident memory a second later; the two programs take turns.
echo "bench: start and memory ($start_runs runs each)" >&2
start_once() {
    local name=$1 program=$2 title=$3
    watch_map "$title"
    launch "$name" "$program"
    map_seen "$name"
    sleep 1 # the figure: the memory a second after the start (bench/README.md)
    printf '%s %s %s\n' "$name" "$(awk -v a="$exec_at" -v b="$mapped_at" 'BEGIN { printf "%.1f", (b - a) * 1000 }')" \
        "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")" >>"$work/start.txt"
    finish "$launched"
}
for ((i = 0; i < start_runs; i++)); do
    start_once reader "$reader" "$reader_title"
    start_once empty "$build/bench/emptywindow" "$empty_title"
done
start_median() { awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$work/start.txt" | median_of; }
ms=$(start_median reader 2) empty_ms=$(start_median empty 2)
row "start, exec to window shown, ms (median of $start_runs)" "$ms" "$empty_ms" "<= 1.2x baseline" \
    "$(yes_if 'a <= 1.2 * b' a="$ms" b="$empty_ms")"
kib=$(start_median reader 3) empty_kib=$(start_median empty 3)
mib=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }') empty_mib=$(awk -v k="$empty_kib" 'BEGIN { printf "%.1f", k / 1024 }')
row "resident memory after start, MiB (median of $start_runs)" "$mib" "$empty_mib" "<= 1.2x baseline" \
    "$(yes_if 'a <= 1.2 * b' a="$kib" b="$empty_kib")"

# 3. Idle cost in line mode, no traffic: the reader and the empty window, one after the other.
echo "bench: idle cost in line mode (${idle_seconds} s each)" >&2
idle_once() {
    local name=$1 program=$2 title=$3
    launch "$name" "$program" --log "$work/$name.requests"
    first_window 15 --name "^$title\$" >/dev/null || fail "no window of $name appeared"
    sleep 1 # the figure: from a second after the window is shown (bench/README.md)
    idle "$idle_seconds" "$pid" >"$work/$name.idle"
    finish "$launched"
    [[ ! -s $work/$name.requests ]] || fail "$name sent requests in line mode"
}
idle_once reader "$reader" "$reader_title"
idle_once empty "$build/bench/emptywindow" "$empty_title"
read -r cpu wake <"$work/reader.idle"
read -r empty_cpu empty_wake <"$work/empty.idle"
row "idle, line mode, CPU % of a core (${idle_seconds} s)" "$cpu" "$empty_cpu" "< 0.1 %" "$(yes_if 'c < 0.1' c="$cpu")"
row "idle, line mode, wake-ups/s (${idle_seconds} s)" "$wake" "$empty_wake" "none periodic: <= baseline + 0.2" \
    "$(yes_if 'w <= e + 0.2' w="$wake" e="$empty_wake")"

# 3, 5. Polled mode with the lock answering: the reader, switched over in its menu, beside the bare
# polling loop, both at once. Idle cost over the first seconds, then the poll period over every tick.
echo "bench: polled mode, idle cost and poll period ($ticks ticks)" >&2
launch polled "$reader" "${keys[@]}" --log "$work/reader.requests"
polled_job=$launched polled_pid=$pid
window=$(first_window 15 --name "$main_title") || fail "no window of the reader appeared"
choose_mit_polling "$window" || fail "the menu Eigenschaften did not open"
wait_for 5 test -s "$work/reader.requests" || fail "Mit Polling sent no requests"

launch bare "$build/bench/barepoll" "${keys[@]}" --log "$work/bare.requests"
bare_job=$launched bare_pid=$pid
wait_for 5 test -s "$work/bare.requests" || fail "the bare polling loop sent no requests: $(cat "$work/bare.out")"
sleep 1 # the figure: as in line mode, from a second after
idle "$idle_seconds" "$polled_pid" "$bare_pid" >"$work/polled.idle"
want=$((ticks + 1))
for log in reader bare; do
    wait_for $((ticks / 10 + 30)) awk -v n="$want" 'END { exit NR < n }' "$work/$log.requests" ||
        fail "fewer than $want requests in the $log polling log"
done
finish "$polled_job"
finish "$bare_job"
grep -q 'answers=[1-9]' "$work/polled.out" || fail "the lock answered no poll of the reader"

{
    read -r cpu wake
    read -r bare_cpu bare_wake
} <"$work/polled.idle"
row "idle, polled, CPU % of a core (${idle_seconds} s)" "$cpu" "$bare_cpu" "< 1 %" "$(yes_if 'c < 1' c="$cpu")"
row "idle, polled, wake-ups/s (${idle_seconds} s)" "$wake" "$bare_wake" "-" "-"

for log in reader bare; do
    head -n "$want" "$work/$log.requests" |
        awk 'NR > 1 { printf "%.3f\n", ($1 - prev) / 1e6 } { prev = $1 }' | sort -n >"$work/$log.periods"
    awk '{ d = $1 - 100; printf "%.3f\n", d < 0 ? -d : d }' "$work/$log.periods" | sort -n >"$work/$log.deviations"
done
median=$(percentile "$work/reader.periods" 0.5) bare_median=$(percentile "$work/bare.periods" 0.5)
row "poll period, median, ms ($ticks ticks)" "$median" "$bare_median" "100 ms +- 0.5" \
    "$(yes_if 'm >= 99.5 && m <= 100.5' m="$median")"
deviation=$(percentile "$work/reader.deviations" 0.99) bare_deviation=$(percentile "$work/bare.deviations" 0.99)
row "poll period, p99 of the deviation from 100 ms, ms" "$deviation" "$bare_deviation" "<= 1.2x baseline" \
    "$(yes_if 'd <= 1.2 * b' d="$deviation" b="$bare_deviation")"

tables
