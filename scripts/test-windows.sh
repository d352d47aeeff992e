#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64, and its tests under wine:
# the GoogleTest programs and the end-to-end tests, run through wine by
# ctest. Installs the cross tools (about 170 MB) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake make python3 g++-mingw-w64-x86-64-posix wine wine64 googletest

dir=build/windows
echo "=== $dir: mingw-w64 cross build, tests under wine"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

# A prefix of its own, set up before the tests: otherwise wine's background
# processes start during the first test and hold its output pipes open.
export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wine wineboot -i </dev/null >/dev/null 2>&1
# A crash ends the program instead of starting a debugger.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f \
  </dev/null >/dev/null 2>&1
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
echo "Windows tests passed."
