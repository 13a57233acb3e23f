#!/usr/bin/env bash
# Checks the shell scripts with shellcheck, with the files they source.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard '*.sh' .ci/run debian/tests/installed-program)
shellcheck -x "${files[@]}"
