# shellcheck shell=bash
# Sourced by the scripts that run Windows programs under Wine inside tests/support/in-root.sh's root.

# The time in microseconds, and the seconds since such a reading, to a tenth.
microseconds() { echo "${EPOCHREALTIME/./}"; }
seconds_since() {
    local tenths=$((($(microseconds) - $1) / 100000))
    echo "$((tenths / 10)).$((tenths % 10))"
}

# dosdevices_stray DOSDEVICES [COM...]: prints the first entry of the prefix's DOSDEVICES folder that is
# neither a drive wineboot makes (c: -> ../drive_c, z: -> /) nor one of the COM links named (com1,
# com2, ...) pointing at a pseudo-terminal, as "NAME -> TARGET", and returns 1; returns 0 when there is
# none. Wine maps serial devices it finds to COM links of its own: no Windows program may start then.
dosdevices_stray() {
    local dosdevices=$1 name target com allowed
    shift
    while IFS= read -r name; do
        target=$(readlink -- "$dosdevices/$name") || target=
        case $name:$target in
        c::../drive_c | z::/) continue ;;
        esac
        allowed=false
        for com; do
            [[ $name == "$com" && $target =~ ^/dev/pts/[0-9]+$ ]] && allowed=true
        done
        $allowed && continue
        echo "$name -> $target"
        return 1
    done < <(find "$dosdevices" -mindepth 1 -maxdepth 1 -printf '%f\n')
}
