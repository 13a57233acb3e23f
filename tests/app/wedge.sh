#!/usr/bin/env bash
# The real executable as a keyboard wedge on the test's own virtual display: another program's text
# field (xterm running tee into a file) has the focus and receives each key the lock sends.
#  1. [Keyboard] Type=true, Prefix=K, Out=-\n: a key line is typed as K, the key and Enter, OUT as
#     "-" and Enter; with the reader's own window focused nothing is typed, and the log says so.
#  2. Type=false, Panels=Orvelo (line keys are Dallas keys): nothing is typed.
#  3. Panels=Foo and Type=maybe: a box that names the file and the key, nothing typed.
#  4. On a platform other than X11 (offscreen here) Type=true is refused in the log and in a box.
#  5. Under Wayland (weston's headless compositor) likewise, and nothing is typed.
# An --events client tells when the reader has handled a key, and so when it would have typed it.
set -euo pipefail
# shellcheck source=tests/app/lib.sh
source "$(dirname "$0")/lib.sh" "$@"
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
plug_in --stdin

# start SETTINGS...: the reader with the [Keyboard] lines given, and an --events client in $client.
start() {
    printf 'Port1=%s\n[Keyboard]\n' "$work/port1" >"$conf"
    printf '%s\n' "$@" >>"$conf"
    QT_QPA_PLATFORM=${platform:-xcb} "$launcher" --simlock "$simlock" --settings "$settings" -- "$app" \
        >"$work/app.out" 2>&1 &
    run=$!
    wait_for 10 grep -q 'kellnerschloss\.events: event stream offered' "$work/app.out" || fail "no event stream"
    [[ -n ${platform:-} ]] || window=$(first_window 10 --name "$main_title") || fail "no window"
    : >"$work/events.txt"
    "$app" --events >"$work/events.txt" 2>"$work/client.out" &
    client=$!
    wait_for 10 connected || fail "the client did not connect"
}
# An accepted connection of the reader's (weston's socket is in the same folder).
connected() { ss -xH state connected 2>/dev/null | grep -v " $XDG_RUNTIME_DIR/wayland-" | grep -q " $XDG_RUNTIME_DIR/"; }
# end: Beenden, or SIGTERM where there is no window to click.
end() {
    if [[ -n ${platform:-} ]]; then
        kill -TERM "$run"
        ended_with_zero SIGTERM
    else
        click_beenden "$window"
        ended_with_zero Beenden
    fi
    wait "$client" || true
    client=
}
events() { grep -c . "$work/events.txt" || true; }
# handled LINE: sends a line and waits for its event, once the reader has typed what it types for it.
handled() {
    local before
    before=$(events)
    send "$1"
    wait_for 5 more_events_than "$before" || fail "no event for $1"
}
more_events_than() { (($(events) > $1)); }

# The text field: tee writes every line typed into the terminal to a file.
: >"$work/typed.txt"
xterm -fa 'DejaVu Sans Mono' -fs 10 -e tee "$work/typed.txt" &
field=$!
field_window=$(first_window 10 --pid "$field") || fail "no xterm window"
focus_field() { xdotool windowfocus --sync "$field_window"; }
typed_is() { [[ $(cat "$work/typed.txt") == "$1" ]]; }

# 1.
start Type=true Prefix=K 'Out=-\n'
focus_field
handled 0123456789ABCDEF
wait_for 5 typed_is K0123456789ABCDEF || fail "the key was not typed as K, the key and Enter"
handled OUT
wait_for 5 typed_is $'K0123456789ABCDEF\n-' || fail "OUT was not typed as - and Enter"
xdotool windowfocus --sync "$window"
handled 0123456789ABCDEF
wait_for 5 grep -q "kellnerschloss\.keyboard: a key is not typed while the reader's own window has the focus" \
    "$work/app.out" || fail "no word in the log of a key not typed into the reader's own window"
focus_field
stays 1 typed_is $'K0123456789ABCDEF\n-' || fail "something was typed while the reader had the focus"
end
echo "ok: Type=true typed the key with its prefix and Enter, and OUT as its Out=, into another program; nothing" \
    "while the reader's own window had the focus"

# 2. and 3.
for keyboard in Type=false 'Type=true Panels=Orvelo' 'Type=true Panels=Foo' Type=maybe; do
    # shellcheck disable=SC2086 # one setting a word
    start $keyboard
    focus_field
    handled 0123456789ABCDEF
    handled OUT
    case $keyboard in
    *Foo)
        wait_for 5 grep -qF "kellnerschloss.error: Settings file $conf: [Keyboard] Panels=Foo names a panel other" \
            "$work/app.out" || fail "$keyboard: no box that names file and key"
        ;;
    *maybe)
        wait_for 5 grep -qF "kellnerschloss.error: Settings file $conf: [Keyboard] Type=maybe is neither" \
            "$work/app.out" || fail "$keyboard: no box that names file and key"
        ;;
    esac
    stays 1 typed_is $'K0123456789ABCDEF\n-' || fail "$keyboard: something was typed"
    end
done
echo "ok: Type=false, Panels=Orvelo (for a Dallas key), Panels=Foo and Type=maybe typed nothing; the last two got" \
    "a box naming file and key"

# 4.
platform=offscreen
start Type=true
refused='\[Keyboard\] Type=true: keys are typed on X11 only, not on the platform offscreen'
wait_for 5 grep -qE "kellnerschloss\.error: $refused" "$work/app.out" || fail "no box for the refusal"
(($(grep -cE "kellnerschloss\.keyboard: $refused" "$work/app.out") == 1)) || fail "the refusal was not logged once"
end
echo "ok: off X11 Type=true was refused once in the log and in a box"

# 5. Under Wayland (weston, headless): Type=true is refused once in the log and in a box.
weston --backend=headless-backend.so --socket=wayland-kellnerschloss --idle-time=0 >"$work/weston.out" 2>&1 &
wait_for 10 test -S "$XDG_RUNTIME_DIR/wayland-kellnerschloss" || fail "weston did not start"
platform=wayland
WAYLAND_DISPLAY=wayland-kellnerschloss start Type=true
refused="\\[Keyboard\\] Type=true: under Wayland no program may type into another's window, so no keys are typed"
wait_for 5 grep -qE "kellnerschloss\\.error: $refused" "$work/app.out" || fail "no box for the refusal under Wayland"
(($(grep -cE "kellnerschloss\\.keyboard: $refused" "$work/app.out") == 1)) ||
    fail "the refusal under Wayland was not logged once"
handled 0123456789ABCDEF
stays 1 typed_is $'K0123456789ABCDEF\n-' || fail "something was typed under Wayland"
end
echo "ok: under Wayland Type=true was refused once in the log and in a box, and nothing was typed"
