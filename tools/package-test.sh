#!/usr/bin/env bash
# Builds the Debian package (preset release, in build/release) and checks it without installing it
# on this machine: its control fields, its files, lintian, the changelog, the desktop entry, the
# AppStream metainfo and icons, and, with the package installed into a scratch root, the manual page
# and that the program starts against the simulated lock on a virtual display and ends by "Beenden"
# with exit code 0. As root on Debian 12 (the launcher needs a private mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh

build=build/release
cmake --preset release >/dev/null
# Only what the package and this test run; the test programs are built and run by the dev preset.
cmake --build --preset release -j2 --target kellnerschloss icons docs simlock
source tools/xvfb.sh
rm -f "$build"/kellnerschloss_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }

work=$(mktemp -d)
xvfb=
run=
cleanup() {
    if [[ -n $run ]]; then kill "$run" 2>/dev/null || true; fi
    if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; fi
    rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    cat "$work/app.out" 2>/dev/null || true
    exit 1
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$build/kellnerschloss_${version}-1_${arch}.deb
[[ -f $deb ]] || fail "no $deb"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb cannot read $deb"
[[ $(field Package) == kellnerschloss ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version-1" ]] || fail "Version: $(field Version), not $version-1"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6; do
    [[ ", $depends," == *", $lib ("* ]] || fail "Depends lacks $lib: $depends"
done
# The one font package that ships Liberation Sans Narrow, the face the layout is made for.
[[ ", $depends," == *", fonts-liberation,"* ]] || fail "Depends lacks the font: $depends"
echo "ok: $(field Package) $(field Version) $(field Architecture), Depends: $depends"

# Files: exactly these, the program executable and the rest not.
metainfo=invalid.kellnerschloss.kellnerschloss.metainfo.xml
sizes=(16 22 24 32 48 64 128 256)
expected=(
    "-rwxr-xr-x ./usr/bin/kellnerschloss"
    "-rw-r--r-- ./usr/share/applications/kellnerschloss.desktop"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/README.md"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/changelog.Debian.gz"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/copyright"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/screenshot-line.png"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/screenshot-polled.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/kellnerschloss.svg"
    "-rw-r--r-- ./usr/share/lintian/overrides/kellnerschloss"
    "-rw-r--r-- ./usr/share/man/man1/kellnerschloss.1.gz"
    "-rw-r--r-- ./usr/share/metainfo/$metainfo"
)
for s in "${sizes[@]}"; do expected+=("-rw-r--r-- ./usr/share/icons/hicolor/${s}x$s/apps/kellnerschloss.png"); done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort >"$work/files"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/files" >"$work/files.diff" || fail "files in the package: $(cat "$work/files.diff")"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1 } END { exit bad }' || fail "files not owned by root"
echo "ok: ${#expected[@]} files, owned by root"

# Debian's checks: no error and no warning; the tags that do not apply are overridden in the package,
# each with its reason, and shown here with it.
lintian --display-info --show-overrides --fail-on error,warning "$deb" || fail "lintian"
echo "ok: lintian"

# Installed by dpkg into a scratch root of its own, never onto this machine. The libraries come from
# this machine: a scratch root has none, so the dependencies are not asked for.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.out" 2>&1 ||
    fail "dpkg -i into the scratch root: $(cat "$work/dpkg.out")"
dpkg --root="$root" -s kellnerschloss | grep -qx 'Status: install ok installed' || fail "not installed in the scratch root"

# The changelog's latest entry is this version, and the copyright file is machine-readable.
changelog=$(gzip -dc "$root/usr/share/doc/kellnerschloss/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version)
[[ $changelog == "$version-1" ]] || fail "the changelog's latest entry is $changelog, not $version-1"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$root/usr/share/doc/kellnerschloss/copyright" || fail "the copyright file is not in the machine-readable format"
echo "ok: changelog $changelog, copyright file"

# The manual page as a user opens it: man finds it by name in the installed tree, and groff has
# nothing to warn about.
MANWIDTH=80 man --warnings -M "$root/usr/share/man" kellnerschloss >"$work/man.out" 2>"$work/man.err" ||
    fail "man kellnerschloss: $(cat "$work/man.err")"
[[ ! -s $work/man.err ]] || fail "man kellnerschloss warns: $(cat "$work/man.err")"
for text in 'kellnerschloss - show the key numbers' 'dialout' 'Port1=/dev/serial/by-id/' 'journalctl --user' \
    "ie_BadId - Specified comport doesn't exist." 'ie_Open - device already open.' 'Permission denied.' \
    'Input/output error.' '/etc/xdg/kellnerschloss/kellnerschloss.conf'; do
    grep -qF -- "$text" "$work/man.out" || fail "the manual page lacks \"$text\""
done
grep -qE "^kellnerschloss $version +[0-9-]+ +KELLNERSCHLOSS\(1\)\$" "$work/man.out" ||
    fail "the manual page's footer names another version: $(tail -1 "$work/man.out")"
echo "ok: man kellnerschloss opens the installed manual page ($(wc -l <"$work/man.out") lines)"
desktop=$root/usr/share/applications/kellnerschloss.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
for line in Type=Application Exec=kellnerschloss Icon=kellnerschloss Terminal=false Categories=Utility\; \
    "Name=Kellnerschloss Schlüsselleser"; do
    grep -qxF "$line" "$desktop" || fail "the desktop entry lacks $line"
done
grep -q '^Comment=.' "$desktop" || fail "the desktop entry has no Comment"
for s in "${sizes[@]}"; do
    got=$(identify -format '%m %wx%h' "$root/usr/share/icons/hicolor/${s}x$s/apps/kellnerschloss.png")
    [[ $got == "PNG ${s}x$s" ]] || fail "the ${s}x$s icon is $got"
done
program=$root/usr/bin/kellnerschloss
! readelf -d "$program" | grep -qE 'RPATH|RUNPATH' || fail "the program has a library search path"
readelf -d "$program" | grep -qF '[libQt6Core.so.6]' || fail "the program does not take Qt from a shared library"
! ldd "$program" | grep -q 'not found' || fail "libraries not found: $(ldd "$program" | grep 'not found')"
echo "ok: desktop entry, icons, and the program takes its libraries from the system"

# What a software centre reads: the metainfo, its link to the desktop entry and the icon, as installed.
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$metainfo" || fail "appstreamcli validate"
appstreamcli validate-tree --no-net --explain "$root" || fail "appstreamcli validate-tree"
grep -qF '<launchable type="desktop-id">kellnerschloss.desktop</launchable>' "$root/usr/share/metainfo/$metainfo" ||
    fail "the metainfo does not name the desktop entry"
grep -m1 '<release ' "$root/usr/share/metainfo/$metainfo" | grep -qF "version=\"$version\"" ||
    fail "the metainfo's latest release is not $version"
echo "ok: AppStream metainfo"

# The packaged program on a virtual display, port 1 on the simulated lock.
start_xvfb "$work" || fail "no virtual display"
xvfb=$xvfb_pid
QT_QPA_PLATFORM=xcb tools/run-with-lock.sh --simlock "$build/tools/simlock" \
    --line 0123456789ABCDEF --interval 100 --repeat -- "$program" >"$work/app.out" 2>&1 &
run=$!
window=$(timeout 10 xdotool search --sync --onlyvisible --name '^Orvelo Kellnerschloss V1.0b$' | head -1)
[[ -n $window ]] || fail "no window"
sleep 0.5
kill -0 "$run" 2>/dev/null || fail "the program ended by itself"
# "Beenden", as in tests/app/wholeprogram.sh.
xdotool mousemove --window "$window" 312 $((128 + 20 + 24)) click 1
timeout 10 tail --pid="$run" -f /dev/null || fail "Beenden did not end the program"
status=0
wait "$run" || status=$?
run=
((status == 0)) || fail "exit code $status"
echo "ok: the packaged program showed its window and ended by Beenden with exit code 0"
echo "package: $deb"
