#!/usr/bin/env bash
# The real executable on a virtual display with port 1 mapped onto the simulated lock, ended from
# outside: by SIGTERM, SIGINT and SIGHUP, and by another X client destroying its window. Each must end
# it as "Beenden" does: exit code 0, the port closed and its lock file gone from the namespace's
# private /run/lock, which this test keeps open past the program's end to look into.
set -euo pipefail
# shellcheck source=tests/app/lib.sh
source "$(dirname "$0")/lib.sh" "$@"

lock_files() { nsenter --mount=/proc/$$/fd/5 -- ls -A /run/lock; }
lock_file_there() { [[ -n $(lock_files) ]]; }

for ending in TERM INT HUP windowclose; do
    QT_QPA_PLATFORM=xcb "$launcher" --simlock "$simlock" --line 0123456789ABCDEF --interval 100 --repeat -- "$app" \
        >"$work/app.out" 2>&1 &
    run_started
    # The program's mount namespace, held open by this shell so that it outlives the program.
    exec 5</proc/"$pid"/ns/mnt
    wait_for 5 lock_file_there || true
    [[ $(lock_files) == LCK..ttyS0 ]] || fail "no lock file while the port is open: $(lock_files)"
    if [[ $ending == windowclose ]]; then
        xdotool windowclose "$window"
    else
        kill -s "$ending" "$pid"
    fi
    wait_for 10 gone "$run" || fail "$ending did not end the program"
    status=0
    wait "$run" || status=$?
    run=
    left=$(lock_files)
    exec 5<&-
    [[ -z $left ]] || fail "lock file left after $ending (exit code $status): $left"
    [[ $status == 0 ]] || fail "exit code $status after $ending"
    echo "ok: $ending ended the program with exit code 0 and no lock file left"
done
