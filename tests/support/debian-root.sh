#!/usr/bin/env bash
# Makes a Debian root of a given release for tests to run in, or reuses it, and prints its path as the
# last line: the Windows rig's Debian 13 root (tests/support/trixie-root.sh), the Debian 12 root that the
# package is built and tested in (tests/debian/package-test.sh).

set -euo pipefail

readonly program=${0##*/}
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    cat <<EOF
Usage: $program SUITE ROOT [PACKAGE...]

Makes a root of the Debian release SUITE (bookworm, trixie, ...) in ROOT with debootstrap
--variant=minbase from the Debian mirror this machine's apt uses, and installs the PACKAGEs in it.
A root younger than a day that was made from the same release, mirror and package list is reused;
otherwise a new one is made beside it and put in its place by renaming, so a half-made root is never
used. Prints the root's path as its last line. Needs root.
EOF
}

fail() {
    echo "$program: $*" >&2
    exit 1
}

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
(($# >= 2)) || fail "a release and a root are needed; see --help"
suite=$1 root=$2
shift 2
packages=("$@")
mkdir -p -- "$(dirname -- "$root")"
root=$(realpath -m -- "$root")
[[ $(id -u) == 0 ]] || fail "must run as root (debootstrap and the root's apt need it)"

# The mirror that apt uses for this machine's own release, from one-line or deb822 sources.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(
    {
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
    } | awk -v suite="$codename" '
        $1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            if ($(i + 1) == suite) { print $i; exit }
        }'
)
if [[ -z $mirror ]]; then
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$codename" '
        BEGIN { RS = ""; FS = "\n" }
        {
            types = uris = ""; found = 0
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^Types:/) types = $i
                if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris); sub(/[ \t].*/, "", uris) }
                if ($i ~ /^Suites:/) { n = split($i, s, /[ \t]+/); for (j = 2; j <= n; j++) if (s[j] == suite) found = 1 }
            }
            if (found && types ~ /[ \t]deb([ \t]|$)/ && uris != "") { print uris; exit }
        }') || true
fi
[[ -n $mirror ]] || fail "no Debian mirror for $codename in /etc/apt/sources.list or sources.list.d"

stamp_name=.kellnerschloss-root
want="suite $suite
mirror $mirror
packages ${packages[*]}"

# One maker at a time; a second one waits and then reuses what the first made.
exec {make_lock}>"$root.lock"
flock "$make_lock"

if [[ -f $root/$stamp_name && $(cat "$root/$stamp_name") == "$want" &&
    -n $(find "$root/$stamp_name" -mmin -1440) ]]; then
    echo "$program: reusing $root (made $(date -r "$root/$stamp_name" '+%F %T'))" >&2
    echo "$root"
    exit 0
fi

command -v debootstrap >/dev/null || {
    echo "$program: installing debootstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap >&2
}

# Roots left by an interrupted run, and the one replaced below, go once no run uses them (in-root.sh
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
chmod 0755 "$new"
trap 'remove_root "$new"' EXIT
started=$SECONDS
echo "$program: debootstrap $suite from $mirror into $new" >&2
# The first stage only unpacks; the second runs the packages' scripts, and so goes inside in-root.sh,
# where /dev holds no console or serial port they could write to.
nice debootstrap --foreign --variant=minbase "$suite" "$new" "$mirror" >&2
find "$new/dev" -mindepth 1 -delete
# The first stage leaves /proc a link to the machine's; in-root.sh mounts a proc of its own there.
if [[ -L $new/proc ]]; then
    rm -- "$new/proc"
    mkdir -m 0555 -- "$new/proc"
fi
nice "$here/in-root.sh" "$new" -- /debootstrap/debootstrap --second-stage >&2
# No service is started while packages are installed into the root.
printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
chmod 0755 "$new/usr/sbin/policy-rc.d"
echo "$program: apt-get update${packages[*]:+, and installing ${packages[*]}}" >&2
nice "$here/in-root.sh" "$new" -- env DEBIAN_FRONTEND=noninteractive sh -c \
    'apt-get update && apt-get install -y --no-install-recommends "$@" && apt-get clean' \
    apt "${packages[@]}" >&2
printf '%s\n' "$want" >"$new/$stamp_name"

if [[ -e $root ]]; then
    old=$root.old.$$
    mv -T -- "$root" "$old"
    mv -T -- "$new" "$root"
    remove_root "$old"
else
    mv -T -- "$new" "$root"
fi
trap - EXIT
echo "$program: made $root in $((SECONDS - started)) s" >&2
echo "$root"
