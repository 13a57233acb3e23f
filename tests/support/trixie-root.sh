#!/usr/bin/env bash
# Makes the Debian 13 (trixie) root that the Windows rig runs Wine 10 in, or reuses it, and prints its
# path as the last line. Debian 12's Wine 8 cannot carry QSerialPort on a pseudo-terminal; Wine 10 can.

set -euo pipefail

readonly program=${0##*/}
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    cat <<EOF
Usage: $program [ROOT]

Makes the rig's Debian 13 root in ROOT (default: build/cache/trixie of the project) with
tests/support/debian-root.sh, which says when a root is reused. Prints the root's path as its last line.
Needs root.
EOF
}

# What the root holds beyond minbase; add to the list for more (a root made from another list is
# made anew). wine64 alone gives no /usr/bin/wine. fonts-wine, only recommended by Wine: the faces a
# Windows machine has, "MS Sans Serif" (the window's) and Tahoma (the boxes') among them, so the
# program's text is drawn in the faces it was laid out for. locales-all: the German locale a case
# runs the program under, built already (locales would need locale-gen after the install).
packages=(
    wine wine64 fonts-wine locales-all liblnk-utils
    xvfb xauth x11-utils xdotool xclip imagemagick procps socat
)

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
(($# <= 1)) || {
    echo "$program: too many arguments; see --help" >&2
    exit 1
}
exec "$here/debian-root.sh" trixie "${1:-$here/../../build/cache/trixie}" "${packages[@]}"
