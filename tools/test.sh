#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the suite under the given preset (default:
# dev) and under AddressSanitizer and UndefinedBehaviorSanitizer, the pseudo-terminal tests under
# valgrind, the fuzzers for a minute each, clang-tidy, the Debian package, a one-minute soak and a
# short run of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}

tools/setup.sh

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

tools/fuzz.sh 60
tools/package-test.sh

cmake --preset "$preset"
cmake --build --preset "$preset"
tools/tidy.sh "build/$preset"
tools/valgrind.sh "build/$preset"
SOAK_PRESET=$preset tools/soak.sh 60
bench/run.sh --smoke
ctest --preset "$preset"
