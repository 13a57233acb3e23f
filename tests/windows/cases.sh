#!/usr/bin/env bash
# The Windows build's cases under Wine 10, run by tests/windows/test.sh inside the Debian 13 root
# (tests/support/in-root.sh), whose /dev holds no serial port that Wine could make a COM port of. One virtual
# display, one wineserver and one fresh Wine prefix serve every case. COM1 is a link in the prefix's
# dosdevices/ to a simulated lock's pseudo-terminal, which the preload library gives modem lines.
# Prints "ok CASE (figures)" or "FAIL CASE: why", one line per case; the run's files stay in WORK.
# Usage: cases.sh DEPLOY_DIR INSTALLER TESTS_DIR BUILD WORK: kellnerschloss.exe in
# DEPLOY_DIR, the setup program INSTALLER, portholder.exe in TESTS_DIR, and the dev build BUILD
# (simlock, libptymodem.so). The picture of the window in line mode is left in WORK/screenshot-line.png.
set -euo pipefail
deploy=$1 installer=$2 tests=$3 bin=$4 work=$5
program_dir=$deploy

# shellcheck source=tests/support/xvfb.sh
source "$(dirname "$0")/../support/xvfb.sh"
# shellcheck source=tests/windows/wine-lib.sh
source "$(dirname "$0")/wine-lib.sh"

wine_prefix "$work" "$bin/tests/windows/libptymodem.so"
# Wine passes the program only the variables it finds with a WINE prefix, which it takes off.
wine_env+=(WINEQT_LOGGING_RULES=kellnerschloss.key.debug=true WINEQT_FORCE_STDERR_LOGGING=1)
# The locale the program runs in; a case sets another.
program_lang=$LANG
# Every Windows program's standard output and error, appended run after run.
program_output=$work/program.out
# The program's log file, read from where the last run began (%LOCALAPPDATA% of Wine's user root). The
# same lines go to its standard error, into program_output, as WINEQT_FORCE_STDERR_LOGGING asks.
log=$WINEPREFIX/drive_c/users/root/AppData/Local/kellnerschloss/kellnerschloss.log
com1='\\\\\.\\COM1'
key_line=0123456789ABCDEF
orvelo=00000A1B2CFF dallas=FF0011223300

# The log since the last start of the program: Windows ends its lines with CR LF.
log_since_start() { tail -c +$((log_start + 1)) "$log" 2>/dev/null | tr -d '\r'; }
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}'
# logged LEVEL CATEGORY TEXT: a line of the log since the start, TEXT an extended regular expression.
logged() { log_since_start | grep -qE "^$stamp $1 kellnerschloss\\.$2: $3\$"; }
logged_count() { log_since_start | grep -cE "^$stamp $1 kellnerschloss\\.$2: $3\$" || true; }

# lock_up NAME [SIMLOCK OPTIONS]: a simulated lock that sends the lines given to send_line and
# answers polls with the two keys; COM1 is pointed at it (by a rename, so Wine never sees it missing).
lock_up() {
    local name=$1
    shift
    requests=$work/$name.requests
    mkfifo "$work/$name.in"
    "$bin/simlock/simlock" --stdin --orvelo "$orvelo" --dallas "$dallas" --log "$requests" "$@" \
        <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
    lock_pid=$!
    exec {lock_input}>"$work/$name.in"
    wait_for 5 test -s "$work/$name.out" || return 1
    slave=$(head -n 1 "$work/$name.out")
    [[ $slave =~ ^/dev/pts/[0-9]+$ && -c $slave ]] || return 1
    com_link com1 "$slave"
}
send_line() { printf '%s\n' "$1" >&"$lock_input"; }
# The lock's end goes away: its pseudo-terminal's master closes. COM1 goes first: the number of a
# pseudo-terminal that is gone is free for the next one opened anywhere on the machine.
lock_down() {
    [[ -n ${lock_pid:-} ]] || return 0
    com_unlink com1 com5
    exec {lock_input}>&-
    kill "$lock_pid"
    wait "$lock_pid" || true
    lock_pid=
}

# Starts the program and waits for its window; sets program_pid and window.
program_start() {
    check_dosdevices
    # One that a failed case left running would hold COM1.
    if [[ -n ${program_pid:-} ]]; then
        kill "$program_pid" 2>/dev/null || true
        wait "$program_pid" || true
    fi
    log_start=$(stat -c %s -- "$log" 2>/dev/null || echo 0)
    (cd "$program_dir" && exec "${wine_env[@]}" LANG="$program_lang" wine kellnerschloss.exe) >>"$program_output" 2>&1 &
    program_pid=$!
    started=$(now_cs)
    window=
    wait_for "${1:-20}" program_window || return 1
    window_after=$(seconds_since "$started")
}
program_window() {
    local id
    for id in $(xdotool search --name "$main_title" 2>/dev/null); do
        [[ $(xdotool getwindowpid "$id" 2>/dev/null) == "$program_pid" ]] && window=$id && return 0
    done
    return 1
}

# Clicks "Beenden" and waits for the end. Sets exit_code.
beenden() {
    click_beenden "$window"
    exit_code=
    if ! wait_for 10 gone "$program_pid"; then
        kill "$program_pid"
        wait "$program_pid" || true
        return 1
    fi
    exit_code=0
    wait "$program_pid" || exit_code=$?
    program_pid=
    ((exit_code == 0))
}
beenden_why() { beenden || why="${why:+$why; }Beenden: ${exit_code:+exit code $exit_code}${exit_code:-still running after 10 s}"; }


# key_through PORT NAME: the program opens PORT (NAME in a failure) within 10 s, and shows the key line
# that the lock sends then within 5 s; sets why if not.
key_through() {
    wait_for 10 logged info port "port 1 opened: $1" ||
        { why="$2 not opened within 10 s: $(log_since_start | grep -E 'kellnerschloss\.(port|error)' | head -n 2)"; return 1; }
    send_line "$key_line"
    wait_for 5 logged debug key "Dallas ${key_line}OUT" || { why="the key line was not shown within 5 s"; return 1; }
}

requests_since() { (($(lines_of "$requests") >= $1 + $2)); }

# Received bytes of the lock since line FIRST of its log: requests alternate '9' (39) and '1' (31),
# and the median gap is within 10 ms of 100 ms. Sets figures.
requests_alternate() {
    local wrong count median low high
    wrong=$(tail -n +"$1" "$requests" | awk '
        NR > 1 && ($2 == previous || ($2 != "39" && $2 != "31")) { print NR ": " $2; exit }
        { previous = $2 }')
    [[ -z $wrong ]] || { why="request $wrong is not the other of '9' (39) and '1' (31)"; return 1; }
    # The gaps between requests in milliseconds, sorted.
    mapfile -t gaps < <(tail -n +"$1" "$requests" |
        awk 'NR > 1 { printf "%.1f\n", ($1 - previous) / 1e6 } { previous = $1 }' | sort -n)
    count=$((${#gaps[@]} + 1))
    median=${gaps[${#gaps[@]} / 2]} low=${gaps[0]} high=${gaps[-1]}
    figures="$count requests '9'/'1' by turns, gap median $median ms, $low to $high ms"
    awk -v m="$median" 'BEGIN { exit !(m >= 90 && m <= 110) }' || { why="median gap $median ms"; return 1; }
}

report() {
    local name=$1 case_started
    shift
    why='' figures=''
    case_started=$(now_cs)
    if "$@"; then
        echo "ok $name ($(seconds_since "$case_started") s${figures:+; $figures})"
    else
        echo "FAIL $name: ${why:-failed}"
    fi
}

# --- The prefix and the display.
# What the run makes in the root's home, where the menu builder would leave its files, is newer.
touch "$work/started"
start_xvfb "$work" || exit 1
# One wineserver for every case, so that a case does not pay for its start.
prefix() {
    wine_boot || return 1
    figures="wineboot $wine_booted s"
}
report "fresh prefix, dosdevices/ holds only c: and z:" prefix

# --- The main run: line mode, then polled mode.
window_case() {
    lock_up main || { why="the simulated lock did not start"; return 1; }
    program_start 40 || { why="no window titled \"${main_title//[\^\$]/}\" of the program within 40 s"; return 1; }
    figures="window after $window_after s"
}
report "the window opens with its title" window_case

line_mode() {
    [[ -n $window ]] || { why="no window"; return 1; }
    wait_for 10 logged info port "port 1 opened: $com1" || { why="COM1 not opened within 10 s"; return 1; }
    local sent
    sent=$(now_cs)
    send_line "$key_line"
    wait_for 5 logged debug key "Dallas ${key_line}OUT" || { why="the key line was not shown within 5 s"; return 1; }
    figures="key seen in the log $(milliseconds_since "$sent") ms after the lock sent it (polled every 50 ms)"
    # A screenshot tool can hold the X server for minutes when a window goes as it is taken.
    timeout 20 import -window "$window" "$work/screenshot-line.png" || { why="no screenshot of the window"; return 1; }
    send_line OUT
    wait_for 5 logged debug key "Dallas OUT" || { why="OUT was not shown within 5 s"; return 1; }
}
report "line mode: a key line and OUT shown" line_mode

# Enrolment: Ctrl+C puts the key on the Windows clipboard, which Wine hands on to the display's, where
# xclip reads it; Ctrl+D opens the key's details, Escape closes them.
clipboard_holds() { [[ $(xclip -o -selection clipboard 2>/dev/null) == "$1" ]]; }
ctrl_c_copies() {
    xdotool key --window 0 ctrl+c
    clipboard_holds "$key_line"
}
details_up() { xdotool search --onlyvisible --name '^Schlüssel-Details – Dallas$' >/dev/null 2>&1; }
details_gone() { ! details_up; }
enrolment() {
    [[ -n $window ]] || { why="no window"; return 1; }
    send_line "$key_line"
    wait_for 5 logged debug key "Dallas ${key_line}OUT" || { why="the key line was not shown within 5 s"; return 1; }
    # A click on the Orvelo frame gives the window the keyboard.
    xdotool mousemove --window "$window" 100 40 click 1
    wait_for 10 ctrl_c_copies || { why="Ctrl+C: the clipboard holds '$(xclip -o -selection clipboard 2>/dev/null)'"; return 1; }
    xdotool key --window 0 ctrl+d
    wait_for 10 details_up || { why="Ctrl+D opened no details"; return 1; }
    xdotool key --window 0 Escape
    wait_for 5 details_gone || { why="Escape did not close the details"; return 1; }
    send_line OUT
    wait_for 5 logged debug key "Dallas OUT" || { why="OUT was not shown within 5 s"; return 1; }
}
report "enrolment: Ctrl+C copies the key to the Windows clipboard, Ctrl+D opens its details" enrolment

polled_mode() {
    [[ -n $window ]] || { why="no window"; return 1; }
    (($(lines_of "$requests") == 0)) || { why="requests in line mode: $(head -c 200 "$requests")"; return 1; }
    choose_mit_polling "$window" || { why="the menu Eigenschaften did not open"; return 1; }
    wait_for 10 logged debug key "Orvelo $((16#$orvelo))" || { why="no Orvelo key in DEZ within 10 s"; return 1; }
    wait_for 10 logged debug key "Dallas $((16#$dallas))" || { why="no Dallas key in DEZ within 10 s"; return 1; }
    local from
    from=$(lines_of "$requests")
    wait_for 10 requests_since "$from" 30 || { why="fewer than 30 requests in 10 s"; return 1; }
    requests_alternate "$((from + 1))"
}
report "polled mode: '9' and '1' every 100 ms, the answers shown in DEZ" polled_mode

hex() {
    [[ -n $window ]] || { why="no window"; return 1; }
    local spaced
    spaced=$(sed 's/../& /g; s/ $//' <<<"$orvelo")
    choose_menu_item "$window" 1 || { why="the menu Eigenschaften did not open"; return 1; }
    wait_for 10 logged debug key "Orvelo $spaced" || { why="no Orvelo key in HEX within 10 s"; return 1; }
    beenden_why
    [[ -z $why ]]
}
report "polled mode: HEX chosen in the menu" hex
lock_down

wine_reg() { check_dosdevices && "${wine_env[@]}" wine reg "$@" >>"$program_output" 2>&1; }
# --- Reading the setting, at every opening, made nothing in the registry.
no_setting_made() {
    local key
    for key in 'HKCU\Software\kellnerschloss' 'HKLM\Software\kellnerschloss'; do
        ! wine_reg query "$key" || { why="$key exists after the program's run"; return 1; }
    done
}
report "the setting read, no registry key made" no_setting_made

# --- COM1 missing.
missing() {
    com_unlink com1
    program_start || { why="no window"; return 1; }
    wait_for 10 one_box_up || { why="no box within 10 s"; return 1; }
    figures="box $(seconds_since "$started") s after the start"
    logged warning error "ie_BadId - Specified comport doesn't exist\\." ||
        why="the box's text is not ie_BadId: $(log_since_start | grep -E 'kellnerschloss\.error' | head -n 1)"
    # The box is drawn, its icon too: nothing of Qt's about it in the log.
    (($(log_since_start | grep -c 'fromWinHICON' || true) == 0)) ||
        why="${why:+$why; }the log says: $(log_since_start | grep -m 1 'fromWinHICON')"
    beenden_why
    [[ -z $why ]]
}
report "COM1 missing: ie_BadId, no line of Qt's about the box's icon" missing

# --- COM1 held by another Windows program.
box_or_opened() { one_box_up || logged info port "port 1 opened: $com1"; }
# Whether a process other than the lock holds the lock's pseudo-terminal.
holder_holds() {
    local process
    for process in /proc/[0-9]*; do
        [[ ${process#/proc/} != "$lock_pid" ]] && holds "${process#/proc/}" "$slave" && return 0
    done
    return 1
}
# portholder.exe holds the port until a byte comes on its input or the input ends; sets holder_end to
# how it ended.
end_holder() {
    [[ -n ${holder:-} ]] || return 0
    printf '\n' >&"$holder_input"
    exec {holder_input}>&-
    if wait_for 5 gone "$holder"; then
        holder_end="ended when told on its input"
    else
        kill "$holder"
        holder_end="killed, as it did not end within 5 s of being told"
    fi
    wait "$holder" || true
    holder=
}
held() {
    [[ -f $tests/portholder.exe ]] || { why="no portholder.exe in $tests"; return 1; }
    lock_up held || { why="the simulated lock did not start"; return 1; }
    check_dosdevices
    mkfifo "$work/holder.in"
    (cd "$tests" && exec "${wine_env[@]}" wine portholder.exe) <"$work/holder.in" >>"$program_output" 2>&1 &
    holder=$!
    exec {holder_input}>"$work/holder.in"
    if ! wait_for 20 holder_holds; then
        why="portholder.exe did not open COM1 within 20 s"
    elif ! program_start; then
        why="no window"
    else
        if ! wait_for 10 box_or_opened; then
            why="neither a box nor COM1 opened within 10 s"
        elif logged info port "port 1 opened: $com1"; then
            why="Wine opened COM1 for the program while portholder.exe held it"
        elif ! logged warning error "ie_Open - device already open\\."; then
            why="the box's text is not ie_Open: $(log_since_start | grep -E 'kellnerschloss\.error' | head -n 1)"
        else
            figures="box $(seconds_since "$started") s after the start"
            end_holder
            figures+="; portholder.exe $holder_end"
            if ! wait_for 10 logged info port "port 1 back after: ie_Open - device already open\\.?"; then
                why="COM1 not taken within 10 s of portholder.exe's end"
            elif ! wait_for 5 no_box; then
                why="the box did not close once COM1 was taken"
            fi
        fi
        beenden_why
    fi
    end_holder
    [[ -z $why ]]
}
report "COM1 held by another Windows program: ie_Open, then taken once it ends" held
lock_down

# --- The lock's end gone, and back.
lock_end_gone() {
    lock_up gone || { why="the simulated lock did not start"; return 1; }
    program_start || { why="no window"; return 1; }
    key_through "$com1" COM1 || return 1
    lock_down
    local lost
    lost=$(now_cs)
    wait_for 10 one_box_up || { why="no box within 10 s of the lock's end"; return 1; }
    figures="box after $(seconds_since "$lost") s"
    logged warning port "port 1 lost: $com1: .+" || { why="no 'port 1 lost' in the log"; return 1; }
    # The CPU time over 3 s, once the box is drawn, of the program and of the wineserver, which works for
    # it, beside a busy loop's in the same stretch.
    wait_for 10 settled "$program_pid" || { why="still busy 10 s after the box came up"; return 1; }
    local server program_ticks server_ticks loop_ticks
    server=$(pgrep -x wineserver64 | head -n 1)
    read -r program_ticks server_ticks loop_ticks < <(cpu_beside_busy_loop 3 "$program_pid" "$server")
    local errors
    errors=$(logged_count warning error '.+')
    figures+="; texts $(log_since_start | grep -oE 'kellnerschloss\.error: .+' | cut -d' ' -f2- | paste -sd '|')"
    figures+="; CPU ticks over 3 s: program $program_ticks, wineserver $server_ticks, a busy loop $loop_ticks"
    # The one box shows the current cause: the loss, then COM1 that is gone with the lock's end.
    (($(boxes) == 1 && errors == 2)) || { why="$(boxes) boxes up, $errors error texts logged"; return 1; }
    logged warning error "ie_BadId - Specified comport doesn't exist\\." ||
        { why="the box does not show that COM1 is gone"; return 1; }
    # No more than a third of what the loop got: a program under Wine asks for more while it waits.
    ((program_ticks * 3 <= loop_ticks)) || { why="busy while the lock was gone: $figures"; return 1; }
}
report "the lock's end gone: one box, no busy loop" lock_end_gone

keys_shown_beyond() { (($(logged_count debug key "Dallas ${key_line}OUT") > $1)); }
back() {
    [[ -n $program_pid ]] || { why="no program running"; return 1; }
    local opened_before plugged
    opened_before=$(logged_count info port "port 1 opened: $com1")
    lock_up back || { why="the simulated lock did not start"; return 1; }
    plugged=$(now_cs)
    wait_for 10 logged info port "port 1 back after: .+" || { why="no 'port 1 back after' within 10 s"; return 1; }
    # After the cause the box showed last (without the box's full stop), not the loss before it.
    local shown
    shown=$(log_since_start | grep -oE 'kellnerschloss\.error: .+' | tail -n 1 | sed -E 's/^kellnerschloss\.error: //; s/\.$//')
    log_since_start | grep -qF "kellnerschloss.port: port 1 back after: $shown" ||
        { why="$(log_since_start | grep -oE 'port 1 back after: .+'), where the box showed $shown last"; return 1; }
    (($(logged_count info port "port 1 opened: $com1") == opened_before + 1)) || { why="COM1 not opened again"; return 1; }
    figures="back after $(seconds_since "$plugged") s"
    wait_for 5 no_box || { why="the box did not close"; return 1; }
    local keys_before
    keys_before=$(logged_count debug key "Dallas ${key_line}OUT")
    send_line "$key_line"
    wait_for 5 keys_shown_beyond "$keys_before" || { why="the next key line was not shown within 5 s"; return 1; }
}
report "back: COM1 reopened by the program's retry, the next key shown" back

beenden_case() {
    [[ -n $program_pid ]] || { why="no program running"; return 1; }
    beenden || { why="${exit_code:+exit code $exit_code}${exit_code:-still running 10 s after the click}"; return 1; }
}
report "Beenden: exit code 0" beenden_case
lock_down

# --- German Windows: the program in the German locale, from a folder whose name has an umlaut.
german_dir="$work/Kasse Ä"
german() {
    mkdir -p -- "$german_dir"
    cp -a -- "$deploy" "$german_dir/"
    program_dir="$german_dir/$(basename -- "$deploy")" program_lang=de_DE.UTF-8
    lock_up german || { why="the simulated lock did not start"; return 1; }
    if ! program_start; then
        why="no window from $program_dir under LANG=$program_lang"
    elif key_through "$com1" COM1; then
        lock_down
        if ! wait_for 10 one_box_up; then
            why="no box within 10 s of the lock's end"
        elif ! logged warning error "E/A-Operation abgebrochen\\."; then
            why="the box's text is not Wine's German one: $(log_since_start | grep -E 'kellnerschloss\.error' | head -n 1)"
        else
            figures="texts $(log_since_start | grep -oE 'kellnerschloss\.error: .+' | cut -d' ' -f2- | paste -sd '|')"
        fi
    fi
    [[ -z $program_pid ]] || beenden_why
    program_dir=$deploy program_lang=$LANG
    [[ -z $why ]]
}
report "German Windows: LANG=de_DE.UTF-8, from a folder \"Kasse Ä\": a key shown, the lost port's box in German" german
lock_down

# --- Port 1 from the machine's setting in the registry: COM5, and no COM1.
setting_key='HKLM\Software\kellnerschloss\kellnerschloss'
com5='\\\\\.\\COM5'
setting() {
    lock_up setting || { why="the simulated lock did not start"; return 1; }
    com_unlink com1
    com_link com5 "$slave"
    wine_reg add "$setting_key" /v Port1 /t REG_SZ /d '\\.\COM5' /f || { why="reg add failed"; return 1; }
    if ! program_start; then
        why="no window"
    else
        key_through "$com5" COM5 || :
    fi
    [[ -z $program_pid ]] || beenden_why
    wine_reg delete 'HKLM\Software\kellnerschloss' /f || why="${why:+$why; }reg delete failed"
    [[ -z $why ]]
}
report "the setting Port1=\\.\COM5 in the registry: the lock on COM5 found" setting
lock_down

# --- The installer, silent: installed per machine, started once from where it put the program, and
# removed by its uninstaller, silent too.
installed="$WINEPREFIX/drive_c/Program Files/Kellnerschloss"
start_menu_entry="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kellnerschloss Schlüsselleser.lnk"
uninstalled() { [[ ! -e $installed/kellnerschloss.exe && ! -e $start_menu_entry ]]; }

# The installer as a user starts it: its first page is the licences, shown in a rich-text box, which no
# other of its pages has (Wine's trace of the windows made names its class). Ended there.
installer_output=$work/installer-pages.out
licence_page_shown() { grep -q 'L"RICHEDIT20W"' "$installer_output"; }
licence_page() {
    check_dosdevices
    "${wine_env[@]}" WINEDEBUG=fixme-all,+win wine "$installer" >"$installer_output" 2>&1 &
    local pid=$!
    wait_for 30 licence_page_shown || why="no page with the licences within 30 s of the installer's start"
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
    [[ -z $why ]]
}
report "the installer shows the licences" licence_page

installer_case() {
    check_dosdevices
    local code=0
    "${wine_env[@]}" wine "$installer" /S >>"$program_output" 2>&1 || code=$?
    ((code == 0)) || { why="the installer exited with $code"; return 1; }
    [[ -f $installed/kellnerschloss.exe && -f $installed/uninstall.exe && -f $installed/README.md ]] ||
        { why="no kellnerschloss.exe, uninstall.exe or README.md in C:\Program Files\Kellnerschloss"; return 1; }
    [[ -f $start_menu_entry ]] || { why="no Start-menu entry \"Kellnerschloss Schlüsselleser\""; return 1; }
    # The shortcut starts the program in its own folder (lnkinfo doubles the backslashes).
    local folder
    folder=$(lnkinfo "$start_menu_entry" | sed -nE 's/^[[:space:]]*Working directory[[:space:]]*: //p')
    folder=${folder//\\\\/\\}
    [[ $folder == 'C:\Program Files\Kellnerschloss' ]] || why="the Start-menu entry starts in \"$folder\""
    local uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\kellnerschloss'
    wine_reg query "$uninstall_key" /v QuietUninstallString || { why="not listed among the installed programs"; return 1; }
    local publisher
    publisher=$("${wine_env[@]}" wine reg query "$uninstall_key" /v Publisher 2>/dev/null | tr -d '\r') || true
    grep -qE '^ +Publisher +REG_SZ +Kellnerschloss$' <<<"$publisher" ||
        why="${why:+$why; }the installed programs list no publisher Kellnerschloss"
    [[ -z $why ]] || return 1
    lock_up installed || { why="the simulated lock did not start"; return 1; }
    program_dir=$installed
    program_start || why="the installed program showed no window"
    program_dir=$deploy
    if [[ -z $why ]]; then
        key_through "$com1" COM1 || why="the installed program: $why"
        beenden_why
    fi
    lock_down
    [[ -z $why ]] || return 1
    check_dosdevices
    # The uninstaller runs on from a copy of itself, so its own end says nothing.
    "${wine_env[@]}" wine "$installed/uninstall.exe" /S >>"$program_output" 2>&1 || true
    wait_for 20 uninstalled || { why="the program or its Start-menu entry still there 20 s after uninstall.exe /S"; return 1; }
}
report "the installer, silent: installed (the shortcut in the program's folder, the publisher listed), started once, uninstalled" installer_case

# Checked at the end of the run, long after the installer made its shortcut.
no_menu_files() {
    local made
    made=$(find /root/.local /root/.config -newer "$work/started" -type f -print -quit 2>/dev/null) || true
    [[ -z $made ]] || { why="Wine's menu builder made $made in the root's home"; return 1; }
}
report "no menu, .desktop or icon file made in the root's home" no_menu_files

wine_end
end_xvfb
