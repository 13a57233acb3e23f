#!/usr/bin/env bash
# Runs the tests of the serial component and of the window on pseudo-terminals under valgrind's
# memcheck, on the till screen the window tests use; fails on any invalid access, use of uninitialised
# memory or definite leak; ends with "valgrind: N passed, M failed" counting test programs. Without a
# build folder, the dev preset's, set up and built.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tools/lib.sh
source tools/lib.sh
build=${1:-$(build_tree dev)}
passed=0 failed=0
for t in serial/tst_apdcomport app/tst_form app/tst_polling; do
    log=$build/valgrind-${t##*/}.log
    if QT_QPA_PLATFORM="offscreen:configfile=$PWD/tests/support/till-screen.json" valgrind --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --suppressions=tests/valgrind/valgrind.supp --log-file="$log" \
        "$build/tests/$t" -maxwarnings 0 >"$log.out" 2>&1; then
        echo "valgrind: $t: $(grep -h 'Totals' "$log.out"), $(grep -h 'ERROR SUMMARY' "$log" | sed 's/==[0-9]*== //')"
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "valgrind: $t FAILED: see $log and $log.out"
        grep -h -E 'FAIL|Totals' "$log.out" || true
        grep -h -A12 -E 'Invalid|uninitialised|definitely lost in' "$log" | head -60 || true
    fi
done
echo "valgrind: $passed passed, $failed failed"
((failed == 0))
