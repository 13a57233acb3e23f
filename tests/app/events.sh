#!/usr/bin/env bash
# The event stream of the real executable on a virtual display, read with kellnerschloss --events as a
# till program would. Every reader runs in one private mount namespace (port 1 mapped onto a simulated
# lock by run-with-lock.sh), so that a second one meets the first's hold on the port.
#  1. Without a reader, --events says so on stderr and ends with 1.
#  2. Two clients get a key line, OUT, polled answers in decimal and in hexadecimal, the port's loss
#     and its return, in order, each line a JSON object with the local time and its offset; the socket
#     is the user's alone (mode 0600 under umask 000), another user is refused; Beenden ends both
#     clients with 0.
#  3. A client that never reads is dropped once its queue is full, and logged so once; the window and
#     a reading client go on.
#  4. Clients that send bytes, flood, or connect a thousand times get nothing but events; the reader's
#     descriptors stay bounded and it goes on.
#  5. A second reader, refused the port, takes port and stream over when the first ends; a reader
#     killed leaves its socket, which the next one takes over.
#  6. [Events] Stream=false offers nothing; a value that is neither true nor false gets a box that names
#     the file and the key, and no stream.
set -euo pipefail
# shellcheck source=tests/app/lib.sh
source "$(dirname "$0")/lib.sh" "$@"
# Readable by "nobody" for case 2, which must meet the socket's own mode, not a folder's.
chmod 755 "$work"
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run TZ=Europe/Berlin
sock=$XDG_RUNTIME_DIR/kellnerschloss.events

# Port 1's link is pointed at one simulated lock after the other, each sending the lines given to send
# and answering polls.
lock=(--stdin --orvelo 00000A1B2CFF --dallas 000000000102)
mkdir "$work/none"

# The namespace: a process that waits behind the launcher, its child once the mounts are made; every
# reader joins them. Named in full: the launcher's own waits are children named sleep too, for 50 ms.
"$launcher" --simlock "$simlock" --settings "$settings" -- sleep 3600 >"$work/namespace.out" 2>&1 &
waiter=$(wait_for 10 pgrep -P "$!" -xf 'sleep 3600') || fail "no namespace"
in_namespace=(nsenter --mount --target "$waiter" --)

# reader OUTFILE: a reader in the namespace, under umask 000; its window in $window, its process in $pid.
reader() {
    (umask 000 && exec env QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$settings" XDG_CONFIG_DIRS="$work/none" \
        "${in_namespace[@]}" "$app") >"$work/$1" 2>&1 &
    started=$!
    window=$(wait_for 10 reader_window "$started") || fail "no window of the reader"
    pid=$started
}
# The main window of the process, once it has one.
reader_window() {
    local w
    for w in $(xdotool search --name "$main_title" 2>/dev/null); do
        [[ $(xdotool getwindowpid "$w" 2>/dev/null) == "$1" ]] && { echo "$w"; return 0; }
    done
    return 1
}
# beenden WINDOW PID [CLIENT...]: "Beenden" in the reader's window ends the reader PID with 0, and with
# it each --events client given, with 0 too.
beenden() {
    local client
    click_beenden "$1"
    run=$2
    shift 2
    ended_with_zero Beenden
    for client; do
        wait_for 5 gone "$client" || fail "a client did not end with the reader"
        wait "$client" || fail "a client ended with $? when the reader ended"
    done
}
offered() { grep -q "kellnerschloss.events: event stream offered at $sock" "$work/$1"; }
# The connections the readers have accepted (Qt makes the socket in a folder of its own there, and moves it).
connections() { ss -xH state connected 2>/dev/null | grep -c " $XDG_RUNTIME_DIR/" || true; }
has_connections() { (($(connections) == $1)); }
lines_in() { (($(grep -c . "$1" 2>/dev/null || true) >= $2)); }

# check_events FILE GROUP...: each line of FILE is a JSON object whose members are "time" (local time,
# milliseconds, the offset in digits, never earlier than the line before), "event", and then those of
# the groups given, in their order; the lines come group by group, in any order within a group. Each
# GROUP is a JSON list of objects.
check_events() {
    /usr/bin/python3 - "$@" <<'PY'
import json, re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
groups = [json.loads(g) for g in sys.argv[2:]]
stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+01:00$")
events, last = [], ""
for line in lines:
    event = json.loads(line)
    keys = list(event)
    if keys[:2] != ["time", "event"] or not stamp.match(event["time"]) or event["time"] < last:
        sys.exit(f"bad line: {line}")
    last = event.pop("time")
    events.append(list(event.items()))
at = 0
for group in groups:
    got = events[at:at + len(group)]
    want = [list(e.items()) for e in group]
    if sorted(map(str, got)) != sorted(map(str, want)):
        sys.exit(f"after {at} lines: {got} where {want} was due")
    at += len(group)
if at != len(events):
    sys.exit(f"{len(events) - at} lines more than due: {events[at:]}")
PY
}

# 1.
status=0
"$app" --events >"$work/none.out" 2>"$work/none.err" || status=$?
((status == 1)) || fail "--events without a reader ended with $status"
grep -q "kellnerschloss: no key reader runs for this user ($sock: not there)" "$work/none.err" ||
    fail "--events without a reader said: $(cat "$work/none.err")"
[[ ! -s $work/none.out ]] || fail "--events without a reader printed something"
echo "ok: without a reader --events said so and ended with 1"

# 2.
plug_in "${lock[@]}"
reader first.out
wait_for 10 offered first.out || fail "the reader offered no event stream"
[[ $(stat -c '%a %u %F' "$sock") == "600 0 socket" ]] || fail "the socket is $(stat -c '%a %u %F' "$sock")"
"$app" --events >"$work/client1.txt" 2>"$work/client1.err" &
client1=$!
"$app" --events >"$work/client2.txt" 2>"$work/client2.err" &
client2=$!
wait_for 10 has_connections 2 || fail "$(connections) clients connected, not 2"
# Another user, the folder opened to it for the while: the socket's mode refuses. (Its own --events
# looks in its own runtime folder: Qt takes no folder of another user's for that.)
chmod 711 "$XDG_RUNTIME_DIR"
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except PermissionError:
    sys.exit(3)
print(s.recv(100))' "$sock" >"$work/nobody.out" 2>&1 || status=$?
chmod 700 "$XDG_RUNTIME_DIR"
((status == 3)) || fail "another user was not refused: $(cat "$work/nobody.out")"
send 0123456789ABCDEF
wait_for 5 lines_in "$work/client1.txt" 1 || fail "no key line reached the client"
send OUT
wait_for 5 lines_in "$work/client1.txt" 2 || fail "no OUT reached the client"
choose_mit_polling "$window" || fail "the menu Eigenschaften did not open"
wait_for 5 lines_in "$work/client1.txt" 4 || fail "no polled answers reached the client"
choose_menu_item "$window" 1 || fail "HEX could not be chosen"
wait_for 5 lines_in "$work/client1.txt" 6 || fail "no polled answers in hexadecimal reached the client"
pull_out
wait_for 5 lines_in "$work/client1.txt" 7 || fail "the loss did not reach the client"
plug_in "${lock[@]}"
wait_for 10 lines_in "$work/client1.txt" 10 || fail "the return and the answers after it did not reach the client"
beenden "$window" "$pid" "$client1" "$client2"
client1=
client2=
pull_out
cmp -s "$work/client1.txt" "$work/client2.txt" || fail "the clients got different streams"
line='{"event":"key","panel":"dallas","mode":"line","key":"0123456789ABCDEF","shown":"0123456789ABCDEFOUT"}'
out='{"event":"out","panel":"dallas","mode":"line","shown":"OUT"}'
orvelo='"event":"key","panel":"orvelo","mode":"polled"'
dallas='"event":"key","panel":"dallas","mode":"polled"'
dec="[{$orvelo,\"key\":\"169553151\",\"radix\":\"dec\",\"shown\":\"169553151\"},
      {$dallas,\"key\":\"258\",\"radix\":\"dec\",\"shown\":\"258\"}]"
hex="[{$orvelo,\"key\":\"00000A1B2CFF\",\"radix\":\"hex\",\"shown\":\"00 00 0A 1B 2C FF\"},
      {$dallas,\"key\":\"000000000102\",\"radix\":\"hex\",\"shown\":\"00 00 00 00 01 02\"}]"
why=$(check_events "$work/client1.txt" "[$line]" "[$out]" "$dec" "$hex" \
    '[{"event":"lost","cause":"Input/output error."}]' '[{"event":"back"}]' "$hex" 2>&1) || fail "$why"
echo "ok: two clients got a key line, OUT, polled answers in both radixes, the loss and the return in order" \
    "with local times; the socket is 0600, another user was refused; Beenden ended both clients with 0"

# 3. Keys and OUT a thousand times a second, an event each (some 140 bytes): a client that never
# reads fills its socket's buffers and then its queue within seconds.
plug_in "${lock[@]}" --line 0123456789ABCDEF --line OUT --interval 1 --repeat
reader busy.out
wait_for 10 offered busy.out || fail "the reader offered no event stream"
"$app" --events >"$work/reading.txt" 2>"$work/reading.err" &
client1=$!
/usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
time.sleep(3600)' "$sock" &
staller=$!
dropped='warning kellnerschloss\.events: event stream: a client that did not read [0-9]+ bytes of events was dropped'
drops() { grep -cE "$dropped" "$work/busy.out" || true; }
# Both connected; on a busy machine the one that does not read may be dropped before this looks.
both_or_dropped() { has_connections 2 || (($(drops) > 0)); }
wait_for 10 both_or_dropped || fail "$(connections) clients connected, not 2"
wait_for 30 grep -qE "$dropped" "$work/busy.out" || fail "the client that does not read was not dropped"
read_so_far=$(grep -c . "$work/reading.txt")
wait_for 10 lines_in "$work/reading.txt" $((read_so_far + 1000)) || fail "the reading client got no more events"
(($(drops) == 1)) || fail "$(drops) drops logged for one client"
kill "$staller"
staller=
echo "ok: a client that never read was dropped, logged once; the reading client went on"

# 4. On the same reader, a client that sends 16 MiB while it reads, a thousand connections one after
# the other, and two hundred held at once.
fds() { find "/proc/$pid/fd" -mindepth 1 | wc -l; }
rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"; }
fds_before=$(fds) rss_before=$(rss)
/usr/bin/python3 - "$sock" "$pid" "$fds_before" "$(grep -c . "$work/reading.txt")" >"$work/rude.txt" 2>&1 <<'PY' ||
import json, os, socket, sys, threading
path, pid, before, held_clients = sys.argv[1], sys.argv[2], int(sys.argv[3]), 32
fds = lambda: len(os.listdir(f"/proc/{pid}/fd"))
flood = socket.socket(socket.AF_UNIX)
flood.connect(path)
got = bytearray()
def read():
    try:
        while chunk := flood.recv(65536):
            got.extend(chunk)
    except OSError:
        pass  # dropped for reading too slowly: still nothing unpromised
reader = threading.Thread(target=read)
reader.start()
flood.sendall(b"\x00{\"event\":\"key\"}\n\xff" * (1 << 20))
for _ in range(1000):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.close()
held = []
for _ in range(200):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    held.append(s)
# The reader has seen them all once a connection made now is refused or accepted in turn: wait on the
# last one's fate by reading it.
while_held = fds()
turned_away = 0
for s in held:
    s.settimeout(0.2)
    try:
        turned_away += s.recv(1) == b""
    except (TimeoutError, socket.timeout):
        pass
for s in held:
    s.close()
flood.shutdown(socket.SHUT_WR)
flood.close()
reader.join(0)
for line in bytes(got).splitlines():
    event = json.loads(line)
    if list(event)[:2] != ["time", "event"] or event["event"] not in ("key", "out"):
        sys.exit(f"the flooding client got {line!r}")
print(f"descriptors {before} before, {while_held} with 200 held, {turned_away} of them turned away;"
      f" the flooding client got {len(got.splitlines())} event lines")
if while_held > before + held_clients + 4:
    sys.exit(f"{while_held} descriptors with 200 clients held, {before} before")
PY
    fail "rude clients: $(cat "$work/rude.txt")"
wait_for 10 lines_in "$work/reading.txt" $((read_so_far + 2000)) || fail "the reading client got no more events"
fds_after() { (($(fds) <= fds_before)); }
wait_for 10 fds_after || fail "$(fds) descriptors after the rude clients, $fds_before before"
turned='warning kellnerschloss\.events: event stream: more than 32 clients at a time, the next are turned away'
(($(grep -cE "$turned" "$work/busy.out") == 1)) || fail "the clients turned away were not logged once"
rss_after=$(rss)
beenden "$window" "$pid" "$client1"
client1=
pull_out
echo "ok: rude clients got nothing but events: $(cat "$work/rude.txt"); resident memory ${rss_before} KiB" \
    "before, $rss_after KiB after; the reading client went on, Beenden ended it with 0"

# 5. Two readers on one port: the second is refused it and offers nothing, until the first ends.
plug_in "${lock[@]}"
reader a.out
first_pid=$pid first_window=$window
wait_for 10 offered a.out || fail "the first reader offered no event stream"
reader b.out
second=$pid
# Beside the first, whose button the test clicks.
xdotool windowmove "$window" 600 0
wait_for 10 grep -q 'kellnerschloss\.error: ie_Open - device already open\.' "$work/b.out" ||
    fail "the second reader was not refused the port"
"$app" --events >"$work/of-first.txt" 2>"$work/of-first.err" &
client1=$!
wait_for 10 has_connections 1 || fail "$(connections) clients connected, not 1"
send 0123456789ABCDEF
wait_for 5 lines_in "$work/of-first.txt" 1 || fail "the first reader's client got no key"
! offered b.out || fail "the second reader offered an event stream while the first held the port"
beenden "$first_window" "$first_pid" "$client1"
client1=
wait_for 10 offered b.out || fail "the second reader did not take the event stream over"
"$app" --events >"$work/of-second.txt" 2>"$work/of-second.err" &
client2=$!
wait_for 10 has_connections 1 || fail "$(connections) clients connected to the second reader, not 1"
send OUT
wait_for 5 lines_in "$work/of-second.txt" 1 || fail "the second reader's client got no event"
why=$(check_events "$work/of-second.txt" "[$out]" 2>&1) || fail "$why"
# Killed, it leaves its socket behind: nobody listens there.
kill -KILL "$second"
wait_for 5 gone "$client2" || fail "the second reader's client did not end with it"
client2=
second=
[[ -S $sock ]] || fail "the killed reader left no socket"
status=0
"$app" --events >/dev/null 2>"$work/stale.err" || status=$?
((status == 1)) || fail "--events at a stale socket ended with $status"
grep -q "($sock: nobody listens: left by a reader that did not end normally)" "$work/stale.err" ||
    fail "--events at a stale socket said: $(cat "$work/stale.err")"
reader c.out
wait_for 10 offered c.out || fail "the next reader did not take the stale socket over"
"$app" --events >"$work/of-third.txt" 2>"$work/of-third.err" &
client1=$!
wait_for 10 has_connections 1 || fail "$(connections) clients connected to the next reader, not 1"
send 0123456789ABCDEF
wait_for 5 lines_in "$work/of-third.txt" 1 || fail "the next reader's client got no key"
why=$(check_events "$work/of-third.txt" "[$line]" 2>&1) || fail "$why"
beenden "$window" "$pid" "$client1"
client1=
[[ ! -e $sock ]] || fail "the reader that ended left its socket"
pull_out
echo "ok: the second reader took port and stream over when the first ended; a killed one's socket was" \
    "taken over by the next; the one that ended removed it"

# 6.
plug_in "${lock[@]}"
for setting in false maybe; do
    printf 'Port1=%s\n[Events]\nStream=%s\n' "$work/port1" "$setting" >"$conf"
    reader off.out
    wait_for 10 grep -q 'kellnerschloss\.port: port 1 opened' "$work/off.out" || fail "Stream=$setting: no port"
    if [[ $setting == maybe ]]; then
        wait_for 10 grep -qF "warning kellnerschloss.error: Settings file $conf: [Events] Stream=maybe is neither" \
            "$work/off.out" || fail "Stream=maybe: no box that names file and key"
        one_box_up || fail "Stream=maybe: not one box"
    fi
    [[ ! -e $sock ]] || fail "Stream=$setting: a socket"
    ! "$app" --events 2>/dev/null || fail "Stream=$setting: --events succeeded"
    beenden "$window" "$pid"
done
pull_out
echo "ok: Stream=false offered no stream; Stream=maybe got a box naming file and key, and no stream"
