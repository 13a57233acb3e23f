#!/usr/bin/env bash
# Run by tests/support/run-with-lock.sh in the new mount namespace, before the command: lock-namespace.sh
# SLAVE COVER_PORTS COMMAND... /dev/ttyS0 (or, with COVER_PORTS true, every serial port) is covered,
# checked, and the command run in its place. Paths come in as arguments, never as code. /run/lock is
# private so the serial lock files (LCK..ttyS0) neither see nor leave anything on the host.
set -euo pipefail
slave=$1
cover_ports=$2
port=/dev/ttyS0
shift 2
# shellcheck source=tools/lib.sh
source "$(dirname "$0")/../../tools/lib.sh"

[[ -d /run/lock ]] || fail "/run/lock is missing"
mount -t tmpfs -o mode=0755 tmpfs /run/lock
if $cover_ports; then
    # Each node is checked to be /dev/null itself, by device number and inode, before the next.
    null=$(stat -L -c "%t:%T %d:%i" /dev/null)
    [[ $null == "1:3 "* ]] || fail "/dev/null is not the null device"
    shopt -s nullglob
    for node in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
        mount --bind /dev/null "$node"
        [[ $(stat -L -c "%t:%T %d:%i" -- "$node") == "$null" ]] ||
            fail "$node is not /dev/null after the bind mount; not running the command"
    done
    export SIMLOCK_TTY=$slave
    exec "$@"
fi
# Nothing is created on the host: without the node there is nothing to cover.
[[ -e $port ]] || fail "$port does not exist; refusing to create it"

want=$(stat -L -c "%t:%T" -- "$slave")
mount --bind -- "$slave" "$port"
got=$(stat -L -c "%t:%T" -- "$port")
# Same device number and same inode: the node at the port path is now the pseudo-terminal itself.
if [[ $got != "$want" || $(stat -L -c "%d:%i" -- "$port") != $(stat -L -c "%d:%i" -- "$slave") ]]; then
    fail "$port is $got after the bind mount, not the pseudo-terminal $want; not running the command"
fi
exec "$@"
