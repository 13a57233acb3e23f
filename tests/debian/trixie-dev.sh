#!/usr/bin/env bash
# Usage (inside the Debian 13 root, by tests/debian/trixie.sh): trixie-dev.sh TREE [PICTURE]
#
# The dev suite built and run in TREE, a copy of the project; with PICTURE, then an X window dump of
# the window in line mode against the simulated lock, on a virtual display of its own, drawn in the
# fonts Debian 13 gives it. Port 1's stand-in is made here, after tests/support/in-root.sh has checked
# the root's /dev, in the root's own /dev: an empty file with /dev/null mounted on it, checked by device
# number before anything runs, which each port test covers with its pseudo-terminal in a mount
# namespace of its own, as on the host.
set -euo pipefail
cd "$1"
shot=${2:-}
: >/dev/ttyS0
mount --bind /dev/null /dev/ttyS0
[[ $(stat -c %t:%T /dev/ttyS0) == 1:3 ]] || { echo "trixie: /dev/ttyS0 is not /dev/null" >&2; exit 1; }
echo "Debian $(cat /etc/debian_version), Qt $(dpkg-query -W -f '${Version}' qt6-base-dev)," \
    "QSerialPort $(dpkg-query -W -f '${Version}' qt6-serialport-dev), GCC $(g++ -dumpfullversion)," \
    "$(cmake --version | head -n 1)"
cmake --preset dev -DKELLNER_LINT=OFF -DKELLNER_BENCHMARKS=OFF
nice cmake --build --preset dev
# Two tests a CPU at once, as on the host (tools/test.sh): most of a test is waiting.
ctest --preset dev --parallel $((2 * $(nproc)))
[[ -z $shot ]] && exit 0

# shellcheck source=tests/support/xvfb.sh
source tests/support/xvfb.sh
start_xvfb /tmp
QT_QPA_PLATFORM=xcb tests/support/run-with-lock.sh --simlock build/dev/simlock/simlock --line 0123456789ABCDEF \
    --interval 200 --repeat -- build/dev/app/kellnerschloss >/tmp/app.out 2>&1 &
run=$!
window=$(first_window 10 --onlyvisible --name "$main_title") ||
    { cat /tmp/app.out >&2; echo "trixie: no window" >&2; exit 1; }
sleep 1 # a few key lines
xwd -id "$window" -silent >"$shot"
fc-match "Liberation Sans Narrow"
click_beenden "$window"
wait "$run"
