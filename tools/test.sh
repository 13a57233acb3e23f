#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. The quick loop comes first: the build with the
# given preset (default: dev), its CTest suite and clang-tidy. Then the Windows stage (the Windows
# build, its packages and its tests under Wine), the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzers for a minute each, the Debian package (built by
# dpkg-buildpackage in a Debian 12 root, lintian, its autopkgtest in another root), the
# pseudo-terminal tests under valgrind, a one-minute soak, a short run of the benchmarks and the tests
# on real serial drivers in a QEMU guest.
#
# tools/setup.sh runs once, here, and each tree is built once: here the trees that several stages use
# (the preset's, and release for the benchmarks and the QEMU guest), which the stages then take as
# they are (see build_tree in tools/lib.sh); the asan tree for its suite here, the fuzz tree by
# tools/fuzz.sh, its only user.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
# shellcheck source=tools/lib.sh
source tools/lib.sh

unset KELLNER_SET_UP
set_up
export KELLNER_BUILT=
# built PRESET: builds the preset's tree and names it in KELLNER_BUILT for the stages after.
built() {
    KELLNER_BUILT+=" $(build_tree "$1")"
}

built "$preset"
ctest --preset "$preset"
tools/tidy.sh "build/$preset"
tools/windows-test.sh

built asan
ctest --preset asan

tools/fuzz.sh 60
tools/package-test.sh
tools/trixie.sh
tools/valgrind.sh "build/$preset"
SOAK_PRESET=$preset tools/soak.sh 60
built release
bench/run.sh --smoke
tools/vm-test.sh
