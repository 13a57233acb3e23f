#!/bin/busybox sh
# shellcheck shell=dash
# The QEMU guest's init (tests/vm/test.sh packs it into the initramfs as /init): sets up the guest, runs
# the cases and writes their results to the log's UART, then powers the guest off. /env, written by
# test.sh, sets PATH to the build's folders, the time factor, and the USB modules to load.
/bin/busybox --install -s /bin
# shellcheck source=/dev/null
. /env
# shellcheck source=tools/lib.sh
. /lib.sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /run
chmod 1777 /tmp # the initramfs is writable, and may hold the build tree under /tmp
mkdir -p /run/lock /var/cache/fontconfig /run/user && mkdir -m 700 /run/user/0
ln -s /run/lock /var/lock
# The UART behind a PCI address: the adapter's lock end at 00:10.0, this log at 00:11.0.
uart_at() {
    for t in /sys/class/tty/ttyS*; do
        case $(readlink -f "$t/device") in */0000:00:$1.0) echo "/dev/${t##*/}" ;; esac
    done
}
out=$(uart_at 11)
exec >"$out" 2>&1
stty -F "$out" raw -echo 115200
adapter_lock=$(uart_at 10)
# shellcheck disable=SC2154 # set by /env
for m in $modules; do insmod "/modules/$m.ko"; done
wait_for 10 test -c /dev/ttyUSB0
# The adapter's stable name, as udev (which the guest lacks) would make it, and the setting naming it.
usb=$(readlink -f /sys/class/tty/ttyUSB0/device/../..)
adapter=/dev/serial/by-id/usb-$(cat "$usb/manufacturer")_$(cat "$usb/product")_$(cat "$usb/serial")-if00-port0
adapter=$(echo "$adapter" | tr ' ' _)
mkdir -p /dev/serial/by-id /run/adapter-settings/kellnerschloss
ln -s ../../ttyUSB0 "$adapter"
echo "Port1=$adapter" >/run/adapter-settings/kellnerschloss/kellnerschloss.conf
echo "vm-info: kernel $(uname -r), port 1 $(readlink -f /sys/class/tty/ttyS0/device), adapter lock end $adapter_lock, USB $(ls /dev/ttyUSB* 2>/dev/null) as $adapter"

on_uart() { KELLNER_LOCK_DEVICE=/dev/ttyS1 "$@"; }
on_adapter() { KELLNER_LOCK_DEVICE=$adapter_lock KELLNER_PORT_ONE=$adapter XDG_CONFIG_DIRS=/run/adapter-settings "$@"; }
# The text the program's box showed last, without the full stop the box adds: what the port is back after.
last_box_text() { grep -o 'kellnerschloss.error: .*' /tmp/program.log | tail -n 1 | sed 's/^kellnerschloss.error: //; s/\.$//'; }
# Whether the program has read the half line.
half_line_read() { [ "$(read_bytes "$app")" -ge $((read_before + 4)) ]; }
# The real program on the adapter, its line pulled mid-line: it must go idle and stay alive; plugged in
# again, it must take the adapter again by itself and show the next key.
replugged_program() {
    stty -F "$KELLNER_LOCK_DEVICE" raw -echo clocal 9600
    QT_LOGGING_RULES=kellnerschloss.key.debug=true kellnerschloss 2>/tmp/program.log &
    app=$!
    held=no left=yes
    wait_for 60 holds "$app" /dev/ttyUSB0 && held=yes
    # Half a line, once the program has read as many bytes.
    read_before=$(read_bytes "$app")
    printf '0123' >"$KELLNER_LOCK_DEVICE"
    wait_for 10 half_line_read
    plug=$(readlink -f /sys/class/tty/ttyUSB0/device/../..)/authorized
    echo 0 >"$plug"
    # Measured once the box that comes up is drawn, which costs the emulated processor a while: no more
    # than a fifteenth of what a busy loop gets over the same 3 s.
    wait_for 10 grep -q 'kellnerschloss.error: Input/output error' /tmp/program.log
    wait_for 10 settled "$app"
    ticks=$(cpu_beside_busy_loop 3 "$app")
    loop=${ticks#* } ticks=${ticks% *}
    holds "$app" /dev/ttyUSB0 || left=no
    echo "vm-figure: the program unplugged: $ticks CPU ticks over 3 s to a busy loop's $loop; port 1 held before: $held, after: $left"
    read_uptime
    plugged=$uptime_cs
    echo 1 >"$plug"
    wait_for 10 test -c /dev/ttyUSB0
    read_uptime
    device=$uptime_cs
    wait_for 10 grep -q 'port 1 back after: ' /tmp/program.log
    read_uptime
    back=$uptime_cs
    echo "vm-figure: the program plugged in again: /dev/ttyUSB0 back after $(((device - plugged) * 10)) ms, the program's port after $(((back - plugged) * 10)) ms"
    printf 'FEDCBA9876543210\n' >"$KELLNER_LOCK_DEVICE"
    wait_for 10 grep -q 'Dallas FEDCBA9876543210OUT' /tmp/program.log
    # SIGTERM ends the program as Beenden does.
    kill "$app"
    wait "$app"
    status=$?
    cat /tmp/program.log
    [ "$held" = yes ] && [ "$left" = no ] && [ $((ticks * 15)) -le "$loop" ] && [ $status = 0 ] &&
        [ "$(grep -c 'kellnerschloss.error: Input/output error' /tmp/program.log)" = 1 ] &&
        grep -q 'port 1 lost: ' /tmp/program.log && grep -qF "port 1 back after: $(last_box_text)" /tmp/program.log &&
        grep -q 'Dallas FEDCBA9876543210OUT' /tmp/program.log
}

# One case: its name and the commands that run it. on_uart runs a command with the lock on the guest's
# second 8250; on_adapter with port 1 on the USB adapter and the lock on the UART joined to the
# adapter. A case passes when its commands exit 0.
cases() {
    $1 "8250: port settings read back (tcgetattr) and DTR, RTS on (TIOCMGET)" on_uart tst_apdcomport opensWithTheLineSettings
    $1 "8250: input from before the opening is not delivered" on_uart tst_apdcomport inputFromBeforeTheOpeningIsDiscarded
    $1 "8250: component events, every byte value, output buffer, closed and missing port" on_uart tst_apdcomport \
        theTrialOpenIsHeldUntilReleased eventSequences everyByteValuePassesBothWays outputBufferHoldsOneHundredBytes \
        closedPortOperations missingDevice deviceTheUserMayNotOpen
    $1 "8250: line mode in the window, lines split at every byte" on_uart tst_form showOpensPortOneInLineMode \
        linesShowInTheDallasPanel aLineSplitAtEveryByteIsShown modeSwitching choosingTheModeThatIsOnIsNoError \
        radixChoiceChangesNothingOnScreen beendenClosesThePortAndTheWindow missingDeviceShowsTheErrorBox
    $1 "8250: polled mode, requests every 100 ms, HEX and DEZ, split and corrupted answers" on_uart tst_polling \
        requestsAlternateEveryTick "keysOfBothKindsInHexAndDecimal:whole answers" \
        "keysOfBothKindsInHexAndDecimal:in three pieces" "keysOfBothKindsInHexAndDecimal:byte by byte" \
        corruptedAnswersAreNotShown radixTakesEffectWithTheNextAnswer aLateAnswerGoesToTheOtherPanel
    $1 "8250: two instances as root, the second shows ie_Open" held_twice
    $1 "8250: line latency and poll period (recorded)" on_uart pollperiod 100
    $1 "USB adapter: port settings, DTR and RTS, key lines and answers" adapter_basics
    $1 "USB adapter: line latency and poll period (recorded)" on_adapter pollperiod 100
    $1 "USB adapter: unplugged mid-line, one error, no busy loop" on_adapter tst_apdcomport deviceThatGoesAway
    $1 "USB adapter: unplugged mid-answer, one box each, Beenden" on_adapter tst_form deviceThatGoesAwayIsReportedOnce
    $1 "USB adapter: unplugged and plugged in again, line and polled mode, the key shown again" on_adapter tst_recovery \
        adapterPluggedInAgain
    $1 "USB adapter: the program itself unplugged, CPU time over 3 s, plugged in again, the key logged again" \
        on_adapter replugged_program
}
held_twice() { on_uart tst_apdcomport deviceHeldByAnotherProgram && on_uart tst_form deviceHeldByAnotherProgram; }
adapter_basics() {
    on_adapter tst_apdcomport opensWithTheLineSettings && on_adapter tst_form linesShowInTheDallasPanel &&
        on_adapter tst_polling "keysOfBothKindsInHexAndDecimal:whole answers" "keysOfBothKindsInHexAndDecimal:byte by byte"
}

# The host counts the cases planned, to tell those that did not run.
planned=0
plan() { planned=$((planned + 1)); }
cases plan
echo "vm-planned: $planned"
run_case() {
    local name=$1 started
    shift
    started=$(now_cs)
    echo "vm-begin: $name"
    if ("$@"); then verdict=PASS; else verdict=FAIL; fi
    echo "vm-case: $verdict $(seconds_since "$started") $name"
}
cases run_case
echo "vm-done: $(cut -d' ' -f1 /proc/uptime) s of guest time"
sync
poweroff -f
