#!/usr/bin/env bash
# The tests on a busy machine: while one busy loop per core runs at the tests' own priority, the dev
# suite passes the given number of times in a row (default 3) and the real-driver tests once. Run
# after a dev build.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}

loops=()
stop_loops() {
    ((${#loops[@]} == 0)) || kill "${loops[@]}" 2>/dev/null || true
    wait
}
trap stop_loops EXIT
for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    loops+=($!)
done

for run in $(seq "$runs"); do
    echo "load-check: the dev suite, run $run of $runs, beside ${#loops[@]} busy loops"
    ctest --preset dev --output-on-failure
done
echo "load-check: the real-driver tests beside ${#loops[@]} busy loops"
tests/vm/test.sh
echo "load-check: passed"
