#!/usr/bin/env bash
# Usage: tests/support/trixie-root.sh [ROOT]
#
# The Debian 13 (trixie) root that the Windows rig runs Wine 10 in (default: build/cache/trixie), made
# or reused by tests/support/debian-root.sh; prints its path as the last line. Debian 12's Wine 8
# cannot carry QSerialPort on a pseudo-terminal; Wine 10 can. wine64 alone gives no /usr/bin/wine.
# fonts-wine, only recommended by Wine: the faces a Windows machine has, "MS Sans Serif" (the
# window's) and Tahoma (the boxes') among them. locales-all: the German locale a case runs the program
# under, built already. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/debian-root.sh" trixie "${1:-$here/../../build/cache/trixie}" \
    wine wine64 fonts-wine locales-all liblnk-utils xvfb xauth x11-utils xdotool xclip imagemagick procps socat
