#!/usr/bin/env bash
# Runs a command in a private mount namespace whose /dev is made anew, as bwrap's --dev makes one: the
# memory devices, the controlling terminal, a devpts instance of its own, shm, and /dev/console as a
# second /dev/null. mmdebstrap, sbuild, autopkgtest-virt-unshare and piuparts bind the machine's
# /dev/console (here the serial console, port 1's device) into the roots they make; through this /dev
# they bind /dev/null. tests/support/in-root-check.sh checks the result before the command starts.
#
# Usage: tests/debian/private-dev.sh [--builder] COMMAND [ARGS...]
# --builder: the command runs as the ordinary user "debian-builder" (made here if missing, with the
# subordinate ids that the tools' user namespaces map), as the Debian tools' unshare modes want.
# Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/lib.sh
source "$here/../../tools/lib.sh"
readonly builder=debian-builder

[[ $(id -u) == 0 ]] || fail "must run as root (a mount namespace of its own)"
as_builder=false
if [[ ${KELLNER_PRIVATE_DEV:-} != inside && ${1:-} == --builder ]]; then
    as_builder=true
    shift
fi
(($# > 0)) || fail "no command given"

if [[ ${KELLNER_PRIVATE_DEV:-} != inside ]]; then
    if $as_builder && ! id -u "$builder" >/dev/null 2>&1; then
        useradd --create-home --shell /bin/sh --comment "Debian package builds of the test stages" "$builder"
    fi
    # A range of 65536 ids above every range given out so far, for each of the files that lacks one.
    if $as_builder; then
        for ids in /etc/subuid /etc/subgid; do
            [[ -f $ids ]] || touch "$ids"
            grep -q "^$builder:" "$ids" && continue
            start=$(awk -F: 'BEGIN { end = 100000 } $2 + $3 > end { end = $2 + $3 } END { print end }' "$ids")
            echo "$builder:$start:65536" >>"$ids"
        done
    fi
    KELLNER_PRIVATE_DEV=inside KELLNER_AS_BUILDER=$as_builder exec unshare --mount --propagation private -- "$0" "$@"
fi
as_builder=$KELLNER_AS_BUILDER
unset KELLNER_PRIVATE_DEV KELLNER_AS_BUILDER
$as_builder && set -- runuser -u "$builder" -- "$@"

dev=$(mktemp -d)
mount -t tmpfs -o mode=0755,nosuid,noexec dev "$dev"
for node in null zero full random urandom tty; do
    : >"$dev/$node"
    mount --bind "/dev/$node" "$dev/$node"
done
: >"$dev/console"
mount --bind /dev/null "$dev/console"
mkdir "$dev/pts" "$dev/shm"
mount -t devpts -o newinstance,nosuid,noexec,gid=5,mode=0620,ptmxmode=0666 devpts "$dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$dev/shm"
ln -s pts/ptmx "$dev/ptmx"
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
mount --move "$dev" /dev
rmdir "$dev"
exec sh "$here/../support/in-root-check.sh" "$@"
