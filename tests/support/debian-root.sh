#!/usr/bin/env bash
# Usage: tests/support/debian-root.sh [--tarball] [--buildd] SUITE ROOT [PACKAGE...]
#
# A Debian root of the release SUITE for the tests, made by mmdebstrap (minbase, or --buildd: with
# build-essential, for sbuild) with the PACKAGEs, as the tarball ROOT.tar; then, unless --tarball,
# unpacked into the folder ROOT for tests/support/in-root.sh to enter. Prints the path (ROOT.tar or
# ROOT) as its last line. A tarball younger than a day, made from the same release, mirror
# ($DEBIAN_MIRROR, default deb.debian.org) and packages, is reused, and so is a folder unpacked from
# it; a new one is made beside the old and renamed into its place, so a half-made root is never used.
# mmdebstrap runs in its unshare mode as an ordinary user, in tests/debian/private-dev.sh's /dev, and
# leaves the tarball's /dev empty: bwrap makes it. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/lib.sh
source "$here/../../tools/lib.sh"

tarball_only=false variant=minbase
while [[ ${1:-} == --* ]]; do
    case $1 in
    --tarball) tarball_only=true ;;
    --buildd) variant=buildd ;;
    *) fail "unknown option $1" ;;
    esac
    shift
done
(($# >= 2)) || fail "usage: $0 [--tarball] [--buildd] SUITE ROOT [PACKAGE...]"
suite=$1
mkdir -p -- "$(dirname -- "$2")"
root=$(realpath -m -- "$2")
shift 2
[[ $(id -u) == 0 ]] || fail "must run as root"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=$(IFS=, && echo "$*")
want="$suite $variant $mirror ${packages:-(no packages)}"

# One maker at a time; a second one waits and then reuses what the first made.
exec {make_lock}>"$root.lock"
flock "$make_lock"

tarball=$root.tar
if [[ $(cat "$tarball.made" 2>/dev/null) != "$want" || -z $(find "$tarball.made" -mmin -1440 2>/dev/null) ]]; then
    rm -f -- "$tarball.made"
    echo "${0##*/}: mmdebstrap $variant $suite${packages:+ with $packages}" >&2
    started=$SECONDS
    # Unsafe I/O: a root that a crash half-wrote is made anew, never repaired.
    nice "$here/../debian/private-dev.sh" --builder mmdebstrap --mode=unshare --variant="$variant" \
        --skip=output/dev --dpkgopt=force-unsafe-io ${packages:+--include="$packages"} \
        "$suite" - "$mirror" <&- >"$tarball.new" || fail "mmdebstrap $suite"
    mv -- "$tarball.new" "$tarball"
    echo "$want" >"$tarball.made"
    echo "${0##*/}: made $tarball in $((SECONDS - started)) s" >&2
fi
if $tarball_only; then
    echo "$tarball"
    exit 0
fi

# The folder, unpacked from this very tarball.
made="$want $(stat -c %Y "$tarball")"
if [[ $(cat "$root/.kellnerschloss-root" 2>/dev/null) == "$made" ]]; then
    echo "$root"
    exit 0
fi
# Roots left by an interrupted run, and the one replaced here, go once no run uses them (in-root.sh
# holds a shared lock on a root while it runs in it).
remove_root() {
    local lock
    exec {lock}<"$1"
    flock "$lock"
    rm -rf --one-file-system -- "$1"
    exec {lock}<&-
}
for old in "$root".new.* "$root".old.*; do
    [[ -d $old ]] && remove_root "$old"
done
new=$(mktemp -d "$root.new.XXXXXX")
trap 'remove_root "$new"' EXIT
tar --extract --numeric-owner --directory="$new" --file="$tarball"
# The tarball has no /dev: in-root.sh mounts bwrap's on an empty folder.
[[ -d $new/dev ]] || mkdir -m 0755 -- "$new/dev"
chmod 0755 "$new"
echo "$made" >"$new/.kellnerschloss-root"
if [[ -e $root ]]; then
    mv -T -- "$root" "$root.old.$$"
    mv -T -- "$new" "$root"
    remove_root "$root.old.$$"
else
    mv -T -- "$new" "$root"
fi
trap - EXIT
echo "$root"
