#!/usr/bin/env bash
# Compiles the program's own sources (serial/, reception/, app/) as for Windows, with MinGW-w64 and
# -fsyntax-only, against this machine's Qt headers and the ui_Unit1.h of a Linux build. It proves
# that the Windows branches parse and type-check under the project's warnings; it builds, links and
# runs nothing, and the Qt headers are Linux's, so it is no Windows build and no Windows test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
cxx=x86_64-w64-mingw32-g++-posix
qt=/usr/include/x86_64-linux-gnu/qt6
ui=$build/app/kellner_app_autogen/include
command -v "$cxx" >/dev/null || { echo "windows-check: $cxx is missing (tools/setup.sh installs it)" >&2; exit 1; }
[[ -f $ui/ui_Unit1.h ]] || { echo "windows-check: no $ui/ui_Unit1.h; build $build first" >&2; exit 1; }

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror
    -isystem "$qt" -isystem "$qt/QtCore" -isystem "$qt/QtGui" -isystem "$qt/QtWidgets" -isystem "$qt/QtSerialPort"
    -Iserial -Ireception -Iapp -I"$ui")
# LockFiles follows the POSIX systems' lock-file convention; serial/CMakeLists.txt builds it there only.
mapfile -t files < <(git ls-files 'serial/*.cpp' 'reception/*.cpp' 'app/*.cpp' ':!serial/LockFiles.cpp')
failed=0
for f in "${files[@]}"; do
    "$cxx" "${flags[@]}" "$f" || { echo "windows-check: $f does not compile for Windows" >&2; failed=1; }
done
((failed == 0)) && echo "windows-check: ${#files[@]} files compile for Windows"
exit "$failed"
