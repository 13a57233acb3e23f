#!/usr/bin/env bash
# The Debian 13 (trixie) stage: the dev suite built and run in a Debian 13 root, with the Qt, GCC and
# CMake a till installed today has, then the Debian package built and tested there, and the package
# built for Debian 12 upgraded to it. As root on Debian 12.
# Ends with "trixie: N passed, M failed" over its steps (the root, the dev suite, the package stage).
set -euo pipefail
cd "$(dirname "$0")/../.."

readonly program=${0##*/}

usage() {
    cat <<EOF
Usage: $program [--screenshot FILE]

Makes the Debian 13 root build/cache/trixie-dev with tests/support/debian-root.sh (reused while younger than
a day) holding the build dependencies and what the tests need, copies the tree as it is here (the
files git tracks or would take) to build/trixie/src and runs there, inside the root
(tests/support/in-root.sh): cmake --preset dev -DKELLNER_LINT=OFF -DKELLNER_BENCHMARKS=OFF (the checks of
the sources and the benchmarks run on the host), cmake --build --preset dev, ctest --preset dev
--parallel (two tests a CPU).
The root's /dev has no /dev/ttyS0: port 1 there is an empty file with /dev/null mounted on it, which
each test covers with its pseudo-terminal in a mount namespace of its own, as on the host; a port test
that skips for want of port 1 fails the stage. The log of the build and tests is build/trixie/dev.log.
(tests/debian/trixie-dev.sh). Then tests/debian/package-test.sh --upgrade-from bookworm trixie: the
Debian package built and tested for Debian 13, and the one that tests/debian/package-test.sh built for
Debian 12 (run it first) upgraded to it by piuparts with its root, and its autopkgtest run in Debian 13.

--screenshot FILE: after the suite, a PNG picture of the window in line mode against the simulated
lock, on a virtual display in the root, drawn in the fonts Debian 13 gives it.
EOF
}

# shellcheck source=tools/lib.sh
source tools/lib.sh
counted trixie

shot=
while (($# > 0)); do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --screenshot)
        (($# >= 2)) || fail "--screenshot needs a file"
        shot=$(realpath -m -- "$2")
        shift 2
        ;;
    *) fail "unknown argument $1; see --help" ;;
    esac
done
[[ $(id -u) == 0 ]] || fail "must run as root (the roots and their namespaces)"


tree=$PWD/build/trixie
rm -rf -- "$tree"
mkdir -p -- "$tree/src"
# The package stage runs beside the dev suite: much of either is waiting for the network or the disk.
tests/debian/package-test.sh --upgrade-from bookworm trixie >"$tree/package.log" 2>&1 </dev/null &
package=$!
trap 'stop "$package"' EXIT

root=$(tests/debian/trixie-dev-root.sh | tail -n 1)
ok "the Debian 13 root at $root"
copy_tree "$tree/src"
xwd=
[[ -n $shot ]] && xwd=$tree/window.xwd
tests/support/in-root.sh "$root" --bind "$tree" -- env CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
    "$tree/src/tests/debian/trixie-dev.sh" "$tree/src" "$xwd" >"$tree/dev.log" 2>&1 ||
    { tail -n 60 "$tree/dev.log"; fail "the dev suite in the Debian 13 root (build/trixie/dev.log)"; }
head -n 1 "$tree/dev.log"
grep -E '^[0-9]+% tests passed|^Total Test time' "$tree/dev.log"
# A port test that found no port 1 to cover skips, and ctest counts it as passed.
log=$tree/src/build/dev/Testing/Temporary/LastTest.log
! grep -E '^SKIP +: .*(no /dev/ttyS0|mount namespace|unshare)' "$log" || fail "port tests skipped in the root"
ok "the dev suite in the Debian 13 root"
if [[ -n $shot ]]; then
    convert "xwd:$xwd" -strip -define png:exclude-chunks=date,time "$shot"
    echo "picture: $shot"
fi

wait "$package" || { cat "$tree/package.log"; fail "the package stage in Debian 13 (build/trixie/package.log)"; }
trap - EXIT
cat "$tree/package.log"
ok "the package stage in Debian 13"
closing
