#!/usr/bin/env bash
# peer.sh PROGRAM STAMP: starts one of the serial programs the benchmarks compare the key reader with,
# as its user would start it on a lock: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
# PROGRAM is cutecom, tio or picocom; tio and picocom run in an xterm of their own.
#
# Only ever run by tests/support/run-with-lock.sh --cover-ports, which covers every serial port with /dev/null
# and names the lock's pseudo-terminal in $SIMLOCK_TTY; this is checked again here. Writes "PID TIME"
# (the process and $EPOCHREALTIME) to STAMP as the last thing before the exec.
set -euo pipefail
program=$1 stamp=$2
# shellcheck source=tools/lib.sh
source "$(dirname "$0")/../tools/lib.sh"

# Unix 98 pseudo-terminal slaves have the majors 136 to 143 (0x88 to 0x8f).
[[ ${SIMLOCK_TTY:-} =~ ^/dev/pts/[0-9]+$ && $(stat -L -c %t -- "$SIMLOCK_TTY") == 8[89a-f] ]] ||
    fail "SIMLOCK_TTY '${SIMLOCK_TTY:-}' is not a pseudo-terminal; run under tests/support/run-with-lock.sh --cover-ports"
shopt -s nullglob
for node in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
    [[ $(stat -L -c %t:%T -- "$node") == 1:3 ]] || fail "$node is not covered"
done

case $program in
cutecom)
    # CuteCom takes its port from its settings (a session) and opens it when Open is clicked; the
    # settings folder is a fresh one (run-with-lock.sh --settings).
    mkdir -p "$XDG_CONFIG_HOME/CuteCom"
    cat >"$XDG_CONFIG_HOME/CuteCom/CuteCom5.conf" <<EOF
[sessions]
1\\name=Default
1\\Device=$SIMLOCK_TTY
1\\BaudRate=9600
1\\DataBits=8
1\\Parity=0
1\\StopBits=1
1\\FlowControl=0
1\\OpenMode=3
1\\autoReconnect=false
1\\showCtrlCharacters=false
1\\showTimestamp=false
size=1
EOF
    command=(cutecom)
    ;;
# The lock ends its lines with a line feed alone: both are told to begin a new line there.
tio) command=(xterm -T tio -e tio --baudrate 9600 --databits 8 --parity none --stopbits 1 --flow none
    --map INLCRNL "$SIMLOCK_TTY") ;;
picocom) command=(xterm -T picocom -e picocom --baud 9600 --databits 8 --parity n --stopbits 1 --flow n
    --imap lfcrlf "$SIMLOCK_TTY") ;;
*) fail "unknown program $program" ;;
esac
printf '%s %s\n' "$$" "$EPOCHREALTIME" >"$stamp"
exec "${command[@]}"
