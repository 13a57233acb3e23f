#!/usr/bin/env bash
# Installs what building, testing and running the key reader need on Debian 12, where missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev libxtst-dev
    fonts-dejavu-core fonts-dejavu-extra fonts-liberation
    xvfb xauth xdotool xclip x11-apps imagemagick libxcb1-dev libxcb-damage0-dev cutecom tio picocom xterm
    weston qt6-wayland
    util-linux procps iproute2 clang-format clang-tidy shellcheck valgrind python3-xlib locales libc-l10n
    clang libclang-rt-14-dev
    librsvg2-bin desktop-file-utils dpkg-dev debhelper file lintian appstream man-db
    g++-mingw-w64-x86-64-posix nsis bubblewrap blhc devscripts unzip
    mmdebstrap uidmap sbuild autopkgtest piuparts
    qemu-system-x86 linux-image-amd64 busybox-static cpio socat
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
    [[ $(id -u) == 0 ]] || { echo "setup: run as root to install: ${missing[*]}" >&2; exit 1; }
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
