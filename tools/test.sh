#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, stage by stage, each named as in the stage
# calls at the end: the preset's (default: dev): its tree built and its CTest suite; tidy:
# clang-tidy over that tree; windows: the Windows build, its packages and its tests under Wine; asan:
# the suite under AddressSanitizer and UndefinedBehaviorSanitizer; fuzz: the fuzzers for a minute each
# (one a CPU at once); debian12: the Debian 12 package, built and checked in Debian 12 roots; debian13:
# the dev suite and the package in Debian 13 roots, the Debian 12 package installed there; valgrind: the
# pseudo-terminal tests under valgrind; soak: a one-minute soak; bench: a short run of the benchmarks;
# qemu: the tests on real serial drivers in a QEMU guest.
#
# The stages run one after another, but for the last ones: the two Debian stages, which build in their
# roots, run beside valgrind, the soak, the benchmarks and the QEMU guest, which leave a CPU idle most
# of the time; and the roots that the stages enter are made in the background from the start.
# A failed stage does not stop the next ones. Each stage's output goes to build/stages/NAME.log and to
# the terminal (that of a stage run beside others when they have ended); the end is a table of the
# stages with their result (the stage's own closing "N passed, M failed" where it prints one) and
# seconds, and the line "stages: N passed, M failed". The command fails when a stage failed.
#
# tools/setup.sh runs once, here, and each tree is built once: here the preset's, which the Windows
# stage (the simulated lock), valgrind, the soak and the benchmarks' short run take as it is (see
# build_tree in tools/lib.sh; the short run only shows that each benchmark runs); the asan tree for its
# suite here; the fuzz tree by tests/fuzz/run.sh, and of the release tree only what the QEMU guest runs
# by tests/vm/test.sh, their only users.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
# shellcheck source=tools/lib.sh
source tools/lib.sh

unset KELLNER_SET_UP
set_up
export KELLNER_BUILT=
logs=build/stages
rm -rf -- "$logs"
mkdir -p -- "$logs"
: >"$logs/table"

# stage NAME COMMAND...: runs one stage (what it builds is noted for the stages after), its output to
# its log and, unless the stage runs beside others, to the terminal; notes its result and time as a row
# of the table, which is ordered by the stages' start.
stage() {
    local name=$1 started=$SECONDS rc=0 result
    shift
    read_uptime
    local order=$uptime_cs
    if [[ -n ${beside:-} ]]; then
        echo "== stage $name, beside others: its output follows when they end"
        "$@" >"$logs/$name.log" 2>&1 || rc=$?
    else
        echo "== stage $name"
        exec 3>&1 4>&2 > >(tee "$logs/$name.log") 2>&1
        local tee=$!
        "$@" || rc=$?
        exec 1>&3 2>&4 3>&- 4>&-
        wait "$tee" # the log is whole
    fi

    result=$(grep -E '^([[:alnum:]_-]+: )?[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$' "$logs/$name.log" |
        tail -n 1 || true)
    if ((rc == 0)); then
        result="passed${result:+: $result}"
    else
        result="FAILED (exit $rc)${result:+: $result}"
    fi
    printf '%012d %-10s %6d s  %s\n' "$order" "$name" $((SECONDS - started)) "$result" >>"$logs/table"
}

# at_once LANE...: runs the functions named at the same time, each a lane of stages one after the
# other, and then shows the logs of their stages. For stages that leave a CPU idle most of the time
# (waiting for a display, a guest, the mirror), beside those that want both.
at_once() {
    local lane jobs=() first
    first=$(wc -l <"$logs/table")
    for lane; do
        beside=1 "$lane" &
        jobs+=($!)
    done
    wait "${jobs[@]}" || true
    tail -n +"$((first + 1))" "$logs/table" | sort | while read -r _ name _; do
        echo "== stage $name: its output"
        cat -- "$logs/$name.log"
    done
}

# built PRESET: builds the preset's tree and names it in KELLNER_BUILT for the stages after.
built() {
    local tree
    tree=$(build_tree "$1") || return
    KELLNER_BUILT+=" $tree"
}

# suite PRESET: the preset's CTest suite, with a closing line in the stages' form. Two tests a CPU at
# once: most of a test's time is spent waiting for the lock, the display or a deadline, and each test
# has its own pseudo-terminals, namespaces, display and files.
suite() {
    local out rc=0
    out=$(mktemp)
    ctest --preset "$1" --parallel $((2 * $(nproc))) 2>&1 | tee "$out" || rc=$?
    sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1/p' "$out" |
        awk '{ print "ctest: " $1 - $2 " passed, " $2 " failed" }'
    rm -f -- "$out"
    return "$rc"
}

# built_suite PRESET: the preset's tree built, then its suite.
built_suite() { built "$1" && suite "$1"; }

# The roots that later stages enter are made (or found fresh in the cache) in the background from the
# start, while the first stages compile: making one is mostly waiting for the mirror and the disk, and
# runs niced. A stage that comes to its root before it is made waits for it (a root has one maker at a
# time); one whose making failed here is made again by its stage, which fails as it would alone. The
# making's output is build/stages/roots.log.
roots() {
    tests/support/trixie-root.sh && tests/support/debian-root.sh --buildd bookworm build/cache/bookworm-buildd &&
        tests/support/debian-root.sh --buildd trixie build/cache/trixie-buildd && tests/debian/trixie-dev-root.sh
}
roots >"$logs/roots.log" 2>&1 &
roots_job=$!

stage "$preset" built_suite "$preset"
stage tidy tools/tidy.sh "build/$preset"
stage windows tests/windows/test.sh
stage asan built_suite asan
stage fuzz tests/fuzz/run.sh 60
# The packages, which build in their roots, beside the stages that run what is built already.
debian() {
    stage debian12 tests/debian/package-test.sh
    stage debian13 tests/debian/trixie.sh
}
built_here() {
    stage valgrind tests/valgrind/run.sh "build/$preset"
    stage soak env SOAK_PRESET="$preset" tests/soak/run.sh 60
    stage bench bench/run.sh --smoke --preset "$preset"
    stage qemu tests/vm/test.sh
}
at_once debian built_here

wait "$roots_job" || echo "making the roots in the background failed: see $logs/roots.log"
echo "== stages"
sort "$logs/table" | cut -d' ' -f2-
echo "total      $SECONDS s"
failed=$(grep -c ' FAILED (exit ' "$logs/table" || true)
echo "stages: $(($(wc -l <"$logs/table") - failed)) passed, $failed failed"
((failed == 0))
