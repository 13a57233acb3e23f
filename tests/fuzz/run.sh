#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each for SECONDS (default 60) on a scratch copy
# of its seed corpus; prints executions, speed and coverage per target, and last "N passed, M failed"
# counting targets. Exits non-zero when a target found an input that breaks it (a crash, a sanitizer
# report, a leak, an input over the hard per-input timeout); the input is kept under
# build/fuzz/findings/ and named in the output. A slow unit (one that took over 10 s, which on a
# starved machine an ordinary input can) is kept and named too, but is no finding.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: tests/fuzz/run.sh [SECONDS]" >&2; exit 2; }

targets=(fuzz_triggerengine fuzz_linereader fuzz_polledreader)
# shellcheck source=tools/lib.sh
source tools/lib.sh
build=$(build_tree fuzz "${targets[@]}")

scratch=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$build/findings" "$build/fuzz-logs"

# Leaks count as failures; a sanitizer report stops the run with a stack trace.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz TARGET: runs the target on a scratch copy of its corpus; its log is $build/fuzz-logs/TARGET.log.
fuzz() {
    local t=$1 corpus=$scratch/$1 rc=0
    cp -r "tests/fuzz/corpus/$t" "$corpus"
    "$build/tests/fuzz/$t" "$corpus" -max_total_time="$seconds" -print_final_stats=1 \
        -rss_limit_mb=1024 -malloc_limit_mb=1024 -timeout="$(printf %.0f "$(scaled 20)")" -detect_leaks=1 \
        -artifact_prefix="$build/findings/$t-" >"$build/fuzz-logs/$t.log" 2>&1 || rc=$?
    echo "$rc" >"$scratch/$t.rc"
}

# As many targets at once as there are CPUs, each a process of its own: each gets the time of one CPU.
echo "== ${targets[*]}: $seconds s each, $time_cpus at a time"
running=0
for t in "${targets[@]}"; do
    if ((running == time_cpus)); then
        wait -n
        running=$((running - 1))
    fi
    fuzz "$t" &
    running=$((running + 1))
done
wait

passed=0
failed=0
summary=()
for t in "${targets[@]}"; do
    log=$build/fuzz-logs/$t.log
    rc=$(cat "$scratch/$t.rc")
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
    crash=$(sed -n 's/.*Test unit written to //p' "$log" | grep -v "/$t-slow-unit-" | tail -n 1 || true)
    slow=$(sed -n 's/.*Test unit written to //p' "$log" | grep "/$t-slow-unit-" | tail -n 1 || true)
    slowest=$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$log" | tail -n 1)
    if ((rc == 0)) && [[ -z $crash ]]; then
        verdict=PASS
        passed=$((passed + 1))
    else
        verdict=FAIL
        failed=$((failed + 1))
        # The target's own account of the broken rule, the sanitizer's verdict and the input.
        grep -E -A2 "^$t: " "$log" || true
        grep -E 'ERROR:|SUMMARY:|runtime error:|Test unit written' "$log" || true
    fi
    line=$(printf '%-20s %s  executions %s  exec/s %s  cov %s  ft %s  peak RSS %s MB' \
        "$t" "$verdict" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "${rss:-?}")
    line+="  slowest unit ${slowest:-?} s"
    [[ -z $slow ]] || line+=" (kept: $slow)"
    [[ $verdict == PASS ]] || line+="  (exit $rc, input: ${crash:-none written}, log: $log; replay: $build/tests/fuzz/$t INPUT)"
    echo "$line"
    summary+=("$line")
done

echo "== fuzzing summary ($seconds s per target)"
printf '%s\n' "${summary[@]}"
echo "fuzzing: $passed passed, $failed failed"
((failed == 0))
