#!/usr/bin/env bash
# The Windows build of the key reader under Wine 10, against the simulated lock: the cases of
# tools/windows-cases.sh, run inside the Debian 13 root of tools/trixie-root.sh through
# tools/in-root.sh, whose /dev holds no serial port. Prints one line per case, "ok CASE" or
# "FAIL CASE: why", and a last line "N passed, M failed"; exits 1 if a case failed.

set -euo pipefail

readonly program=${0##*/}
cd "$(dirname "$0")/.."
project=$PWD

usage() {
    cat <<EOF
Usage: $program [DEPLOY_DIR [TESTS_DIR]]

DEPLOY_DIR holds kellnerschloss.exe with its DLLs, TESTS_DIR (default: DEPLOY_DIR) portholder.exe
with its own. Without them, tools/windows-build.sh builds both; its last line names the deploy
folder, the line before it the tests folder. simlock and libptymodem.so come from the dev preset's
build (build/dev/tools). Needs root. The run's files are kept in a folder under /tmp if a case fails.
EOF
}

fail() {
    echo "$program: $*" >&2
    exit 1
}

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
(($# <= 2)) || fail "too many arguments; see --help"
[[ $(id -u) == 0 ]] || fail "must run as root (the root and its namespaces need it)"
bin=$project/build/dev/tools
[[ -x $bin/simlock && -f $bin/libptymodem.so ]] ||
    fail "$bin lacks simlock or libptymodem.so: cmake --preset dev && cmake --build --preset dev"

started=$SECONDS
work=$(mktemp -d /tmp/windows-test.XXXXXX)
keep_work=false
trap '$keep_work || rm -rf -- "$work"' EXIT
if (($# >= 1)); then
    deploy=$1 tests=${2:-$1}
else
    tools/windows-build.sh | tee "$work/build" >&2
    tests=$(tail -n 2 "$work/build" | head -n 1) deploy=$(tail -n 1 "$work/build")
fi
deploy=$(realpath -e -- "$deploy") || fail "no deploy folder $deploy"
tests=$(realpath -e -- "$tests") || fail "no tests folder $tests"
[[ -f $deploy/kellnerschloss.exe ]] || fail "no kellnerschloss.exe in $deploy"

root_started=$SECONDS
root=$(tools/trixie-root.sh | tail -n 1)
root_seconds=$((SECONDS - root_started))

cases_started=$SECONDS
status=0
tools/in-root.sh "$root" --ro-bind "$project/tools" --ro-bind "$bin" --ro-bind "$deploy" --ro-bind "$tests" \
    --bind "$work" -- bash "$project/tools/windows-cases.sh" "$deploy" "$tests" "$bin" "$work" | tee "$work/cases" || status=$?

passed=$(grep -c '^ok ' "$work/cases" || true)
failed=$(grep -c '^FAIL ' "$work/cases" || true)
if ((status != 0 && failed == 0)); then
    echo "FAIL the cases: windows-cases.sh stopped with status $status after $passed of them"
    failed=1
fi
echo "$program: build $((root_started - started)) s, root $root_seconds s, cases $((SECONDS - cases_started)) s, in all $((SECONDS - started)) s" >&2
if ((failed > 0)); then
    keep_work=true
    echo "$program: the run's files are in $work" >&2
fi
echo "$passed passed, $failed failed"
((failed == 0))
