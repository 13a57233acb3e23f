#!/usr/bin/env bash
# Builds the Debian source and binary packages from debian/ as Debian does for one release (bookworm,
# Debian 12, unless another is named) and checks them, never installing them on this machine:
#  - dpkg-buildpackage -us -uc in a throwaway root of that release that holds nothing but minbase,
#    build-essential and the Build-Depends, so a missing build dependency fails the build;
#  - lintian --pedantic on the .changes (source and binaries): no error, warning, info or pedantic tag;
#    the tags that do not apply are overridden in debian/, each with its reason, and shown here with it;
#  - the binary package's control fields and its exact list of files; the hardening of the build
#    (blhc on its log) and of the program (hardening-check);
#  - with the package installed by dpkg into a scratch root: the changelog, the copyright file, the
#    manual page, the desktop entry, the icons and the AppStream metainfo;
#  - the autopkgtest (debian/tests) in a second throwaway root of the release: the installed program
#    against the simulated lock on a virtual display;
#  - with --install-from OTHER, the package built for the release OTHER by a run of this script for it
#    (left in build/deb/OTHER) installed by apt in a third such root, and its autopkgtest run there: a
#    till upgraded to this release keeps the package it had.
# Each check passed is an "ok:" line; the last line is "package: N passed, M failed". The packages and
# autopkgtest's logs are left in build/deb/SUITE. As root on Debian 12 (debootstrap,
# and the roots' private namespaces).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tools/lib.sh
source tools/lib.sh
checks=0
fail() {
    echo "FAIL: $*"
    echo "package: $checks passed, 1 failed"
    exit 1
}
other=
case ${1:-} in
--install-from)
    (($# >= 2)) || fail "--install-from needs a release"
    other=$2
    shift 2
    ;;
esac
(($# <= 1)) || fail "usage: tests/debian/package-test.sh [--install-from OTHER] [SUITE]"
suite=${1:-bookworm}
out=$PWD/build/deb/$suite
if [[ -n $other ]]; then
    other_changes=$(find "build/deb/$other" -maxdepth 1 -name '*.changes' 2>/dev/null)
    [[ $(wc -l <<<"$other_changes") == 1 && -f $other_changes ]] ||
        fail "no package built for $other in build/deb/$other: run tests/debian/package-test.sh $other first"
    other_changes=$PWD/$other_changes
fi

set_up

debs=$PWD/build/cache/$suite-debs
started=$SECONDS
lap=$SECONDS
# ok MESSAGE: the step is done; says how long it took.
ok() {
    passed "$* ($((SECONDS - lap)) s)"
    lap=$SECONDS
}
# passed MESSAGE: a check within a step has passed.
passed() {
    echo "ok: $*"
    checks=$((checks + 1))
}

work=$(mktemp -d)
roots=()
cleanup() {
    local root
    for root in "${roots[@]}"; do rm -rf --one-file-system -- "$root"; done
    rm -rf -- "$work"
}
trap cleanup EXIT

# The source: the tree as it is here, files that git tracks or would take, not what it ignores (the
# build trees); the upstream tarball is the same without debian/.
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
rm -rf -- "$out"
mkdir -p "$out" "$debs/partial"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    [[ -e $file || -L $file ]] && printf '%s\0' "$file"
done | sort -z >"$work/files"
mtime=@$(dpkg-parsechangelog -S Timestamp)
tarball() {
    tar --create --sort=name --mtime="$mtime" --owner=0 --group=0 --numeric-owner \
        --transform="s,^,kellnerschloss-$upstream/," --no-recursion --null --files-from=-
}
grep -zv '^debian/' "$work/files" | tarball | xz -6 >"$out/kellnerschloss_$upstream.orig.tar.xz"
tarball <"$work/files" | tar --extract --directory="$out"
source=$out/kellnerschloss-$upstream

# throwaway_root NAME: a copy of the cached minbase root in $copy, whose apt keeps what it fetched in
# $debs for the next run.
base=$(tests/support/debian-root.sh "$suite" "build/cache/$suite-minbase" | tail -n 1)
throwaway_root() {
    copy=$out/root-$1
    roots+=("$copy")
    # The shared lock keeps debian-root.sh from replacing the root while it is copied.
    flock --shared "$base" cp -a --reflink=auto -- "$base" "$copy"
    printf '%s\n' "Dir::Cache::Archives \"$debs/\";" 'APT::Sandbox::User "root";' \
        >"$copy/etc/apt/apt.conf.d/50kellnerschloss"
}
in_root() {
    local root=$1
    shift
    tests/support/in-root.sh "$root" --bind "$PWD/build/deb" --bind "$debs" -- env DEBIAN_FRONTEND=noninteractive "$@"
}
ok "the source in $source, the $suite root at $base"

# The build, as on a build machine: as root, but the package says it needs no root for it.
throwaway_root build
# shellcheck disable=SC2016 # expanded by the root's shell
in_root "$copy" DEB_BUILD_OPTIONS=parallel=2 sh -c '
    set -e
    cd "$1"
    apt-get update -q
    apt-get install -q -y --no-install-recommends build-essential
    apt-get build-dep -q -y --no-install-recommends ./
    dpkg-buildpackage -us -uc' build "$source" >"$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log"; fail "dpkg-buildpackage in the $suite root (build/deb/$suite/build.log)"; }
rm -rf --one-file-system -- "$copy"
arch=$(dpkg --print-architecture)
changes=$out/kellnerschloss_${version}_$arch.changes
deb=$out/kellnerschloss_${version}_$arch.deb
[[ -f $changes && -f $deb ]] || fail "no $changes or $deb"
warnings=$(grep -cE '^[^ ]+:[0-9]+:[0-9]+: warning:' "$out/build.log" || true)
ok "dpkg-buildpackage built $(grep -c '^ [0-9a-f]\{64\} ' "$changes") files in the $suite root, $warnings compiler warnings"

# Debian's checks on the source and the binaries, then the overridden tags with their reasons (lintian
# 2.116 fails on those too once it shows them with --fail-on info).
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$changes" || fail "lintian"
lintian --pedantic --display-info --show-overrides "$changes" | grep -E '^[ON]: ' || true
ok "lintian --pedantic"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kellnerschloss ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), not $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
# Each library by one of its names: Qt Core is libqt6core6t64 from Debian 13 on (the 64-bit time
# transition).
for names in libc6 libstdc++6 'libqt6core6 libqt6core6t64' libqt6gui6 libqt6widgets6 libqt6serialport6; do
    found=false
    for lib in $names; do
        [[ ", $depends," == *", $lib ("* ]] && found=true
    done
    $found || fail "Depends lacks ${names// / or }: $depends"
done
# The package that ships Liberation Sans Narrow, the face the layout is made for, on either release.
[[ ", $depends," == *", fonts-liberation-sans-narrow | fonts-liberation (<< 1:2),"* ]] ||
    fail "Depends lacks the font: $depends"
passed "$(field Package) $(field Version) $(field Architecture), Depends: $depends"

# Files: exactly these, the program executable and the rest not.
metainfo=invalid.kellnerschloss.kellnerschloss.metainfo.xml
sizes=(16 22 24 32 48 64 128 256)
expected=(
    "-rwxr-xr-x ./usr/bin/kellnerschloss"
    "-rw-r--r-- ./usr/share/applications/kellnerschloss.desktop"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/NEWS.gz"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/README.md"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/changelog.Debian.gz"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/copyright"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/screenshot-details.png"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/screenshot-line.png"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/screenshot-polled.png"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/screenshot-windows.png"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/staff-de.md"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/technician.md"
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/docs/till-software.md"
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
passed "${#expected[@]} files, owned by root"

# Installed by dpkg into a scratch root of its own, never onto this machine. The libraries come from
# this machine: a scratch root has none, so the dependencies are not asked for.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.out" 2>&1 ||
    fail "dpkg -i into the scratch root: $(cat "$work/dpkg.out")"
dpkg --root="$root" -s kellnerschloss | grep -qx 'Status: install ok installed' || fail "not installed in the scratch root"

# The hardening that dpkg-buildflags asked for: in every compiler and linker line of the build (blhc,
# -z now included), and in the program as installed (hardening-check: PIE, the stack protector,
# fortified functions, RELRO, BIND_NOW). Not the control-flow protection: Debian 12 asks for none, and
# on Debian 13, which compiles with -fcf-protection, the linked program still carries no IBT or SHSTK
# property.
blhc --bindnow "$out/build.log" || fail "blhc: the build log (build/deb/$suite/build.log) lacks hardening flags"
program=$root/usr/bin/kellnerschloss
hardening-check --nocfprotection "$program" || fail "hardening-check"
! readelf -S -W "$program" | grep -qF ' .comment ' || fail "the program keeps its .comment section"
passed "blhc, hardening-check"
! readelf -d "$program" | grep -qE 'RPATH|RUNPATH' || fail "the program has a library search path"
readelf -d "$program" | grep -qF '[libQt6Core.so.6]' || fail "the program does not take Qt from a shared library"

# The changelog's latest entry is this version, and the copyright file is machine-readable.
changelog=$(gzip -dc "$root/usr/share/doc/kellnerschloss/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version)
[[ $changelog == "$version" ]] || fail "the changelog's latest entry is $changelog, not $version"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$root/usr/share/doc/kellnerschloss/copyright" || fail "the copyright file is not in the machine-readable format"
passed "changelog $changelog, copyright file"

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
grep -qE "^kellnerschloss $upstream +[0-9-]+ +KELLNERSCHLOSS\(1\)\$" "$work/man.out" ||
    fail "the manual page's footer names another version: $(tail -1 "$work/man.out")"
passed "man kellnerschloss opens the installed manual page ($(wc -l <"$work/man.out") lines)"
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
passed "desktop entry, icons"

# What a software centre reads: the metainfo, its link to the desktop entry and the icon, as installed.
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$metainfo" || fail "appstreamcli validate"
appstreamcli validate-tree --no-net --explain "$root" || fail "appstreamcli validate-tree"
grep -qF '<launchable type="desktop-id">kellnerschloss.desktop</launchable>' "$root/usr/share/metainfo/$metainfo" ||
    fail "the metainfo does not name the desktop entry"
grep -m1 '<release ' "$root/usr/share/metainfo/$metainfo" | grep -qF "version=\"$upstream\"" ||
    fail "the metainfo's latest release is not $upstream"
ok "AppStream metainfo"

# autopkgtest_in_root NAME CHANGES: the autopkgtest of the packages that the .changes file names, in a
# root that has only minbase and what autopkgtest and the tests' Depends bring; the testbed is that
# root itself, so the null runner. autopkgtest installs the binary packages there with apt. Its logs
# go to build/deb/SUITE/NAME. Then the program's libraries, looked up there: the release's own, not
# this machine's.
autopkgtest_in_root() {
    local name=$1 changes=$2
    throwaway_root "$name"
    # shellcheck disable=SC2016 # expanded by the root's shell
    in_root "$copy" sh -c '
        set -e
        apt-get update -q
        apt-get install -q -y --no-install-recommends autopkgtest dpkg-dev
        autopkgtest --output-dir "$1" "$2" -- null
        ldd /usr/bin/kellnerschloss >"$1/ldd" 2>&1' autopkgtest "$out/$name" "$changes" >"$out/$name.log" 2>&1 ||
        { tail -n 60 "$out/$name.log"; fail "$name in the $suite root (build/deb/$suite/$name.log)"; }
    rm -rf --one-file-system -- "$copy"
    cat "$out/$name/summary"
    ! grep -qv ' PASS$' "$out/$name/summary" || fail "$name"
    ! grep 'not found' "$out/$name/ldd" || fail "$name: libraries not found in the $suite root"
}
autopkgtest_in_root autopkgtest "$changes"
ok "autopkgtest in the $suite root"
if [[ -n $other ]]; then
    autopkgtest_in_root "autopkgtest-$other" "$other_changes"
    grep -E "^(Get|Unpacking|Setting up).*kellnerschloss" "$out/autopkgtest-$other.log" || true
    ok "the package built for $other installed in the $suite root, its autopkgtest there"
fi
echo "packages: $out ($((SECONDS - started)) s in all)"
echo "package: $checks passed, 0 failed"
