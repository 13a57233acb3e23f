#!/usr/bin/env bash
# The Windows build's Qt Test programs under Wine 10, inside the Debian 13 root of tests/support/trixie-root.sh
# (tests/support/in-root.sh), whose /dev holds no serial port that Wine could make a COM port of. One fresh
# Wine prefix and one wineserver serve every program. COM1 (port 1) and COM2 (the lock's end, which
# the port tests play) are the two ends of a pseudo-terminal pair that socat joins, each a link in the
# prefix's dosdevices/; the preload library gives them modem lines and one opening at a time.
# Prints "ok tst_x (N passed)" or "FAIL tst_x: first failing line", one line per program, and a last
# line "N passed, M failed" counting programs; exits 1 if one failed. Each program's Qt Test output
# stays in WORK.
# Usage: qtest.sh TESTS_DIR BUILD WORK: the tst_*.exe in TESTS_DIR, libptymodem.so from the dev build BUILD.
set -euo pipefail
tests=$1 bin=$2 work=$3
here=$(dirname "$0")

# shellcheck source=tools/lib.sh
source "$here/../../tools/lib.sh"
# shellcheck source=tests/windows/wine-lib.sh
source "$here/wine-lib.sh"

wine_prefix "$work" "$bin/tests/windows/libptymodem.so"
# A program that hangs is ended; Qt Test's own limit for one test function is 5 minutes.
program_limit=600

# --- The prefix, made fresh by this run.
wine_boot || {
    echo "FAIL $why"
    exit 1
}
echo "wineboot -u: $wine_booted s" >&2

# --- COM1 and COM2: a pair of pseudo-terminals, raw, joined by socat.
socat pty,raw,echo=0,link="$work/com1" pty,raw,echo=0,link="$work/com2" 2>"$work/socat.err" &
socat_pid=$!
# Whether socat has made both links, or has ended.
pair_made() { [[ -L $work/com1 && -L $work/com2 ]] || gone "$socat_pid"; }
wait_for 5 pair_made || true
for com in com1 com2; do
    slave=$(readlink -- "$work/$com") || {
        echo "FAIL socat made no pseudo-terminal pair: $(cat "$work/socat.err")"
        exit 1
    }
    [[ $slave =~ ^/dev/pts/[0-9]+$ && -c $slave ]] || {
        echo "FAIL socat's $com is $slave, no pseudo-terminal"
        exit 1
    }
    com_link "$com" "$slave"
done
# Held open here as well, so that a Windows program's closing of a port is never the slave's last: that
# would hang it up, and socat would end.
exec {com1_held}<>"$(readlink -- "$work/com1")" {com2_held}<>"$(readlink -- "$work/com2")"

# --- The programs.
passed=0 failed=0
for exe in "$tests"/tst_*.exe; do
    name=$(basename "$exe" .exe)
    output=$work/$name.txt
    # The platform comes from the environment, not -platform: a test without a GUI refuses that
    # option, and the programs a test starts (failedstart.exe) get the environment too. Wine takes off
    # the WINE prefix; a Unix QT_ variable does not reach a Windows program.
    program_env=(WINEQT_QPA_PLATFORM=offscreen)
    case $name in
    # Where the window opens, on the small screen at twice the size.
    tst_placement) program_env=(WINEQT_QPA_PLATFORM=offscreen:configfile=small-screen.json WINEQT_SCALE_FACTOR=2) ;;
    # The window as designed, on a till's screen.
    tst_application | tst_form | tst_polling)
        program_env=(WINEQT_QPA_PLATFORM=offscreen:configfile=till-screen.json)
        ;;
    esac
    check_dosdevices
    started=$(now_cs)
    status=0
    # Qt Test writes nothing into a pipe under Wine; into a file it does.
    (cd "$tests" && exec "${wine_env[@]}" "${program_env[@]}" timeout -k 5 "$program_limit" \
        wine "$name.exe" -o "$output,txt") >"$work/$name.out" 2>&1 || status=$?
    seconds=$(seconds_since "$started")
    totals=$(grep -m 1 -E '^Totals: ' "$output" 2>/dev/null) || totals=
    count=$(sed -nE 's/^Totals: ([0-9]+) passed.*/\1/p' <<<"$totals")
    skipped=$(sed -nE 's/.* ([0-9]+) skipped.*/\1/p' <<<"$totals")
    note=
    ((${skipped:-0} > 0)) && note=", $skipped skipped"
    # A program that skips as a whole (its initTestCase) found the rig lacking: that is no pass.
    whole_skip=$(grep -m 1 -E '^SKIP +: [^ ]+::initTestCase\(\)' "$output" 2>/dev/null) || whole_skip=
    if [[ -n $whole_skip ]]; then
        echo "FAIL $name: skipped as a whole: ${whole_skip#*initTestCase() }"
        failed=$((failed + 1))
    elif ((status == 0)) && [[ -n $totals ]] && [[ $totals == *" 0 failed"* ]]; then
        echo "ok $name ($count passed$note; $seconds s)"
        passed=$((passed + 1))
    else
        first=$(grep -m 1 -E '^FAIL!' "$output" 2>/dev/null) ||
            first="exit status $status${totals:+, $totals}, no failing line in $output (see $work/$name.out)"
        ((status == 124)) && first="still running after $program_limit s; ${first}"
        echo "FAIL $name: $first"
        failed=$((failed + 1))
    fi
done

exec {com1_held}<&- {com2_held}<&-
kill "$socat_pid" 2>/dev/null || true
wine_end
echo "$passed passed, $failed failed"
((failed == 0))
