#!/usr/bin/env bash
# Runs the key reader against the simulated lock: port 1 is the lock's pseudo-terminal. The lock sends
# a key line and "OUT" by turns and answers polls ("Mit Polling") with one key of each kind. Uses the
# display of the session, or a virtual one (with a screenshot after some seconds) where there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/lib.sh
source tools/lib.sh
bin=$(build_tree release kellnerschloss simlock)

lock=(--line 0123456789ABCDEF --line OUT --interval 2000 --repeat --crlf
      --orvelo 00000A1B2CFF --dallas 0000112233AA)

if [[ -n ${DISPLAY:-} ]]; then
    exec tests/support/run-with-lock.sh --simlock "$bin/simlock/simlock" "${lock[@]}" -- "$bin/app/kellnerschloss"
fi

# No display: a virtual one, a screenshot, and an end after a while.
# shellcheck source=tests/support/xvfb.sh
source tests/support/xvfb.sh
own_display
timeout --preserve-status 12 \
    tests/support/run-with-lock.sh --simlock "$bin/simlock/simlock" "${lock[@]}" -- "$bin/app/kellnerschloss" &
app=$!
sleep 6
xwd -root -silent | convert xwd:- -crop 420x280+470+160 build/demo.png
echo "demo: no display here; a screenshot of the running window is in build/demo.png"
wait $app || true
