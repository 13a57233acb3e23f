#!/usr/bin/env bash
# Soak: runs the real window and serial component against the simulated lock for SECONDS (default 60),
# polled mode and line mode by turns, and reports requests, accepted answers, wrong key numbers (must be
# 0) and resident memory at start and end. Needs root (port 1 is mapped in a private namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# shellcheck source=tools/lib.sh
source tools/lib.sh
build=$(build_tree "${SOAK_PRESET:-release}" soak simlock)
"$build/tests/soak/soak" "$seconds"
