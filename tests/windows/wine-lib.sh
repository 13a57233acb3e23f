# shellcheck shell=bash
# Sourced, after tools/lib.sh, by the scripts that run Windows programs under Wine inside
# tests/support/in-root.sh's root: one fresh prefix a run, the one wineserver that serves all its
# programs, the rig's COM links, and the check of dosdevices/ that comes before every Windows program.

# The rig's COM links, by name (com1, ...): the pseudo-terminal that each must lead to.
declare -A com_links=()

# wine_prefix WORK PRELOAD: the prefix to be made in WORK/prefix, Wine's fixme lines off, and its menu
# builder, which would make a .desktop file, a menu and icons in the root's home for every shortcut,
# off for every program of the prefix, wineboot's own included. Sets dosdevices, and wine_env, the start
# of a command that runs a Wine program with the library PRELOAD (libptymodem.so, which gives the
# pseudo-terminals modem lines and one opening at a time); a script adds its own variables to it.
wine_prefix() {
    wine_work=$1
    export WINEPREFIX=$wine_work/prefix WINEDEBUG=fixme-all WINEDLLOVERRIDES=winemenubuilder.exe=d
    dosdevices=$WINEPREFIX/dosdevices
    wine_env=(env "LD_PRELOAD=$2")
    mkdir -p -- "$WINEPREFIX"
}

# wine_boot: starts the wineserver, its output in WORK/wineserver.out (at a pseudo-terminal's hang-up
# it dumps its object table there), and makes the prefix with wineboot -u. Sets wine_booted to the
# seconds that took; returns 1, with why set, if wineboot failed or dosdevices/ lacks c: or z:.
# shellcheck disable=SC2034 # wine_booted and why are the script's
wine_boot() {
    local started
    "${wine_env[@]}" wineserver -p >"$wine_work/wineserver.out" 2>&1
    started=$(now_cs)
    "${wine_env[@]}" wineboot -u >"$wine_work/wineboot.out" 2>&1 ||
        { why="wineboot -u failed, see $wine_work/wineboot.out"; return 1; }
    wine_booted=$(seconds_since "$started")
    check_dosdevices
    [[ -L $dosdevices/c: && -L $dosdevices/z: ]] || { why="dosdevices/ lacks c: or z: after wineboot"; return 1; }
}

# wine_end: ends the wineserver and every program of the prefix.
wine_end() { "${wine_env[@]}" wineserver -k || true; }

# com_link NAME PTY: points the COM link NAME at the pseudo-terminal PTY, by a rename, so that Wine
# never sees it missing, and counts it among the rig's. com_unlink NAME...: removes the links.
com_link() {
    com_links[$1]=$2
    ln -sfn -- "$2" "$wine_work/$1.next"
    mv -T -- "$wine_work/$1.next" "$dosdevices/$1"
}
com_unlink() {
    local com
    for com; do
        rm -f -- "${dosdevices:?}/$com"
        unset "com_links[$com]"
    done
}

# check_dosdevices: stops the whole run unless dosdevices/ holds only the drives that wineboot made
# (c: -> ../drive_c, z: -> /) and the rig's COM links, each leading to the pseudo-terminal it was made
# for. Wine maps serial devices it finds to COM links of its own: no Windows program may start then.
check_dosdevices() {
    local name target com
    while IFS= read -r name; do
        target=$(readlink -- "$dosdevices/$name") || target=
        case $name:$target in
        c::../drive_c | z::/) continue ;;
        esac
        com=${com_links[$name]:-}
        [[ -n $com && $target == "$com" && $target =~ ^/dev/pts/[0-9]+$ ]] ||
            unsafe "it holds $name -> $target, neither c:, z: nor a COM link of the rig's"
    done < <(find "$dosdevices" -mindepth 1 -maxdepth 1 -printf '%f\n')
    for com in "${!com_links[@]}"; do
        [[ -L $dosdevices/$com ]] || unsafe "the rig's $com is gone"
    done
}
unsafe() {
    echo "FAIL dosdevices/: $1; no Windows program started"
    exit 1
}
