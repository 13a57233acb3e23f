#!/usr/bin/env bash
# Usage: tests/debian/package-test.sh [--upgrade-from OTHER] [SUITE]
#
# Builds the Debian source and binary packages from debian/ for one release (bookworm, Debian 12,
# unless another is named) with Debian's own tools and checks them, never installing them on this
# machine:
#  - sbuild in its unshare mode, as an ordinary user (so Rules-Requires-Root: no is what the build
#    gets), in a root of that release with nothing but build-essential and the Build-Depends, so a
#    missing build dependency fails the build; the binary version gets the suffix ~debNNu1, so the
#    packages for the two releases order as a release upgrade wants;
#  - lintian --pedantic on the .changes (source and binaries): no error, warning, info or pedantic tag;
#    the tags that do not apply are overridden in debian/, each with its reason, and shown here with it;
#  - blhc on the build log, hardening-check on the program;
#  - by hand, what no Debian tool checks: the binary package's control fields and its exact list of
#    files, and, installed by dpkg into a scratch folder, the changelog, the copyright file, the manual
#    page, the desktop entry, the icons and the AppStream metainfo;
#  - autopkgtest (debian/tests) in a copy of the release's root entered by tests/support/in-root.sh,
#    the testbed being that root (the null runner: the unshare runner's chroot breaks the tests' own
#    mount namespace): the installed program against the simulated lock on a virtual display;
#  - piuparts: the package installed and purged in a root of the release, with nothing left behind;
#  - with --upgrade-from OTHER, the package that a run of this script built for the release OTHER (left
#    in build/deb/OTHER): piuparts installs it in a root of OTHER, upgrades that root to this release
#    and the package to this one, and purges it; and its autopkgtest in this release's root: a till
#    upgraded to this release keeps the package it had.
# One root per release, made by mmdebstrap (tests/support/debian-root.sh, cached a day), serves
# sbuild, autopkgtest and piuparts; the Debian tools run in tests/debian/private-dev.sh's /dev.
# Each check passed is an "ok:" line; the last line is "package: N passed, M failed". The packages and
# the tools' logs are left in build/deb/SUITE. As root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
# shellcheck source=tools/lib.sh
source tools/lib.sh
counted package
other=
if [[ ${1:-} == --upgrade-from ]]; then
    (($# >= 2)) || fail "--upgrade-from needs a release"
    other=$2
    shift 2
fi
(($# <= 1)) || fail "usage: tests/debian/package-test.sh [--upgrade-from OTHER] [SUITE]"
suite=${1:-bookworm}
[[ $(id -u) == 0 ]] || fail "must run as root (the build user, the namespaces, piuparts)"
# The release's number, for the version suffix.
number() {
    case $1 in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    *) fail "no Debian release number known for $1" ;;
    esac
}
suffix=~deb$(number "$suite")u1
out=$PWD/build/deb/$suite
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
if [[ -n $other ]]; then
    other_changes=$PWD/build/deb/$other/kellnerschloss_$version~deb$(number "$other")u1_$arch.changes
    other_deb=${other_changes%.changes}.deb
    other_dsc=$PWD/build/deb/$other/kellnerschloss_$version.dsc
    [[ -f $other_changes && -f $other_deb && -f $other_dsc ]] ||
        fail "no package built for $other in build/deb/$other: run tests/debian/package-test.sh $other first"
fi

set_up

work=$(mktemp -d)
jobs=()
# stop_tree PID...: ends each process named and all it started, the latest first.
stop_tree() {
    local pid
    for pid; do
        # shellcheck disable=SC2046 # one word per process
        stop_tree $(ps -o pid= --ppid "$pid" || true)
        stop "$pid"
    done
}
cleanup() {
    stop_tree "${jobs[@]}"
    rm -rf -- "$work"
}
trap cleanup EXIT

# The source: the tree as it is here, files that git tracks or would take, not what it ignores (the
# build trees); the upstream tarball is the same without debian/.
rm -rf -- "$out"
mkdir -p "$out"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    [[ -e $file || -L $file ]] && printf '%s\0' "$file"
done | sort -z >"$work/files"
mtime=@$(dpkg-parsechangelog -S Timestamp)
tarball() {
    tar --create --sort=name --mtime="$mtime" --owner=0 --group=0 --numeric-owner \
        --transform="s,^,kellnerschloss-$upstream/," --no-recursion --null --files-from=-
}
grep -zv '^debian/' "$work/files" | tarball | xz -6 >"$work/kellnerschloss_$upstream.orig.tar.xz"
tarball <"$work/files" | tar --extract --directory="$work"
(cd "$work" && dpkg-source --build "kellnerschloss-$upstream" >/dev/null && mv -- *.orig.tar.* *.dsc *.debian.tar.* "$out/")
dsc=$out/kellnerschloss_$version.dsc
# The tools run as the build user, who owns what they write.
tests/debian/private-dev.sh --builder true
chown -R debian-builder: "$out"
release_root=$(tests/support/debian-root.sh --buildd "$suite" "build/cache/$suite-buildd" | tail -n 1)
[[ -z $other ]] || other_root=$(tests/support/debian-root.sh --buildd "$other" "build/cache/$other-buildd" | tail -n 1)
ok "the source package $dsc, the $suite root $release_root.tar"

# as_builder COMMAND...: runs COMMAND as the build user in build/deb/SUITE.
as_builder() { (cd "$out" && "$top/tests/debian/private-dev.sh" --builder "$@"); }

maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
install -o debian-builder /dev/null "$out/build.log"
as_builder sbuild --chroot-mode=unshare --chroot="$release_root.tar" --dist="$suite" --append-to-version="$suffix" \
    --maintainer="$maintainer" --jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" --no-run-lintian --no-run-piuparts \
    --no-run-autopkgtest --nolog "$dsc" >"$out/build.log" 2>&1 </dev/null ||
    { tail -n 60 "$out/build.log"; fail "sbuild in the $suite root (build/deb/$suite/build.log)"; }
source_version=$version
version=$version$suffix
changes=$out/kellnerschloss_${version}_$arch.changes
deb=$out/kellnerschloss_${version}_$arch.deb
[[ -f $changes && -f $deb ]] || fail "no $changes or $deb"
warnings=$(grep -cE '^[^ ]+:[0-9]+:[0-9]+: warning:' "$out/build.log" || true)
ok "sbuild built $(grep -c '^ [0-9a-f]\{64\} ' "$changes") files in the $suite root, $warnings compiler warnings"

# The checks that take a root of their own run beside the rest; each one's log is build/deb/SUITE/NAME.log.
# beside NAME COMMAND...: starts one.
declare -A started_jobs
beside() {
    local name=$1
    shift
    # The build user's, who may open it anew as /dev/stderr.
    install -o debian-builder /dev/null "$out/$name.log"
    "$@" >"$out/$name.log" 2>&1 </dev/null &
    started_jobs[$name]=$!
    jobs+=($!)
}
# finished NAME: waits for it; fails if it did.
finished() {
    wait "${started_jobs[$1]}" || { tail -n 60 "$out/$1.log"; fail "$1 (build/deb/$suite/$1.log)"; }
}
# autopkgtest_of NAME DEB DSC: the source package's tests on the binary package, in a copy of the
# release's root (tests/debian/autopkgtest-in-root.sh). autopkgtest's unshare runner enters its testbed
# by chroot: no mount namespace with private propagation can be made under that root, nor would the
# tests' /proc/PID/fd links name the paths they opened.
autopkgtest_of() {
    local copy=$out/root-$1
    flock --shared "$release_root" cp -a --reflink=auto -- "$release_root" "$copy"
    echo 'APT::Sandbox::User "root";' >"$copy/etc/apt/apt.conf.d/50kellnerschloss"
    tests/support/in-root.sh "$copy" --bind "$top/build/deb" --ro-bind "$top/tests/debian" -- \
        env DEBIAN_FRONTEND=noninteractive "$top/tests/debian/autopkgtest-in-root.sh" "$out/$1" "$2" "$3" || return
    rm -rf --one-file-system -- "$copy"
}
beside autopkgtest autopkgtest_of autopkgtest "$deb" "$dsc"
[[ -z $other ]] || beside "autopkgtest-$other" autopkgtest_of "autopkgtest-$other" "$other_deb" "$other_dsc"
# piuparts as root (it makes the root's device nodes), on a copy of the unpacked root.
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian} main"
# Debian 13's debconf leaves its folder tmp.ci behind after any install, which Debian 12's piuparts
# does not know yet.
piuparts_in() {
    tests/debian/private-dev.sh piuparts --existing-chroot="$1" --mirror="$mirror" \
        --ignore=/var/cache/debconf/tmp.ci/ "${@:2}"
}
beside piuparts piuparts_in "$release_root" --distribution="$suite" "$deb"
if [[ -n $other ]]; then
    repo=$out/$other-repo
    mkdir -p "$repo"
    cp -- "$other_deb" "$repo/"
    (cd "$repo" && dpkg-scanpackages . >Packages 2>/dev/null)
    beside "piuparts-upgrade" piuparts_in "$other_root" --distribution="$other" --distribution="$suite" \
        --extra-repo="deb [trusted=yes] file://$repo ./" --bindmount="$repo" --scriptsdir="$top/tests/debian/piuparts" \
        --distupgrade-to-testdebs "$deb"
fi

# Debian's checks on the source and the binaries, then the overridden tags with their reasons (lintian
# 2.116 fails on those too once it shows them with --fail-on info).
lint() { runuser -u debian-builder -- lintian --pedantic --display-info "$@" "$changes" "$dsc"; }
lint --fail-on error,warning,info,pedantic || fail "lintian"
lint --show-overrides | grep -E '^[ON]: ' || true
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
    "-rw-r--r-- ./usr/share/doc/kellnerschloss/changelog.Debian.$arch.gz"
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

# The changelog's latest entry is the source's version, and that of the release's own changelog (what
# sbuild added for the version suffix, as for a binary-only upload) this version; the copyright file is
# machine-readable.
latest() { gzip -dc "$root/usr/share/doc/kellnerschloss/$1" | dpkg-parsechangelog -l - -S Version; }
changelog=$(latest changelog.Debian.gz)
[[ $changelog == "$source_version" ]] || fail "the changelog's latest entry is $changelog, not $source_version"
changelog=$(latest "changelog.Debian.$arch.gz")
[[ $changelog == "$version" ]] || fail "the $arch changelog's latest entry is $changelog, not $version"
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

for name in autopkgtest ${other:+autopkgtest-$other}; do
    finished "$name"
    cat "$out/$name/summary"
    ! grep -qv ' PASS$' "$out/$name/summary" || fail "$name"
    ! grep 'not found' "$out/$name/ldd" || fail "$name: libraries not found in the $suite root"
    ok "$name in the $suite root"
done
finished piuparts
grep -F 'PASS: All tests.' "$out/piuparts.log"
ok "piuparts: installed and purged in the $suite root"
if [[ -n $other ]]; then
    finished piuparts-upgrade
    grep -F 'PASS: All tests.' "$out/piuparts-upgrade.log"
    ok "piuparts: the $other package, its root upgraded to $suite, then this package, purged"
fi
echo "packages: $out"
closing
