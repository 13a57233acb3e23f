#!/usr/bin/env bash
# Runs a command inside a Debian root (such as those tools/debian-root.sh makes) with a /dev of its
# own that holds no serial port, so that Wine, which maps every /dev/ttyS* it finds to a COM port each
# time it starts, can never reach the machine's own port, which may be its console.

set -euo pipefail

readonly program=${0##*/}

usage() {
    cat <<EOF
Usage: $program ROOT [--bind DIR | --ro-bind DIR]... -- COMMAND [ARGS...]

Runs COMMAND with ROOT as its / (pivot_root: nothing else of the machine is left in it), in a
private mount namespace and a PID namespace of its own: when COMMAND ends, every process it left (a
wineserver, an Xvfb) is killed, and nothing it mounted outlives it. Inside, ROOT has: /proc; a fresh
/dev holding null, zero, random, urandom, a pseudo-terminal instance of its own in pts (the host's
terminals are not in it), ptmx (a link to pts/ptmx), fd, stdin, stdout and stderr (links into
/proc/self/fd) and a tmpfs /dev/shm; a tmpfs /tmp. The command runs only once ROOT's /dev has been
listed and holds nothing else: no ttyS*, no other device. --bind DIR makes the host's folder DIR
visible at the same path inside, read-write; --ro-bind DIR read-only. COMMAND gets a clean
environment (PATH, HOME=/root, LANG=C.UTF-8); give it more with env VAR=VALUE COMMAND...
Needs root. Exits with COMMAND's exit code; 1 if the root could not be set up.
EOF
}

fail() {
    echo "$program: $*" >&2
    exit 1
}

(($# > 0)) || {
    usage >&2
    exit 1
}
case $1 in
-h | --help)
    usage
    exit 0
    ;;
esac
root=$(realpath -e -- "$1") || fail "no root at $1"
shift
[[ -x $root/bin/sh && -d $root/dev && -d $root/proc && -d $root/tmp ]] || fail "$root is no Debian root"
# A mount follows a link, and would land outside the root.
for dir in dev proc tmp; do
    [[ ! -L $root/$dir ]] || fail "$root/$dir is a link"
done

binds=()
while (($# > 0)); do
    case $1 in
    --bind | --ro-bind)
        (($# >= 2)) || fail "$1 needs a folder"
        [[ -d $2 && $2 == /* ]] || fail "$1 $2: not an absolute path to a folder"
        binds+=("$1" "$(realpath -e -- "$2")")
        shift 2
        ;;
    --)
        shift
        break
        ;;
    *) fail "unknown argument $1 (the command comes after --)" ;;
    esac
done
(($# > 0)) || fail "no command given after --"
[[ $(id -u) == 0 ]] || fail "must run as root (it needs mount and PID namespaces)"

# A shared lock on the root for as long as anything of this run lives (children inherit the
# descriptor): tools/debian-root.sh takes it exclusively before it removes a root it replaced.
exec {root_lock}<"$root"
flock --shared "$root_lock"

# Runs as PID 1 of the new namespace, so it stays to reap orphans rather than exec the command.
# Paths come in as arguments, never as code.
# shellcheck disable=SC2016 # expanded by the inner shell
namespace_setup='
set -euo pipefail
root=$1
shift
fail() { echo "in-root: $*" >&2; exit 1; }

# The root a mount of its own, for pivot_root below.
mount --bind "$root" "$root"
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount -t tmpfs -o nosuid,noexec,mode=0755 tmpfs "$root/dev"
for node in null zero random urandom; do
    : >"$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
# A pseudo-terminal instance of its own: a program inside, which may take any terminal for a port,
# never sees the terminals of the host, whose numbers come and go with other sessions.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
# The multiplexer of that instance, beside its slaves.
ln -s pts/ptmx "$root/dev/ptmx"
# Where bash and others find a descriptor by name, as on a normal /dev.
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/tmp"

while [[ $1 != -- ]]; do
    mkdir -p "$root$2"
    mount --bind "$2" "$root$2"
    [[ $1 == --ro-bind ]] && mount -o remount,bind,ro "$root$2"
    shift 2
done
shift

# The listing, names and device numbers, must be exactly what was made above: the four memory
# devices (1:3, 1:5, 1:8, 1:9), pseudo-terminals (majors 136-143) and their multiplexer (5:2) under
# pts, the folders and the links. A ttyS*, or any other device, anywhere below /dev stops the run.
while IFS= read -r -d "" path; do
    name=${path#"$root/dev"}
    [[ $name != */ttyS* ]] || fail "$path exists; refusing to run"
    if [[ -L $path ]]; then
        what=link
    elif [[ -d $path ]]; then
        what=folder
    elif [[ -c $path ]]; then
        read -r major minor < <(stat -c "%t %T" -- "$path")
        what="device $((16#$major)):$((16#$minor))"
    else
        what=other
    fi
    case $name:$what in
    :folder | /pts:folder | /shm:folder) ;;
    /ptmx:link | /fd:link | /stdin:link | /stdout:link | /stderr:link) ;;
    /null:"device 1:3" | /zero:"device 1:5" | /random:"device 1:8" | /urandom:"device 1:9") ;;
    /pts/ptmx:"device 5:2") ;;
    /pts/[0-9]*:device\ 1[34][0-9]:*)
        major=${what#device }
        major=${major%%:*}
        ((major >= 136 && major <= 143)) || fail "$path is $what, not a pseudo-terminal" ;;
    *) fail "$path ($what) was not made here; refusing to run" ;;
    esac
done < <(find "$root/dev" -print0)

# The root becomes the / of the namespace, and the tree of the machine leaves it: a mount namespace
# made inside (tools/run-with-lock.sh makes one) is rooted at the root as well, can make its mounts
# private, and names its files as the root does.
# The tree of the machine is put on the tmpfs at /tmp for the moment it takes to let go of it (a root
# that debootstrap has only unpacked has no /mnt yet).
mkdir "$root/tmp/.machine"
cd "$root"
pivot_root . tmp/.machine
umount --lazy /tmp/.machine
rmdir /tmp/.machine
cd /
/usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "$@" &
command=$!
trap "kill -TERM $command 2>/dev/null || true" TERM INT HUP
status=0
while :; do
    wait "$command" && status=0 || status=$?
    kill -0 "$command" 2>/dev/null || break
done
exit "$status"
'

# --kill-child: should this script be killed, the namespace's first process goes too, and with it
# every process in the namespace.
exec unshare --mount --propagation private --pid --fork --kill-child -- \
    bash -c "$namespace_setup" in-root "$root" "${binds[@]}" -- "$@"
