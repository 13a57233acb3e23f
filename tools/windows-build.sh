#!/usr/bin/env bash
# The Windows build: cross-compiles the program and the tests that run on Windows with Debian's
# MinGW-w64 against a Qt kit for Windows, installs each into a folder with the DLLs it loads, and
# makes the portable zip and the installer. Downloads nothing.
#
#   tools/windows-build.sh [KIT]
#
# KIT is the kit's tarball or an unpacked kit (default: $KELLNER_WINDOWS_KIT, else the shared
# ../shared/windows/qt-6.4.2-mingw64.tar.xz; its README.md has the recipe). A tarball is unpacked once
# into build/cache/ and checked against the SHA256SUMS beside it. The lines printed last are the zip,
# the installer, the folder of test programs, and last of all the folder that holds kellnerschloss.exe.
# Exits with 2 where there is no kit, 1 on any other failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kit=${1:-${KELLNER_WINDOWS_KIT:-$root/../shared/windows/qt-6.4.2-mingw64.tar.xz}}
build=$root/build/windows
deploy=$build/deploy
tests=$build/tests-deploy
packages=$build/packages

# shellcheck source=tools/lib.sh
source tools/lib.sh

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    fail "x86_64-w64-mingw32-g++-posix is missing: install g++-mingw-w64-x86-64-posix (tools/setup.sh does)"
# The kit's moc, rcc and uic are Debian's own (its QT_HOST_PATH is /usr).
[[ -x /usr/lib/qt6/libexec/moc ]] || fail "Qt's host tools are missing: install qt6-base-dev-tools (tools/setup.sh does)"
command -v makensis >/dev/null || fail "makensis is missing: install nsis (tools/setup.sh does)"

if [[ -f $kit ]]; then
    tarball=$kit
    name=$(basename "$tarball")
    kit=$root/build/cache/${name%.tar.*}
    sum=$(sha256sum "$tarball" | cut -d' ' -f1)
    sums=$(dirname "$tarball")/SHA256SUMS
    if [[ -f $sums ]]; then
        listed=$(awk -v name="$name" '$2 == name || $2 == "*" name { print $1 }' "$sums")
        [[ -z $listed || $listed == "$sum" ]] || fail "$tarball does not match its checksum in $sums"
    fi
    if [[ ! -d $kit || $(cat "$kit.sha256" 2>/dev/null) != "$sum" ]]; then
        rm -rf "$kit" "$kit.sha256" "$kit.unpacking"
        mkdir -p "$kit.unpacking"
        tar -xf "$tarball" -C "$kit.unpacking"
        top=("$kit.unpacking"/*)
        ((${#top[@]} == 1)) || fail "$tarball holds more than one folder at its top"
        mv "${top[0]}" "$kit"
        rmdir "$kit.unpacking"
        echo "$sum" >"$kit.sha256"
    fi
elif [[ ! -d $kit ]]; then
    echo "windows-build: no Qt kit for Windows at $kit: make one with the recipe in ../shared/windows/ (its README.md, about 45 minutes), or build on Windows itself with Qt's own MinGW kit" >&2
    exit 2
fi
[[ -x $kit/bin/qt-cmake ]] || fail "$kit is no Qt kit: it has no bin/qt-cmake"

# A build tree keeps the kit it was configured with: another kit needs a fresh one.
toolchain=$kit/lib/cmake/Qt6/qt.toolchain.cmake
if [[ -f $build/CMakeCache.txt ]] && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi

# The kit's qt-cmake names its toolchain file, which CMake reads only when it first configures a tree
# (and warns of as unused ever after): a tree configured already is configured again by its build.
if [[ ! -f $build/build.ninja ]]; then
    nice "$kit/bin/qt-cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw64-posix.cmake" -DKELLNER_WERROR=ON
fi
nice cmake --build "$build"

rm -rf "$deploy" "$tests" "$packages"
cmake --install "$build" --prefix "$deploy" --strip
cmake --install "$build" --prefix "$tests" --strip --component tests

# Every DLL that a program or plugin in a folder loads is beside the programs or is Windows' own: none
# that the kit or MinGW ships may be missing.
shipping=("$kit/bin" "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")" /usr/x86_64-w64-mingw32/lib)
for folder in "$deploy" "$tests"; do
    while read -r dll; do
        [[ -n $(find "$folder" -maxdepth 1 -iname "$dll") ]] && continue
        [[ -z $(find "${shipping[@]}" -maxdepth 1 -iname "$dll") ]] || fail "$folder lacks $dll"
    done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -exec x86_64-w64-mingw32-objdump -p {} + |
        awk '/DLL Name:/ { print $3 }' | sort -fu)
done

# What the packages must carry beside the program: the licences, an overview that names every DLL
# shipped, the texts it points to, and every picture the README shows.
for file in LICENSE.txt licenses/README.txt licenses/LGPL-3.txt licenses/GPL-3.txt \
    licenses/Qt-qtbase-copyright.txt licenses/Qt-qtserialport-copyright.txt \
    licenses/GCC-runtime-copyright.txt licenses/MinGW-w64-copyright.txt licenses/qt-kit/no-wintab.patch \
    licenses/qt-kit/configure-qtbase.sh licenses/qt-kit/mingw64-posix.cmake; do
    [[ -s $deploy/$file ]] || fail "$deploy lacks $file"
done
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$deploy/licenses/LGPL-3.txt" || fail "LGPL-3.txt holds no LGPL"
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$deploy/licenses/GCC-runtime-copyright.txt" ||
    fail "GCC-runtime-copyright.txt lacks the GCC Runtime Library Exception"
grep -q "winpthreads" "$deploy/licenses/MinGW-w64-copyright.txt" || fail "MinGW-w64-copyright.txt lacks winpthreads"
while read -r dll; do
    grep -qF "$dll" "$deploy/licenses/README.txt" || fail "licenses/README.txt does not name $dll"
done < <(cd "$deploy" && find . -iname '*.dll' -printf '%f\n')
while read -r picture; do
    [[ -f $deploy/$picture ]] || fail "the README shows $picture, which the packages lack"
done < <(grep -oE '!\[[^]]*\]\([^)]+\)' "$deploy/README.md" | sed -E 's/^.*\(([^)]+)\)$/\1/')
# Windows names the publisher in a program's properties from its version resource. Read whole before
# it is searched: a search that stops at the first match would end the reader with SIGPIPE.
names_publisher() {
    local resource
    resource=$(x86_64-w64-mingw32-windres -i "$1" -O rc) || return 1
    grep -qE '^ *VALUE "CompanyName", "Kellnerschloss"' <<<"$resource"
}
names_publisher "$deploy/kellnerschloss.exe" ||
    fail "kellnerschloss.exe names no CompanyName Kellnerschloss in its version resource"
(cd "$build" && nice cpack)

# The installer takes the deploy folder's files one by one, so that its uninstaller removes those
# and nothing else.
files=$build/packaging/windows/files.nsh
mapfile -t dirs < <(cd "$deploy" && find . -mindepth 1 -type d -printf '%P\n' | sort)
mapfile -t deployed < <(cd "$deploy" && find . -type f -printf '%P\n' | sort)
{
    echo '!macro InstallFiles'
    for dir in "" "${dirs[@]}"; do
        echo "  SetOutPath \"\$INSTDIR${dir:+\\${dir//\//\\}}\""
        for file in "${deployed[@]}"; do
            [[ $(dirname "$file") == "${dir:-.}" ]] && echo "  File \"$deploy/$file\""
        done
    done
    echo '!macroend'
    echo '!macro UninstallFiles'
    for file in "${deployed[@]}"; do
        echo "  Delete \"\$INSTDIR\\${file//\//\\}\""
    done
    for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
        echo "  RMDir \"\$INSTDIR\\${dirs[i]//\//\\}\""
    done
    echo '!macroend'
} >"$files"
nice makensis -V2 -INPUTCHARSET UTF8 -DFILES="$files" "$build/packaging/windows/kellnerschloss.nsi"
for package in "$packages"/*-setup.exe; do
    names_publisher "$package" || fail "$package names no CompanyName Kellnerschloss in its version resource"
done

for package in "$packages"/*.zip "$packages"/*-setup.exe; do
    echo "$package"
done
echo "$tests"
echo "$deploy"
