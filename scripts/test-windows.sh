#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64, and its tests under wine:
# the GoogleTest programs and the end-to-end tests, run through wine by
# ctest; then the release zip (which release-checks.sh checks further), whose
# own programs run on the bundled example. Installs the cross tools (about 170 MB) when they are missing.
# JOBS sets the parallel jobs of the builds and of ctest (default: the CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

# wine64-preloader, which Debian only suggests: without it wine reserves the
# addresses that Windows programs expect only after the C library has taken
# memory where the kernel's randomized layout put it, and a few starts in
# 10000 fail: some end before the program runs, with "failed to map the
# shared user data" (its page at 0x7ffe0000 taken) as their only output,
# others trip the dynamic loader's own check as the process ends (exit
# status 127). A suite starts some 350.
scripts/install-deps.sh cmake make python3 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  wine wine64 wine64-preloader googletest unzip
jobs=${JOBS:-$(nproc)}
source scripts/windows.sh

dir=$windows_dir
echo "=== $dir: mingw-w64 cross build, tests under wine"
configure_windows_build
cmake --build "$dir" -j "$jobs"

# A prefix of its own, set up before the tests: otherwise wine's background
# processes start during the first test and hold its output pipes open.
# Wine's own errors (and only those) go to standard error, where a test that
# fails shows them.
export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all,err+all
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wine wineboot -i </dev/null >/dev/null 2>&1
# A crash ends the program instead of starting a debugger.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f \
  </dev/null >/dev/null 2>&1
ctest --test-dir "$dir" --output-on-failure -j "$jobs"

echo "=== the release zip's programs on the example, under wine"
build_windows_zip
run=$windows_release/example-run
rm -rf "$run"
mkdir -p "$run"
unzip -q "$windows_zip" -d "$run"
cp example/table.dat example/iso.dat "$run"/
programs=quorvel-$windows_version-win64
(cd "$run" && wine "$programs/quorvel.exe" >stdout.txt 2>stderr.txt </dev/null) ||
  { cat "$run/stdout.txt" "$run/stderr.txt"; echo "the zip's quorvel.exe failed"; exit 1; }
grep -qx 'Block count: 0x00000005' "$run/stdout.txt" && [ "$(tail -c 9 "$run/stdout.txt")" = $'\nOpen ISO' ] &&
  [ ! -s "$run/stderr.txt" ] || { cat "$run/stdout.txt" "$run/stderr.txt"; echo "the zip's quorvel.exe printed otherwise"; exit 1; }
# final.dat as hashlib makes it from the example.
python3 - "$run" <<'EOF_PYTHON' || { echo "the zip's quorvel.exe wrote another final.dat"; exit 1; }
import hashlib, struct, sys
run = sys.argv[1]
table, image = (open("%s/%s" % (run, name), "rb").read() for name in ("table.dat", "iso.dat"))
expected = b""
for at in range(0, len(table) - 31, 32):
    offset, length = struct.unpack_from("<IH", table, at)
    block = image[offset:offset + length]
    expected += struct.pack("<IH", offset, length) + b"\x01\x00" + hashlib.sha1(block).digest()[:16] + bytes(8)
final = open(run + "/final.dat", "rb").read()
sys.exit(len(final) != 160 or final != expected)
EOF_PYTHON
checked=$(cd "$run" && wine "$programs/quorvel-check.exe" </dev/null) && [ "$checked" = "iso.dat: 5 records checked, all match" ] ||
  { echo "the zip's quorvel-check.exe said: $checked"; exit 1; }
echo "$programs.zip: quorvel.exe wrote the example's final.dat, quorvel-check.exe: $checked"
echo "Windows tests passed."
