#!/usr/bin/env bash
# The Windows build of the key reader under Wine 10, against the simulated lock: the program's cases
# (tests/windows/cases.sh) and the Qt Test programs built for Windows (tests/windows/qtest.sh), run
# inside the Debian 13 root of tests/support/trixie-root.sh through tests/support/in-root.sh, whose /dev holds no
# serial port. Prints one line per case or test program, "ok NAME" or "FAIL NAME: why", and a last
# line "N passed, M failed"; exits 1 if one failed.

set -euo pipefail

readonly program=${0##*/}
cd "$(dirname "$0")/../.."
project=$PWD

usage() {
    cat <<EOF
Usage: $program [--screenshot FILE] [ZIP INSTALLER TESTS_DIR]

ZIP is the portable zip, from which the cases run the program; INSTALLER the setup program, which
is installed silently and started once; TESTS_DIR holds portholder.exe with its DLLs. Without them,
tools/windows-build.sh builds all three and names them in its last lines. simlock and
libptymodem.so come from the dev preset's build, built here unless tools/test.sh built it.
--screenshot FILE keeps the picture of the window in line mode, with a key shown. Needs root. The run's files are kept in a
folder under /tmp if a case fails.
EOF
}

# shellcheck source=tools/lib.sh
source tools/lib.sh

screenshot=
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
--screenshot)
    (($# >= 2)) || fail "--screenshot needs a file"
    screenshot=$(realpath -m -- "$2")
    shift 2
    ;;
esac
(($# == 0 || $# == 3)) || fail "give the zip, the installer and the tests folder, or none of them; see --help"
[[ $(id -u) == 0 ]] || fail "must run as root (the root and its namespaces need it)"
set_up
bin=$(build_tree dev simlock ptymodem)

started=$SECONDS
work=$(mktemp -d /tmp/windows-test.XXXXXX)
keep_work=false
trap '$keep_work || rm -rf -- "$work"' EXIT
if (($# == 3)); then
    zip=$1 installer=$2 tests=$3
else
    tools/windows-build.sh | tee "$work/build" >&2 || built=${PIPESTATUS[0]}
    # A machine without the kit cannot build for Windows: the stage says so and runs nothing.
    if ((${built:-0} == 2)); then
        echo "$program: SKIPPED: no Qt kit for Windows (see above); nothing was built or run under Wine" >&2
        exit 0
    fi
    ((${built:-0} == 0)) || fail "tools/windows-build.sh failed"
    { read -r zip && read -r installer && read -r tests; } < <(tail -n 4 "$work/build")
fi
zip=$(realpath -e -- "$zip") || fail "no zip $zip"
installer=$(realpath -e -- "$installer") || fail "no installer $installer"
tests=$(realpath -e -- "$tests") || fail "no tests folder $tests"
# The program runs as a user of the zip would run it: from the zip's one folder, unpacked.
unzip -q "$zip" -d "$work/portable"
deploy=$(find "$work/portable" -mindepth 1 -maxdepth 1 -type d)
[[ -f $deploy/kellnerschloss.exe ]] || fail "no kellnerschloss.exe in the zip's top folder"

root_started=$SECONDS
root=$(tests/support/trixie-root.sh | tail -n 1)
root_seconds=$((SECONDS - root_started))

cases_started=$SECONDS
status=0
# The scripts of the cases, the dev build, the Windows build.
scripts=(--ro-bind "$project/tools" --ro-bind "$project/tests/support" --ro-bind "$project/tests/windows"
    --ro-bind "$bin" --ro-bind "$tests")
tests/support/in-root.sh "$root" "${scripts[@]}" --ro-bind "$(dirname "$installer")" --bind "$work" -- \
    env TEST_TIME_SCALE="$(time_factor)" bash "$project/tests/windows/cases.sh" "$deploy" "$installer" "$tests" "$bin" "$work" | tee "$work/cases" || status=$?
# The Qt Test programs, in a prefix of their own: port 1 is COM1, the lock's end COM2.
mkdir "$work/qtest"
tests/support/in-root.sh "$root" "${scripts[@]}" --bind "$work/qtest" -- \
    env TEST_TIME_SCALE="$(time_factor)" bash "$project/tests/windows/qtest.sh" "$tests" "$bin" "$work/qtest" | grep -E '^(ok|FAIL) ' | tee -a "$work/cases" || status=$?
if [[ -n $screenshot ]]; then
    cp -- "$work/screenshot-line.png" "$screenshot" || fail "no screenshot was taken"
fi

passed=$(grep -c '^ok ' "$work/cases" || true)
failed=$(grep -c '^FAIL ' "$work/cases" || true)
if ((status != 0 && failed == 0)); then
    echo "FAIL the cases: cases.sh stopped with status $status after $passed of them"
    failed=1
fi
echo "$program: build $((root_started - started)) s, root $root_seconds s, cases $((SECONDS - cases_started)) s, in all $((SECONDS - started)) s" >&2
if ((failed > 0)); then
    keep_work=true
    echo "$program: the run's files are in $work" >&2
fi
echo "$passed passed, $failed failed"
((failed == 0))
