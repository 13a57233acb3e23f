# shellcheck shell=sh
# Run by tests/support/in-root.sh with the root's own sh, as the first thing inside: the listing of /dev,
# names and device numbers, must be exactly what bwrap's --dev makes: the memory devices (1:3 null,
# 1:5 zero, 1:7 full, 1:8 random, 1:9 urandom), the controlling terminal (5:0), pseudo-terminals
# (majors 136-143) and their multiplexer (5:2) under pts, the folders and the links; and /dev/console
# as a second null (tests/debian/private-dev.sh makes it so). A ttyS*, or any other device, anywhere
# below /dev stops the run; otherwise the arguments run as the command. Run by
# tests/debian/private-dev.sh too, on the /dev it made for the Debian tools.
set -eu
listing=$(find /dev -exec sh -c '
    for path; do
        if [ -L "$path" ]; then
            echo "$path link"
        elif [ -d "$path" ]; then
            echo "$path folder"
        elif [ -c "$path" ]; then
            echo "$path device $(stat -c "%t:%T" "$path")"
        else
            echo "$path other"
        fi
    done' sh {} +)
refusal=$(echo "$listing" | while read -r path what number; do
    case $path in */ttyS*)
        echo "$path exists"
        continue
        ;;
    esac
    case $path:$what:${number:-} in
    /dev:folder: | /dev/pts:folder: | /dev/shm:folder:) ;;
    /dev/ptmx:link: | /dev/fd:link: | /dev/stdin:link: | /dev/stdout:link: | /dev/stderr:link: | /dev/core:link:) ;;
    /dev/null:device:1:3 | /dev/zero:device:1:5 | /dev/full:device:1:7 | /dev/random:device:1:8) ;;
    /dev/urandom:device:1:9 | /dev/tty:device:5:0 | /dev/pts/ptmx:device:5:2 | /dev/console:device:1:3) ;;
    /dev/pts/[0-9]*:device:8[8-f]:*) ;; # majors 136-143, in hexadecimal
    *) echo "$path ($what${number:+ $number}) was not made by bwrap" ;;
    esac
done)
if [ -n "$refusal" ]; then
    echo "$refusal" | sed 's/^/in-root: /; s/$/; refusing to run/' >&2
    exit 1
fi
exec "$@"
