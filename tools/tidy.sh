#!/usr/bin/env bash
# Runs clang-tidy with the checked-in configuration over the program's own sources; fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
[[ -f $build/compile_commands.json ]] || { echo "tidy: no $build/compile_commands.json; build first" >&2; exit 1; }
mapfile -t files < <(git ls-files 'serial/*.cpp' 'reception/*.cpp' 'app/*.cpp' 'simlock/*.cpp' 'tests/windows/*.cpp')
run-clang-tidy -quiet -p "$build" "${files[@]}"
