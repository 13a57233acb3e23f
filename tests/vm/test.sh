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
# The cases are in the guest's init, tests/vm/guest.sh. Prints one line per case and a last line
# "N passed, M failed"; exits 1 if a case failed. Needs root (the guest's tests run as its root);
# builds the programs it runs in the release preset's tree: their CPU budgets are for optimised code.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tools/lib.sh
source tools/lib.sh

[[ $(id -u) == 0 ]] || fail "needs root"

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
    stop "${pids[@]}"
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
dirs=$(printf '%s\n' "${binaries[@]}" | xargs -n 1 dirname | sort -u | paste -sd :)

# What the guest's init takes from here.
{
    printf 'export PATH=/bin:%s QT_QPA_PLATFORM=offscreen HOME=/tmp XDG_RUNTIME_DIR=/run/user/0 LC_ALL=C.UTF-8\n' "$dirs"
    printf 'export TEST_TIME_SCALE=%s\n' "$(time_factor)"
    printf 'modules="%s"\n' "${modules[*]}"
} >"$tree/env"
install -m 755 tests/vm/guest.sh "$tree/init"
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
total=$(sed -n 's/^vm-planned: //p' "$log")
if [[ -z $total ]]; then
    echo "FAIL  the guest stopped before its cases"
    failed=$((failed + 1))
else
    missing=$((total - passed - failed))
    ((missing == 0)) || echo "FAIL  $missing case(s) did not run: the guest stopped early"
    failed=$((failed + missing))
fi
echo "vm-test: build $((built - started)) s, initramfs $((packed - built)) s, guest $((ended - packed)) s, whole stage $((ended - started)) s"
echo "$passed passed, $failed failed"
((failed == 0))
