#!/usr/bin/env bash
# The Debian 13 (trixie) stage: the dev suite built and run in a Debian 13 root, with the Qt, GCC and
# CMake a till installed today has, then the Debian package built and tested there, and the package
# built for Debian 12 installed there. As root on Debian 12.
# Ends with "trixie: N passed, M failed" over its steps (the root, the dev suite, the package stage).
set -euo pipefail
cd "$(dirname "$0")/../.."

readonly program=${0##*/}

usage() {
    cat <<EOF
Usage: $program [--screenshot FILE]

Makes the Debian 13 root build/cache/trixie-dev with tests/support/debian-root.sh (reused while younger than
a day) holding the build dependencies and what the tests need, copies the tree as it is here (the
files git tracks or would take) to build/trixie/src and runs there, inside the root
(tests/support/in-root.sh): cmake --preset dev -DKELLNER_LINT=OFF, cmake --build --preset dev, ctest --preset
dev. The root's /dev has no /dev/ttyS0: port 1 there is an empty file with /dev/null mounted on it, which each test
covers with its pseudo-terminal in a mount namespace of its own, as on the host; a port test that
skips for want of port 1 fails the stage. The log of the build and tests is build/trixie/dev.log.
Then tests/debian/package-test.sh --install-from bookworm trixie: the Debian package built and tested in
Debian 13 roots, and the one that tests/debian/package-test.sh built for Debian 12 (run it first) installed
by apt in a Debian 13 root and its autopkgtest run there.

--screenshot FILE: after the suite, a PNG picture of the window in line mode against the simulated
lock, on a virtual display in the root, drawn in the fonts Debian 13 gives it.
EOF
}

steps=0
fail() {
    echo "$program: $*" >&2
    echo "trixie: $steps passed, 1 failed"
    exit 1
}

shot=
while (($# > 0)); do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --screenshot)
        (($# >= 2)) || fail "--screenshot needs a file"
        shot=$(realpath -m -- "$2")
        shift 2
        ;;
    *) fail "unknown argument $1; see --help" ;;
    esac
done
[[ $(id -u) == 0 ]] || fail "must run as root (debootstrap, and the root's namespaces)"

# What the build and the tests need beyond minbase, as tools/setup.sh has it for Debian 12: the
# compiler, CMake, Ninja and Qt, XTEST for the keyboard wedge, XCB's damage extension for the
# benchmarks' watcher, rsvg-convert for the icons, the faces the panel test names, the virtual
# display, xdotool and ImageMagick for the whole-program tests, xclip for the enrolment's, xterm and
# weston for the wedge's, ss (iproute2) for the event stream's, xwd for the picture, and the German
# locale's sources and glibc's translations.
# No clang-format or ShellCheck: the format and script checks (KELLNER_LINT) are the host's.
packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev libxtst-dev libxcb1-dev libxcb-damage0-dev
    librsvg2-bin fonts-dejavu-core fonts-dejavu-extra fonts-liberation fonts-liberation-sans-narrow
    xvfb xauth xdotool xclip x11-apps imagemagick python3-xlib locales libc-l10n xterm weston qt6-wayland
    iproute2
)

started=$SECONDS
lap=$SECONDS
# ok MESSAGE: the step is done; says how long it took.
ok() {
    echo "ok: $* ($((SECONDS - lap)) s)"
    lap=$SECONDS
    steps=$((steps + 1))
}

root=$(tests/support/debian-root.sh trixie build/cache/trixie-dev "${packages[@]}" | tail -n 1)
ok "the Debian 13 root at $root"

# The tree as it is here, without what git ignores (the build trees); a file deleted but still tracked
# is left out.
tree=$PWD/build/trixie
rm -rf -- "$tree"
mkdir -p -- "$tree/src"
git ls-files -z --cached --others --exclude-standard |
    tar --create --no-recursion --ignore-failed-read --null --files-from=- |
    tar --extract --directory="$tree/src"

# Port 1's stand-in is made after tests/support/in-root.sh has checked the root's /dev, in the root's own /dev:
# an empty file with /dev/null mounted on it, checked by device number before anything runs.
# shellcheck disable=SC2016 # expanded by the root's shell
inside='
set -euo pipefail
cd "$1"
shot=$2
: >/dev/ttyS0
mount --bind /dev/null /dev/ttyS0
[[ $(stat -c %t:%T /dev/ttyS0) == 1:3 ]] || { echo "trixie: /dev/ttyS0 is not /dev/null" >&2; exit 1; }
echo "Debian $(cat /etc/debian_version), Qt $(dpkg-query -W -f "\${Version}" qt6-base-dev)," \
    "QSerialPort $(dpkg-query -W -f "\${Version}" qt6-serialport-dev), GCC $(g++ -dumpfullversion)," \
    "$(cmake --version | head -n 1)"
cmake --preset dev -DKELLNER_LINT=OFF
nice cmake --build --preset dev
ctest --preset dev
[[ -z $shot ]] && exit 0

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
'
xwd=
[[ -n $shot ]] && xwd=$tree/window.xwd
tests/support/in-root.sh "$root" --bind "$tree" -- env CMAKE_BUILD_PARALLEL_LEVEL=2 \
    bash -c "$inside" trixie "$tree/src" "$xwd" >"$tree/dev.log" 2>&1 ||
    { tail -n 60 "$tree/dev.log"; fail "the dev suite in the Debian 13 root (build/trixie/dev.log)"; }
head -n 1 "$tree/dev.log"
grep -E '^[0-9]+% tests passed|^Total Test time' "$tree/dev.log"
# A port test that found no port 1 to cover skips, and ctest counts it as passed.
log=$tree/src/build/dev/Testing/Temporary/LastTest.log
! grep -E '^SKIP +: .*(no /dev/ttyS0|mount namespace|unshare)' "$log" || fail "port tests skipped in the root"
ok "the dev suite in the Debian 13 root"
if [[ -n $shot ]]; then
    convert "xwd:$xwd" -strip -define png:exclude-chunks=date,time "$shot"
    echo "picture: $shot"
fi

tests/debian/package-test.sh --install-from bookworm trixie || fail "the package stage in Debian 13"
ok "the package stage in Debian 13"
echo "$program: $((SECONDS - started)) s in all"
echo "trixie: $steps passed, 0 failed"
