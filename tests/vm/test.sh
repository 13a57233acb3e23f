#!/usr/bin/env bash
# Runs the key reader's tests against the kernel's real serial drivers: the 8250 UART and an FTDI USB
# serial adapter, in a QEMU guest booted from Debian's own kernel with an initramfs made here.
#
# In the guest port 1 is its real /dev/ttyS0; the lock plays on its second UART, /dev/ttyS1, and the
# host joins the two UARTs' character devices with socat. The USB adapter is joined the same way to a
# third UART of the guest (a PCI one), on which the lock plays for the adapter's cases; they set port 1
# to the adapter with a settings file, as a till would, and pull its plug and plug it in again through
# its "authorized" switch. The guest
# writes its log and results to a fourth UART, which QEMU writes to a file. Nothing here opens the
# host's own serial ports.
#
# Prints one line per case and a last line "N passed, M failed"; exits 1 if a case failed.
# Needs root (the guest's tests run as its root); builds the programs it runs in the release preset's
# tree: their CPU budgets are for optimised code.
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly program=${0##*/}
# shellcheck source=tools/lib.sh
source tools/lib.sh

fail() {
    echo "$program: $*" >&2
    exit 1
}
[[ $(id -u) == 0 ]] || fail "needs root"

# One case a line: its name, a bar, and the commands that run it in the guest. on_uart runs a command
# with the lock on the guest's second 8250; on_adapter with port 1 on the USB adapter and the lock on
# the UART joined to the adapter. A case passes when all its commands exit 0.
readonly cases='8250: port settings read back (tcgetattr) and DTR, RTS on (TIOCMGET)|on_uart tst_apdcomport opensWithTheLineSettings
8250: input from before the opening is not delivered|on_uart tst_apdcomport inputFromBeforeTheOpeningIsDiscarded
8250: component events, every byte value, output buffer, closed and missing port|on_uart tst_apdcomport theTrialOpenIsHeldUntilReleased eventSequences everyByteValuePassesBothWays outputBufferHoldsOneHundredBytes closedPortOperations missingDevice deviceTheUserMayNotOpen
8250: line mode in the window, lines split at every byte|on_uart tst_form showOpensPortOneInLineMode linesShowInTheDallasPanel aLineSplitAtEveryByteIsShown modeSwitching choosingTheModeThatIsOnIsNoError radixChoiceChangesNothingOnScreen beendenClosesThePortAndTheWindow missingDeviceShowsTheErrorBox
8250: polled mode, requests every 100 ms, HEX and DEZ, split and corrupted answers|on_uart tst_polling requestsAlternateEveryTick "keysOfBothKindsInHexAndDecimal:whole answers" "keysOfBothKindsInHexAndDecimal:in three pieces" "keysOfBothKindsInHexAndDecimal:byte by byte" corruptedAnswersAreNotShown radixTakesEffectWithTheNextAnswer aLateAnswerGoesToTheOtherPanel
8250: two instances as root, the second shows ie_Open|on_uart tst_apdcomport deviceHeldByAnotherProgram && on_uart tst_form deviceHeldByAnotherProgram
8250: line latency and poll period (recorded)|on_uart pollperiod 100
USB adapter: port settings, DTR and RTS, key lines and answers|on_adapter tst_apdcomport opensWithTheLineSettings && on_adapter tst_form linesShowInTheDallasPanel && on_adapter tst_polling "keysOfBothKindsInHexAndDecimal:whole answers" "keysOfBothKindsInHexAndDecimal:byte by byte"
USB adapter: line latency and poll period (recorded)|on_adapter pollperiod 100
USB adapter: unplugged mid-line, one error, no busy loop|on_adapter tst_apdcomport deviceThatGoesAway
USB adapter: unplugged mid-answer, one box each, Beenden|on_adapter tst_form deviceThatGoesAwayIsReportedOnce
USB adapter: unplugged and plugged in again, line and polled mode, the key shown again|on_adapter tst_recovery adapterPluggedInAgain
USB adapter: the program itself unplugged, CPU time over 3 s, plugged in again, the key logged again|on_adapter replugged_program'

started=$SECONDS
build=$(build_tree release kellnerschloss simlock portholder tst_apdcomport tst_form tst_polling tst_faults \
    tst_recovery pollperiod)
readonly build
built=$SECONDS

kernel=$(find /boot -maxdepth 1 -name 'vmlinuz-*-amd64' | sort -V | tail -n 1)
[[ -n $kernel ]] || fail "no kernel in /boot (package linux-image-amd64)"
version=${kernel#/boot/vmlinuz-}

work=$(mktemp -d "${TMPDIR:-/tmp}/vm-test.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The initramfs: busybox, the programs at the paths they were built at (the tests name the helper
# programs by those), their libraries, Qt's offscreen platform, the fonts, the USB modules.
tree=$work/root
mkdir -p "$tree"/{bin,dev,proc,sys,run,tmp,etc,var/cache,modules}
cp /bin/busybox "$tree/bin/busybox"
cp tools/lib.sh "$tree/lib.sh"
binaries=(
    "$build/app/kellnerschloss" "$build/simlock/simlock" "$build/tests/support/portholder"
    "$build/tests/serial/tst_apdcomport" "$build/tests/app/tst_form" "$build/tests/app/tst_polling"
    "$build/tests/app/tst_faults" "$build/tests/app/tst_recovery" "$build/bench/pollperiod"
)
plugin=$(find /usr/lib -path '*/qt6/plugins/platforms/libqoffscreen.so' | head -n 1)
[[ -n $plugin ]] || fail "Qt's offscreen platform plugin is missing"
for file in "${binaries[@]}" "$plugin"; do
    cp --parents "$file" "$tree"
    ldd "$file" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }'
done | sort -u | while read -r lib; do
    cp --parents -L "$lib" "$tree"
done
for dir in /etc/fonts /usr/share/fonts/truetype/liberation /usr/share/fonts/truetype/dejavu; do
    mkdir -p "$tree$(dirname "$dir")"
    cp -a "$dir" "$tree$(dirname "$dir")"
done
modules=()
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    cp "$(modinfo -k "$version" -n "$module")" "$tree/modules/$module.ko"
    modules+=("$module")
done
# cp --parents gives the folders it makes the modes of the checkout's (a /root of 0700): the user nobody
# must reach the programs.
find "$tree" -type d -exec chmod go+rx {} +
printf '%s\n' "$cases" >"$tree/cases"
dirs=$(printf '%s\n' "${binaries[@]}" | xargs -n 1 dirname | sort -u | paste -sd :)

cat >"$tree/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:$dirs QT_QPA_PLATFORM=offscreen HOME=/tmp XDG_RUNTIME_DIR=/run/user/0 LC_ALL=C.UTF-8
export TEST_TIME_SCALE=$(time_factor)
build=$build modules="${modules[*]}"
EOF
cat >>"$tree/init" <<'EOF'
. /lib.sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /run
chmod 1777 /tmp # the initramfs is writable, and may hold the build tree under /tmp
mkdir -p /run/lock /var/cache/fontconfig && mkdir -m 700 -p /run/user/0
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
    half_line_read() { [ "$(read_bytes "$app")" -ge $((read_before + 4)) ]; }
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

while IFS='|' read -r name commands; do
    start=$(cut -d' ' -f1 /proc/uptime)
    echo "vm-begin: $name"
    if (eval "$commands"); then verdict=PASS; else verdict=FAIL; fi
    echo "vm-case: $verdict $(awk -v a="$start" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1f", b - a }') $name"
done </cases
echo "vm-done: $(cut -d' ' -f1 /proc/uptime) s of guest time"
sync
poweroff -f
EOF
chmod +x "$tree/init"
(cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
packed=$SECONDS

for s in p1 lock adapter adapterlock; do
    echo "-chardev socket,id=$s,path=$work/$s.sock,server=on,wait=off"
done >"$work/chardevs"
log=$work/guest.log
# The guest ends by powering off; a guest that hangs is stopped within the stage's budget.
# shellcheck disable=SC2046 # one word per option
timeout "$(scaled 480)" qemu-system-x86_64 -machine q35 -accel tcg -smp 2 -m 1024 -nodefaults -display none -monitor none -no-reboot \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "quiet panic=-1 8250.nr_uarts=8 kellnerschloss.rig=guest" \
    $(cat "$work/chardevs") \
    -serial chardev:p1 -serial chardev:lock \
    -device qemu-xhci -device usb-serial,chardev=adapter \
    -device pci-serial,chardev=adapterlock,addr=0x10 \
    -chardev file,id=log,path="$log" -device pci-serial,chardev=log,addr=0x11 &
qemu=$!
pids+=("$qemu")
for s in p1 lock adapter adapterlock; do
    wait_for 10 test -S "$work/$s.sock" || fail "QEMU made no socket $s"
done
socat "UNIX-CONNECT:$work/p1.sock" "UNIX-CONNECT:$work/lock.sock" &
pids+=($!)
socat "UNIX-CONNECT:$work/adapter.sock" "UNIX-CONNECT:$work/adapterlock.sock" &
pids+=($!)

wait "$qemu" || true
ended=$SECONDS

passed=0 failed=0
while read -r _ verdict seconds name; do
    echo "$verdict  $name (${seconds} s)"
    if [[ $verdict == PASS ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done < <(grep -a '^vm-case: ' "$log" || true)
grep -a -e '^vm-info: ' -e '^vm-figure: ' -e '^line to panel' -e '^poll period' "$log" || true
cp "$log" "$build/vm-test.log"
echo "guest log: $build/vm-test.log"
if ((failed > 0)) || ! grep -qa '^vm-done: ' "$log"; then
    echo "--- guest log of the failed cases ---"
    awk '/^vm-begin: /{ buf = "" } { buf = buf $0 "\n" } /^vm-case: FAIL/{ printf "%s", buf }' "$log" | tail -n 200
fi
total=$(printf '%s\n' "$cases" | wc -l)
missing=$((total - passed - failed))
((missing == 0)) || echo "FAIL  $missing case(s) did not run: the guest stopped early"
failed=$((failed + missing))
echo "vm-test: build $((built - started)) s, initramfs $((packed - built)) s, guest $((ended - packed)) s, whole stage $((ended - started)) s"
echo "$passed passed, $failed failed"
((failed == 0))
