#!/usr/bin/env bash
# Runs a command with serial port 1 (/dev/ttyS0) replaced by a fresh simulated lock.
#
# The replacement is a bind mount of the lock's pseudo-terminal over /dev/ttyS0 inside a private mount
# namespace, so the host's real port, which may well be its console, is never opened. The command only
# runs once the mount has been checked to point at the pseudo-terminal. With --cover-ports, for
# programs that look at every serial port, all of them are covered with /dev/null instead, and the
# command is given the pseudo-terminal's own path.

set -euo pipefail

readonly program=${0##*/}
# shellcheck source=tools/lib.sh
source "$(dirname "$0")/../../tools/lib.sh"

usage() {
    cat <<EOF
Usage: $program [--simlock PATH] [--keep-lock-log FILE] [--settings DIR] [--cover-ports] [simlock options...] -- COMMAND [ARGS...]

Starts simlock (from --simlock PATH or \$SIMLOCK) with the given options and runs COMMAND with
/dev/ttyS0 mapped onto its pseudo-terminal, in a private mount namespace with a private /run/lock.
The options of this script come first; --keep-lock-log FILE is passed on as simlock's --log FILE.
Which simlock options take a value, simlock's own --help says. COMMAND reads the key reader's
settings from DIR/kellnerschloss/kellnerschloss.conf given with --settings DIR, otherwise none at
all: the user's and the system's settings could name another port 1. With --cover-ports every
serial device node (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*) is covered with /dev/null in the
namespace, /dev/ttyS0 too, and COMMAND finds the lock's pseudo-terminal as \$SIMLOCK_TTY
(/dev/pts/N): for another program, which lists and may open every port it finds. Needs root.
Exits with COMMAND's exit code; 1 if the lock could not be set up.
EOF
}

simlock=${SIMLOCK:-}
settings=
cover_ports=false
simlock_args=()
# The leading options are this script's own.
own_options=true
while $own_options && (($# > 0)); do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --simlock)
        (($# >= 2)) || fail "--simlock needs a path"
        simlock=$2
        shift 2
        ;;
    --simlock=*)
        simlock=${1#--simlock=}
        shift
        ;;
    --keep-lock-log)
        (($# >= 2)) || fail "--keep-lock-log needs a file"
        simlock_args+=(--log "$2")
        shift 2
        ;;
    --keep-lock-log=*)
        simlock_args+=(--log "${1#--keep-lock-log=}")
        shift
        ;;
    --settings)
        (($# >= 2)) || fail "--settings needs a folder"
        settings=$2
        shift 2
        ;;
    --cover-ports)
        cover_ports=true
        shift
        ;;
    *) own_options=false ;;
    esac
done

[[ -n $simlock ]] || fail "no simulated lock given: use --simlock PATH or set SIMLOCK"
[[ -x $simlock ]] || fail "$simlock is not executable"

# simlock's help names each option that takes a value with the value's name ("  --line TEXT  ...");
# those values are skipped when looking for the "--" separator, so "--line --" still reaches simlock.
mapfile -t value_options < <("$simlock" --help | sed -n 's/^  \(--[a-z-]*\) [A-Z0-9].*/\1/p')
((${#value_options[@]} > 0)) || fail "$simlock --help names no option that takes a value"
takes_value() {
    local option
    for option in "${value_options[@]}"; do
        [[ $1 == "$option" ]] && return 0
    done
    return 1
}

separator_seen=false
while (($# > 0)); do
    case $1 in
    --)
        shift
        separator_seen=true
        break
        ;;
    *)
        if takes_value "$1"; then
            (($# >= 2)) || fail "$1 needs a value"
            simlock_args+=("$1" "$2")
            shift 2
        else
            simlock_args+=("$1")
            shift
        fi
        ;;
    esac
done

if ! $separator_seen || (($# == 0)); then
    usage >&2
    exit 1
fi
[[ $(id -u) == 0 ]] || fail "must run as root (it needs a private mount namespace)"
for tool in unshare mount stat; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

# Only one of the two can have our input: the lock if it was asked to forward it, else the command.
# fd 3 is the lock's input, fd 4 the command's.
lock_reads_stdin=false
for arg in "${simlock_args[@]}"; do
    [[ $arg == --stdin ]] && lock_reads_stdin=true
done
if $lock_reads_stdin; then
    { exec 3<&0; } 2>/dev/null || exec 3</dev/null
    exec 4</dev/null
else
    exec 3</dev/null
    { exec 4<&0; } 2>/dev/null || exec 4</dev/null
fi

workdir=$(mktemp -d "${TMPDIR:-/tmp}/run-with-lock.XXXXXX")
# Open to every user, as configuration folders are: the program refuses settings it cannot look into.
chmod 755 "$workdir"
mkdir "$workdir/no-settings"
export XDG_CONFIG_HOME=${settings:-$workdir/no-settings} XDG_CONFIG_DIRS=$workdir/no-settings
lock_pid=
command_pid=
caught=

stop_lock() {
    if [[ -n $lock_pid ]]; then
        kill -TERM "$lock_pid" 2>/dev/null || true
        wait "$lock_pid" 2>/dev/null || true
        lock_pid=
    fi
}

# shellcheck disable=SC2317 # called from the traps
cleanup() {
    stop_lock
    rm -rf -- "$workdir"
}
trap cleanup EXIT

# shellcheck disable=SC2317 # called from the traps
on_signal() {
    caught=$1
    if [[ -n $command_pid ]]; then
        kill -s "$1" "$command_pid" 2>/dev/null || true
    else
        exit $((128 + $2))
    fi
}
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP

# The lock's stdout goes to a file: it can never block on a full pipe, and its first line is the slave.
: >"$workdir/simlock.out"
"$simlock" "${simlock_args[@]}" >"$workdir/simlock.out" <&3 3<&- 4<&- &
lock_pid=$!

# Whether the lock has named its pseudo-terminal, in a whole first line, or has ended.
# shellcheck disable=SC2317 # called by wait_for
named_or_ended() {
    IFS= read -r slave <"$workdir/simlock.out" && return
    slave=
    gone "$lock_pid"
}
wait_for 5 named_or_ended || true
if [[ -z $slave ]] && gone "$lock_pid"; then
    wait "$lock_pid" && status=0 || status=$?
    lock_pid=
    fail "simlock exited with status $status before naming its pseudo-terminal"
fi
[[ -n $slave ]] || fail "simlock did not name its pseudo-terminal within 5 s"
[[ $slave =~ ^/dev/pts/[0-9]+$ && -c $slave ]] ||
    fail "simlock named '$slave', which is not a pseudo-terminal"


# A job started with & in a script ignores SIGINT and SIGQUIT, and bash cannot undo that for its
# children; env can, so the command can be interrupted like any other.
restore_signals=()
if env --default-signal=INT,QUIT true 2>/dev/null; then
    restore_signals=(env "--default-signal=INT,QUIT")
fi
"${restore_signals[@]}" unshare --mount --propagation private -- \
    bash "$(dirname "$0")/lock-namespace.sh" "$slave" "$cover_ports" "$@" <&4 3<&- 4<&- &
command_pid=$!
exec 3<&- 4<&-

status=0
while :; do
    caught=
    wait "$command_pid" && status=0 || status=$?
    # A trapped signal interrupts wait; wait again to get the command's own exit status.
    [[ -n $caught ]] || break
done
command_pid=

stop_lock
exit "$status"
