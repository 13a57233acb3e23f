#!/usr/bin/env bash
# Usage: tests/debian/trixie-dev-root.sh
#
# The Debian 13 root that tests/debian/trixie.sh builds and runs the dev suite in (build/cache/trixie-dev),
# made or reused by tests/support/debian-root.sh; prints its path as the last line. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# What the build and the tests need beyond minbase, as tools/setup.sh has it for Debian 12: the
# compiler, CMake, Ninja and Qt, XTEST for the keyboard wedge, XCB's damage extension for the
# benchmarks' watcher, rsvg-convert for the icons, the faces the panel test names, the virtual
# display, xdotool and ImageMagick for the whole-program tests, xclip for the enrolment's, xterm and
# weston for the wedge's, ss (iproute2) for the event stream's, xwd for the picture, and the German
# locale's sources and glibc's translations.
# No clang-format or ShellCheck: the format and script checks (KELLNER_LINT) are the host's.
exec "$here/../support/debian-root.sh" trixie "$here/../../build/cache/trixie-dev" \
    cmake ninja-build g++ pkg-config \
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev libxtst-dev libxcb1-dev libxcb-damage0-dev \
    librsvg2-bin fonts-dejavu-core fonts-dejavu-extra fonts-liberation fonts-liberation-sans-narrow \
    xvfb xauth xdotool xclip x11-apps imagemagick python3-xlib locales libc-l10n xterm weston qt6-wayland \
    iproute2
