#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. The quick loop comes first: the build with the
# given preset (default: dev), its CTest suite and clang-tidy. Then the Windows stage (the Windows
# build, its packages and its tests under Wine), the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzers for a minute each, the Debian package (built by
# dpkg-buildpackage in a Debian 12 root, lintian, its autopkgtest in another root), the
# pseudo-terminal tests under valgrind, a one-minute soak, a short run of the benchmarks and the tests
# on real serial drivers in a QEMU guest.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}

tools/setup.sh

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
tools/tidy.sh "build/$preset"
tools/windows-test.sh

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

tools/fuzz.sh 60
tools/package-test.sh
tools/valgrind.sh "build/$preset"
SOAK_PRESET=$preset tools/soak.sh 60
bench/run.sh --smoke
tools/vm-test.sh
