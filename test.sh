#!/usr/bin/env bash
# Builds twinseek and its tests, and twinseek.exe for Windows (installing what
# is missing), then runs the whole test suite: the end-to-end tests run twice,
# against the native program and against twinseek.exe under Wine.
# TWINSEEK_SKIP_WINDOWS=1 leaves out twinseek.exe and the run under Wine, for a
# quicker run of the native suite.
set -euo pipefail
cd "$(dirname "$0")"
windows=true
[ "${TWINSEEK_SKIP_WINDOWS:-0}" != 1 ] || windows=false
scripts/build.sh
wine_exe=""
if $windows; then
  scripts/build-windows.sh
  wine_exe="$PWD/build-win/twinseek.exe"
fi
# What the end-to-end tests run the program under: a debugger that stops it
# to change the tree mid-run, a tracer of its system calls, and a file system
# without unnamed files (FAT) for the report's fallback, and a terminal
# multiplexer to watch the status line in.
scripts/install-packages.sh gdb strace dosfstools tmux dmsetup
cmake -S . -B build -DTWINSEEK_WINE_EXE="$wine_exe" >/dev/null
cmake --build build -j2
# Wine sets up its prefix on first use, which takes seconds: done here once,
# so that no test pays for it.
if $windows && [ ! -f build/wineprefix/system.reg ]; then
  WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
fi
ctest --test-dir build --output-on-failure -j2
