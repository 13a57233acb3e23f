#!/usr/bin/env bash
# Soak: runs the real window and serial component against the simulated lock for SECONDS (default 60),
# polled mode and line mode by turns, and reports requests, accepted answers and resident memory. Fails
# when a wrong key number is shown, a line sent is not shown, an error box comes or memory grows by
# 256 KiB or more after the first two phases; ends with "soak: N passed, M failed" over those checks.
# Needs root (port 1 is mapped in a private namespace).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
# shellcheck source=tools/lib.sh
source tools/lib.sh
build=$(build_tree "${SOAK_PRESET:-release}" soak simlock)
"$build/tests/soak/soak" "$seconds"
