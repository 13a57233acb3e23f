#!/usr/bin/env bash
# The real executable on a virtual display with port 1 mapped onto the simulated lock.
#  1. It starts, shows its window, asks nothing of the lock in line mode, and "Beenden" ends it with 0.
#  2. The lock goes away and comes back (port 1 is the setting's link, pointed at one simulated lock
#     after the other): one error box, the process stays idle while the port is down, the box closes
#     by itself when the lock is back, the requests of polled mode reach the new lock, and "Beenden"
#     or the window's close box end it with 0.
#  3. A user who may not open the port gets the system's text in one box, tries again quietly, and
#     "Beenden" ends it with 0.
#  4. The log on stderr: the box's text and the port's events with a time stamp; the key numbers shown
#     only when QT_LOGGING_RULES turns them on.
#  5. A standard error stream that takes nothing holds up neither the window nor its end.
#  6. Polled mode on port 1: the lock's answers to both requests are shown, in decimal.
#  7. On a German till the system's texts are German, as its other programs speak.
set -euo pipefail
# shellcheck source=tests/app/lib.sh
source "$(dirname "$0")/lib.sh" "$@"

start() {
    : >"$work/requests.log"
    local command=("$app")
    # shellcheck disable=SC2016 # expanded by that shell
    [[ -z ${stderr_of_run:-} ]] || command=(bash -c 'exec "$0" 2>"$1"' "$app" "$stderr_of_run")
    QT_QPA_PLATFORM=xcb "$launcher" --simlock "$simlock" ${settings_of_run:+--settings "$settings_of_run"} \
        --log "$work/requests.log" "$@" -- ${as_user:+$as_user} "${command[@]}" \
        >"$work/app.out" 2>&1 &
    run_started
}

# What a window manager's close box does: ask the window to close with WM_DELETE_WINDOW. Now and then
# (about one run in five on a busy machine, with Qt 6.4 and 6.8) the first request after the lock came
# back goes unheeded: the program idle in its event loop, no modal window, the window mapped, an X
# event of another kind no help; a second request closed it each time. A user clicks again; so does
# this, and the line says so.
close_box() {
    close_request
    late_close=
    if ! wait_for 2 gone "$run"; then
        close_request
        late_close=" (at the second request)"
    fi
    ended_with_zero "the close box"
}
close_request() {
    /usr/bin/python3 - "$window" <<'PY'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
protocols, delete = d.intern_atom('WM_PROTOCOLS'), d.intern_atom('WM_DELETE_WINDOW')
w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
d.flush()
PY
}

beenden() {
    click_beenden "$window"
    ended_with_zero "Beenden"
}

one_box() {
    wait_for 10 a_box_up || fail "no error box"
    one_box_up || fail "more than one error box"
}

# A line of the program's log: time stamp (local time and its offset from UTC), level, category, text.
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}'
logged() { grep -qE "^$stamp $1\$" "$work/app.out"; }
# The key of the lock's lines, shown, in the log when QT_LOGGING_RULES turns it on.
key='debug kellnerschloss\.key: Dallas 0123456789ABCDEFOUT'
keys_shown() { (($(grep -cE "^$stamp $key\$" "$work/app.out") >= $1)); }
# The text the box showed last, without the full stop the box adds: what the port is back after.
last_box_text() {
    grep -oE "^$stamp warning kellnerschloss\\.error: .+" "$work/app.out" | tail -n 1 |
        sed -E 's/^.* kellnerschloss\.error: //; s/\.$//'
}

# 1. Ten lines of the lock shown take as long as ten ticks of polled mode, which would ask ten times.
QT_LOGGING_RULES=kellnerschloss.key.debug=true start --line 0123456789ABCDEF --interval 100 --repeat \
    --orvelo 00000A1B2CFF
wait_for 10 keys_shown 10 || fail "the key lines were not shown"
! gone "$run" || fail "the program ended by itself"
[[ ! -s $work/requests.log ]] || fail "requests sent in line mode: $(cat "$work/requests.log")"
beenden
echo "ok: started, listened in line mode, ended by Beenden with exit code 0"

# 2.
settings_of_run=$settings
for ending in beenden close_box; do
    plug_in --line 0123456789ABCDEF --interval 50 --repeat --orvelo 00000A1B2CFF
    start
    wait_for 5 holds "$pid" "$slave" || fail "the program did not open the setting's device $slave"
    [[ $ending == beenden ]] && { choose_mit_polling "$window" || fail "the menu Eigenschaften did not open"; }
    pull_out
    one_box
    # The first try to open the port again meets its link gone: a new cause, which is logged.
    wait_for 5 logged "warning kellnerschloss\\.port: port 1 refused: .+" || fail "no try to open the port again"
    one_box_up || fail "the try to open the port again raised a box"
    # The CPU time over two seconds, from the end of the box's drawing: no more than a tenth of what a
    # busy loop gets in the same stretch.
    wait_for 5 settled "$pid" || fail "still busy 5 s after the box came up"
    read -r ticks loop < <(cpu_beside_busy_loop 2 "$pid")
    ((ticks * 10 <= loop)) || fail "busy while the device was away: $ticks CPU ticks to a busy loop's $loop"
    one_box_up || fail "a retry raised a box"
    logged "info kellnerschloss\\.port: port 1 opened: $work/port1" || fail "the opening is not in the log"
    logged "warning kellnerschloss\\.port: port 1 lost: $work/port1: Input/output error" || fail "the loss is not in the log"
    logged 'warning kellnerschloss\.error: Input/output error\.' || fail "the box's text is not in the log"
    plug_in --line 0123456789ABCDEF --interval 50 --repeat --orvelo 00000A1B2CFF --log "$work/back.log"
    wait_for 5 holds "$pid" "$slave" || fail "the program did not open the lock that came back"
    wait_for 5 no_box || fail "the box did not close when the lock came back"
    back_after="info kellnerschloss.port: port 1 back after: $(last_box_text)"
    grep -qF "$back_after" "$work/app.out" || fail "the return is not in the log as \"$back_after\""
    went_on=
    if [[ $ending == beenden ]]; then
        wait_for 5 test -s "$work/back.log" || fail "polled mode sent no requests to the lock that came back"
        went_on=" and the requests went on"
    fi
    "$ending"
    pull_out
    echo "ok: the lost device gave one box, $ticks CPU ticks to a busy loop's $loop while away; back, the box" \
        "closed by itself$went_on; $ending ended with 0${late_close:-}"
done
settings_of_run=

# 3. The port's node belongs to root and the tty group; "nobody" is in neither.
as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
start --line OUT --interval 200 --repeat
as_user=
one_box # its text, the system's own, is checked by the component's tests
logged 'warning kellnerschloss\.port: port 1 refused: /dev/ttyS0: Permission denied' || fail "the refusal is not in the log"
logged 'warning kellnerschloss\.error: Permission denied\.' || fail "the box's text is not in the log"
# A try that is refused as the last one was leaves no trace: two more, a second apart, take their time.
stays 2 one_box_up || fail "a retry raised a box"
beenden
echo "ok: a user without access to the port got one box, tries raised no more, and Beenden ended with 0"

# 4. A key line ten times a second, logged only at debug level: first turned on, and the panels
# taken once the first key is drawn (by the time the second is shown), then by default until the panels
# show the key.
QT_LOGGING_RULES=kellnerschloss.key.debug=true start --line 0123456789ABCDEF --interval 100 --repeat
wait_for 10 keys_shown 2 || fail "the key shown is not in the log with kellnerschloss.key.debug=true"
shown=$(panels "$window")
beenden
panels_show() { [[ $(panels "$window") == "$shown" ]]; }
start --line 0123456789ABCDEF --interval 100 --repeat
wait_for 10 panels_show || fail "the key was not shown with the log's default rules"
beenden
! grep -q '0123456789ABCDEF' "$work/app.out" || fail "a key number is in the log by default"
! grep -q 'kellnerschloss\.key' "$work/app.out" || fail "the keys' category writes by default"
echo "ok: the log has the box texts and port events with a time stamp, the keys only when turned on"

# 5. The program's standard error on a pipe that is held open and never read, as a terminal stopped
# with Ctrl+S or a stuck journal would take it; every key is logged, 80 bytes a line a thousand times a
# second, so the pipe's 64 KiB are full within a second or two.
# Its reader is a process of its own, so that nothing the test starts inherits the pipe's other end.
mkfifo "$work/stalled"
sleep 3600 <>"$work/stalled" &
holder=$!
pending() {
    /usr/bin/python3 -c 'import array, fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
n = array.array("i", [0]); fcntl.ioctl(fd, termios.FIONREAD, n); print(n[0])' "$work/stalled"
}
# Full: no buffer of the pipe is free, so that a write that does not fit into the last one waits (how
# many bytes that leaves in it depends on the sizes of the writes).
full() {
    /usr/bin/python3 -c 'import os, select, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
writable = select.poll()
writable.register(fd, select.POLLOUT)
sys.exit(1 if writable.poll(0) else 0)' "$work/stalled"
}
stderr_of_run=$work/stalled
QT_LOGGING_RULES=kellnerschloss.key.debug=true start --line 0123456789ABCDEF --interval 1 --repeat
stderr_of_run=
wait_for 10 full || fail "the log did not fill the pipe: $(pending) bytes in it"
# A thousand key lines more (17 bytes each) read from the port and logged, which Qt's own writing
# would have waited on.
more=$(($(read_bytes "$pid") + 17000))
has_read() { (($(read_bytes "$pid") >= more)); }
wait_for 10 has_read || fail "the program stopped reading the port once its log's pipe was full"
began=$SECONDS
beenden
kill "$holder"
holder=
echo "ok: with its standard error stream stalled the window answered, and Beenden ended it with 0 in $((SECONDS - began)) s"

# 6. The keys shown are in the log when turned on; decimal is the radix at start.
QT_LOGGING_RULES=kellnerschloss.key.debug=true start --orvelo 00000A1B2CFF --dallas 000000000102
choose_mit_polling "$window" || fail "the menu Eigenschaften did not open"
wait_for 10 logged 'debug kellnerschloss\.key: Orvelo 169553151' || fail "the Orvelo answer was not shown"
wait_for 5 logged 'debug kellnerschloss\.key: Dallas 258' || fail "the Dallas answer was not shown"
[[ -s $work/requests.log ]] || fail "no request reached the lock"
beenden
echo "ok: polled mode showed the lock's answers to both requests, and Beenden ended it with 0"

# 7. The user of case 3 on a till with LANG=de_DE.UTF-8 (its locale made here, in a folder "nobody" may
# read).
chmod 755 "$work"
mkdir -p "$work/locale"
localedef -i de_DE -f UTF-8 "$work/locale/de_DE.UTF-8" >/dev/null 2>&1 || true
[[ -d $work/locale/de_DE.UTF-8 ]] || fail "no German locale made: tools/setup.sh installs locales and libc-l10n"
as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
LOCPATH=$work/locale LANG=de_DE.UTF-8 start --line OUT --interval 200 --repeat
as_user=
one_box
logged 'warning kellnerschloss\.port: port 1 refused: /dev/ttyS0: Keine Berechtigung' || fail "the refusal is not in German"
logged 'warning kellnerschloss\.error: Keine Berechtigung\.' || fail "the box's text is not in German"
beenden
echo "ok: on a German till the box said \"Keine Berechtigung.\", and Beenden ended it with 0"
