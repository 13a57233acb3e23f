# shellcheck shell=dash
# Sourced by the project's shell scripts, and by the QEMU guest's busybox sh (tests/vm/test.sh copies
# it into the guest): plain POSIX sh, with local. Waiting on a condition, the CPU time of a process, the
# devices it holds, and the set-up and build trees of the test stages.

# Every deadline is multiplied by a factor: TEST_TIME_SCALE where it is set (a positive number, which
# a machine known to be slow sets), else the machine's load per CPU that this shell may use, when that
# is above 1, read anew for each deadline: a deadline that holds on a quiet machine then holds beside
# other work too. The C++ tests work out the same factor.
time_scale=${TEST_TIME_SCALE:-}
if [ -n "$time_scale" ] && ! awk -v s="$time_scale" 'BEGIN { exit !(s ~ /^([0-9]+\.?[0-9]*|\.[0-9]+)$/ && s > 0) }'; then
    echo "TEST_TIME_SCALE must be a positive number, not '$time_scale'" >&2
    exit 2
fi
time_cpus=$(nproc 2>/dev/null || grep -c '^processor' /proc/cpuinfo)

# time_factor: prints the factor that deadlines are multiplied by now.
time_factor() {
    if [ -n "$time_scale" ]; then
        echo "$time_scale"
    else
        awk -v cpus="$time_cpus" '{ f = $1 / cpus; print (f > 1 ? f : 1) }' /proc/loadavg
    fi
}

# scaled SECONDS: SECONDS times the factor.
scaled() { awk -v n="$1" -v s="$(time_factor)" 'BEGIN { print n * s }'; }

# Sets uptime_cs to the time since boot in hundredths of a second: a clock that nobody sets. The
# kernel writes it with two decimals, and the seconds without a leading zero.
read_uptime() {
    read -r uptime_cs _ </proc/uptime
    uptime_cs=$((${uptime_cs%.*} * 100 + 1${uptime_cs#*.} - 100))
}

# now_cs: prints the uptime_cs of now. seconds_since CS: the seconds since such a reading, to a tenth;
# milliseconds_since CS, in milliseconds (to ten). A stopwatch for the figures that the scripts print.
now_cs() {
    read_uptime
    echo "$uptime_cs"
}
seconds_since() {
    local tenths
    read_uptime
    tenths=$(((uptime_cs - $1) / 10))
    echo "$((tenths / 10)).$((tenths % 10))"
}
milliseconds_since() {
    read_uptime
    echo $(((uptime_cs - $1) * 10))
}

# deadline_in SECONDS: sets deadline to the uptime_cs at which SECONDS (scaled) from now are up.
deadline_in() {
    read_uptime
    deadline=$((uptime_cs + $(awk -v n="$1" -v s="$(time_factor)" 'BEGIN { printf "%d", n * s * 100 }')))
}

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds, for SECONDS (scaled) at the
# most and once more at the end; returns as the last run did.
wait_for() {
    local deadline
    deadline_in "$1"
    shift
    while read_uptime && [ "$uptime_cs" -lt "$deadline" ]; do
        "$@" && return 0
        sleep 0.05
    done
    "$@"
}

# stays SECONDS COMMAND...: runs COMMAND every 50 ms for SECONDS (scaled), and once more at the end;
# fails as soon as it fails. For a failure that no event would announce, only the passing of time.
stays() {
    local deadline
    deadline_in "$1"
    shift
    while read_uptime && [ "$uptime_cs" -lt "$deadline" ]; do
        "$@" || return 1
        sleep 0.05
    done
    "$@"
}

# The scripts' failures and their closing line. fail MESSAGE... says on standard error what failed,
# prefixed with the script's name, and ends the script with status 1. A script that counts its checks
# names its count once (counted NAME); then ok MESSAGE notes a check passed ("ok: MESSAGE (N s)", with
# the seconds since the last one), passed MESSAGE one within a step ("ok: MESSAGE"), and fail and
# closing end it with the stages' closing line "NAME: N passed, M failed".
count_name=
checks=0

# counted NAME: the script counts its checks under NAME; its lap timer starts.
counted() {
    count_name=$1
    checks=0
    read_uptime
    lap_cs=$uptime_cs
}

# passed MESSAGE...: a check has passed.
passed() {
    echo "ok: $*"
    checks=$((checks + 1))
}

# ok MESSAGE...: a step has passed; says how long it took.
ok() {
    read_uptime
    passed "$* ($(((uptime_cs - lap_cs) / 100)) s)"
    lap_cs=$uptime_cs
}

# closing: the closing line, all checks passed.
closing() { echo "$count_name: $checks passed, 0 failed"; }

# fail MESSAGE...: see above. A script with more to show of a failure (the logs of what it ran)
# defines on_fail, which fail calls first; its output goes to standard error too.
fail() {
    echo "${0##*/}: $*" >&2
    ! command -v on_fail >/dev/null || on_fail >&2
    [ -z "$count_name" ] || echo "$count_name: $checks passed, 1 failed"
    exit 1
}

# copy_tree DEST: the files of the tree as they are here, those that git tracks or would take (not
# what it ignores: the build trees), into the folder DEST, which must exist; a file deleted but still
# tracked is left out.
copy_tree() {
    git ls-files -z --cached --others --exclude-standard |
        tar --create --no-recursion --ignore-failed-read --null --files-from=- |
        tar --extract --directory="$1"
}

# stop PID...: ends each of the processes named (an empty word names none) that still runs, with SIGTERM.
stop() {
    local pid
    for pid; do
        [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    done
}

# gone PID: whether the process has ended (in bash, which reaps its jobs as they end, a job too).
gone() { ! kill -0 "$1" 2>/dev/null; }

# cpu_ticks PID: the CPU time of a process, user and system, in clock ticks, its threads' (ended ones
# too) summed. The fields are counted after the command's name, which may hold blanks.
cpu_ticks() {
    local stat
    read -r stat <"/proc/$1/stat"
    # shellcheck disable=SC2086 # one word per field
    set -- ${stat##*) }
    echo $((${12} + ${13}))
}

# settled PID: whether the process has used less than a clock tick of CPU time since the last call for
# it; with wait_for, the wait for a burst of work (a box being drawn) to end.
settled() {
    local ticks
    ticks="$1 $(cpu_ticks "$1")"
    [ "$ticks" = "${settled_last:-}" ] && return 0
    settled_last=$ticks
    return 1
}

# cpu_beside_busy_loop SECONDS PID...: prints the CPU ticks that each process used over a stretch of
# SECONDS (scaled), and last those that a busy loop, started for the stretch at the shell's priority,
# used in it. A process that spins gets about as much CPU as the loop however busy the machine is, a
# ratio near 1; one that waits gets the little it asks for, a ratio near 0 that grows only as far as
# the loop's share shrinks, so a budget of a tenth of the loop holds up to some twenty processes that
# want the CPU. Ticks against the wall clock say how busy the machine let the process be: in a guest
# that a busy host holds up, the time lost is counted to whoever ran. The loop ends with the shell that
# started it, should that be stopped.
cpu_beside_busy_loop() {
    local stretch loop pid before after
    stretch=$(scaled "$1")
    shift
    # shellcheck disable=SC2016 # expanded by the loop's shell
    sh -c 'while kill -0 "$PPID" 2>/dev/null; do :; done' &
    loop=$!
    before=
    for pid in "$@" "$loop"; do before="$before $(cpu_ticks "$pid")"; done
    sleep "$stretch"
    after=
    for pid in "$@" "$loop"; do after="$after $(cpu_ticks "$pid")"; done
    kill "$loop"
    wait "$loop" 2>/dev/null || true
    echo "$before|$after" | awk -F'|' '{
        n = split($1, b, " "); split($2, a, " ")
        for (i = 1; i <= n; i++) printf "%s%d", (i > 1 ? " " : ""), a[i] - b[i]
        print ""
    }'
}

# read_bytes PID: the bytes that the process has read so far, from whatever it read.
read_bytes() { awk '$1 == "rchar:" { print $2 }' "/proc/$1/io"; }

# lines_of FILE: the number of lines in FILE, 0 while there is no such file (a log not yet begun).
lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# holds PID PATH: whether the process has a descriptor open on PATH. A device node removed while it is
# open (a USB adapter unplugged) is still held: its descriptor reads "PATH (deleted)".
holds() {
    local fd target
    for fd in "/proc/$1"/fd/*; do
        target=$(readlink "$fd" 2>/dev/null) || continue
        case $target in "$2" | "$2 (deleted)") return 0 ;; esac
    done
    return 1
}

# The test stages (run from the project's top folder) set themselves up when run on their own; run by
# tools/test.sh, which installs what is missing once and builds the trees that its stages share, they
# take what it did: KELLNER_SET_UP says tools/setup.sh ran, KELLNER_BUILT names the trees it built.

# set_up: installs what is missing (tools/setup.sh), unless that was done for this run; exports
# KELLNER_SET_UP, for what the script starts.
set_up() {
    [ -n "${KELLNER_SET_UP:-}" ] && return
    tools/setup.sh || return
    KELLNER_SET_UP=1
    export KELLNER_SET_UP
}

# build_tree PRESET [TARGET...]: prints the absolute path of the preset's build tree, having set up,
# configured and built it (the targets named, or all), unless tools/test.sh built it for this run.
# cmake's output goes to standard error.
build_tree() {
    local preset=$1 tree
    shift
    tree=$PWD/build/$preset
    case " ${KELLNER_BUILT:-} " in
    *" $tree "*) ;;
    *)
        set_up >&2 || return
        cmake --preset "$preset" >/dev/null || return
        [ $# -eq 0 ] || set -- --target "$@"
        nice cmake --build --preset "$preset" "$@" >&2 || return
        ;;
    esac
    echo "$tree"
}
