#!/usr/bin/env bash
# Runs a command inside a Debian root (such as those tests/support/debian-root.sh unpacks) with bubblewrap, in a
# /dev of its own that holds no serial port, so that Wine, which maps every /dev/ttyS* it finds to a
# COM port each time it starts, can never reach the machine's own port, which may be its console.

set -euo pipefail

readonly program=${0##*/}
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    cat <<EOF
Usage: $program ROOT [--bind DIR | --ro-bind DIR]... -- COMMAND [ARGS...]

Runs COMMAND with ROOT as its / (bwrap: nothing else of the machine is in it), in private mount,
PID and IPC namespaces: when COMMAND ends, every process it left (a wineserver, an Xvfb) is killed,
and nothing it mounted outlives it. Inside, ROOT has /proc; bwrap's fresh /dev (null, zero, full,
random, urandom, tty, a pseudo-terminal instance of its own in pts, ptmx, shm and the links fd,
stdin, stdout, stderr and core); a tmpfs /tmp. The command runs only once ROOT's /dev has been
listed and holds nothing else (tests/support/in-root-check.sh): no ttyS*, no other device. --bind DIR makes
the host's folder DIR visible at the same path inside, read-write; --ro-bind DIR read-only. COMMAND
gets a clean environment (PATH, HOME=/root, LANG=C.UTF-8); give it more with env VAR=VALUE COMMAND...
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

binds=()
while (($# > 0)); do
    case $1 in
    --bind | --ro-bind)
        (($# >= 2)) || fail "$1 needs a folder"
        [[ -d $2 && $2 == /* ]] || fail "$1 $2: not an absolute path to a folder"
        dir=$(realpath -e -- "$2")
        # Nothing of the machine's may land in the root's /dev.
        [[ $dir != /dev && $dir != /dev/* ]] || fail "$1 $2: a folder of the machine's /dev"
        binds+=("$1" "$dir" "$dir")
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
[[ $(id -u) == 0 ]] || fail "must run as root (the root's package scripts and tests need it)"
command -v bwrap >/dev/null || fail "no bwrap: install bubblewrap (tools/setup.sh does)"

# The binds' mount points, made here: bwrap would make the folders above them for nobody but root
# (0700), and the tests inside run programs as nobody from there.
for ((i = 1; i < ${#binds[@]}; i += 3)); do
    (umask 022 && mkdir -p -- "$root${binds[i]}")
done

# A shared lock on the root for as long as anything of this run lives (children inherit the
# descriptor): tests/support/debian-root.sh takes it exclusively before it removes a root it replaced.
exec {root_lock}<"$root"
flock --shared "$root_lock"

# The check's text goes to the root's own sh, which lists the /dev that bwrap made before it runs the
# command.
exec bwrap --bind "$root" / --dev /dev --proc /proc --tmpfs /tmp "${binds[@]}" \
    --unshare-pid --unshare-ipc --die-with-parent --clearenv \
    --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --setenv HOME /root --setenv LANG C.UTF-8 --chdir / \
    -- /bin/sh -c "$(cat "$here/in-root-check.sh")" in-root-check "$@"
