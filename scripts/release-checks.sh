#!/usr/bin/env bash
# What CI checks beyond the tests: formatting, clang-tidy, the man page,
# install and Debian package, the Windows zip, and a bounded fuzz run of each
# fuzz target.
# FUZZ_SECONDS sets the length of each fuzz run (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake g++ make libmbedtls-dev libssl-dev libgtest-dev libexpat1-dev libarchive-dev zlib1g-dev python3 \
  git clang clang-format clang-tidy libclang-rt-14-dev dpkg-dev file groff-base man-db lintian ccache
source scripts/ccache.sh
jobs=${JOBS:-$(nproc)}
sources=$(git ls-files '*.cpp' '*.h')

echo "=== clang-format"
clang-format --dry-run --Werror $sources

echo "=== clang-tidy"
# compile_commands.json comes with the configure; no source is generated.
cmake -S . -B build/tidy -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DQUORVEL_BUILD_BENCH=ON >/dev/null
run-clang-tidy -p build/tidy -quiet -j "$jobs" $(git ls-files '*.cpp' | sed "s|^|$PWD/|") >build/tidy/report.txt 2>&1 ||
  { grep -E 'error:|warning:' build/tidy/report.txt; exit 1; }
# Then the sources that only the Windows build compiles (test-windows.sh
# configures it; here it is configured where it is missing): the others
# compile there as here. Clang parses them as mingw-w64's g++ would, with
# its libstdc++.
scripts/install-deps.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 unzip
source scripts/windows.sh
[ -f "$windows_dir/compile_commands.json" ] || configure_windows_build
libstdcxx=$(echo | x86_64-w64-mingw32-g++-posix -E -x c++ - -v 2>&1 | sed -n 's|^ \(/.*/include/c++\)$|\1|p')
[ -d "$libstdcxx" ] || { echo "no libstdc++ headers of mingw-w64's g++"; exit 1; }
mingw_args=(--target=x86_64-w64-mingw32 -nostdinc++ "-isystem$libstdcxx" "-isystem$libstdcxx/x86_64-w64-mingw32"
  "-isystem$libstdcxx/backward")
compiled_in() { sed -n 's|^ *"file": "\(.*\)",*$|\1|p' "$1/compile_commands.json" | sort -u; }
windows_only=$(comm -13 <(compiled_in build/tidy) <(compiled_in "$windows_dir") | grep -Fxf <(git ls-files '*.cpp' | sed "s|^|$PWD/|"))
[ -n "$windows_only" ] || { echo "no source that only the Windows build compiles"; exit 1; }
run-clang-tidy -p "$windows_dir" -quiet -j "$jobs" "${mingw_args[@]/#/-extra-arg=}" $windows_only \
  >build/tidy/report-windows.txt 2>&1 || { grep -E 'error:|warning:' build/tidy/report-windows.txt; exit 1; }
echo "clang-tidy: $(compiled_in build/tidy | wc -l) sources of the Linux build, $(wc -w <<<"$windows_only") of the Windows build alone"

echo "=== man pages"
for page in man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
done

echo "=== install and package"
for backend in mbedtls openssl; do
  dir=build/package-$backend
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVEL_WERROR=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DQUORVEL_SHA1_BACKEND=$backend >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  DESTDIR="$PWD/$dir/stage" cmake --install "$dir" --prefix /usr >/dev/null
  completions="usr/share/bash-completion/completions/quorvel usr/share/bash-completion/completions/quorvel-check
    usr/share/zsh/vendor-completions/_quorvel usr/share/zsh/vendor-completions/_quorvel-check"
  for file in usr/bin/quorvel usr/bin/quorvel-check usr/share/man/man1/quorvel.1.gz \
    usr/share/man/man1/quorvel-check.1.gz usr/share/doc/quorvel/README.md usr/share/doc/quorvel/NEWS \
    usr/share/doc/quorvel/LICENSE usr/share/doc/quorvel/copyright usr/share/doc/quorvel/changelog.gz \
    $completions; do
    [ -f "$dir/stage/$file" ] || { echo "install is missing $file"; exit 1; }
  done
  (cd "$dir" && cpack -G DEB >/dev/null)
  deb=$(ls "$dir"/quorvel_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$deb: Depends: $depends"
  case $backend in
    mbedtls) want=libmbedcrypto ;;
    openssl) want= ;;
  esac
  # The whole image's digests (libcrypto, in libssl3, whatever the backend,
  # and zlib) and the DAT reader's XML and zips.
  for want in $want libssl3 zlib1g libexpat1 libarchive13; do
    grep -q "$want" <<<"$depends" || { echo "the package does not depend on $want"; exit 1; }
  done
  contents=$(dpkg-deb -c "$deb")
  for file in usr/bin/quorvel usr/bin/quorvel-check usr/share/man/man1/quorvel.1.gz \
    usr/share/man/man1/quorvel-check.1.gz usr/share/doc/quorvel/copyright usr/share/doc/quorvel/NEWS \
    $completions; do
    grep -q "\./$file\$" <<<"$contents" || { echo "no $file in $deb"; exit 1; }
  done
  # Errors only: warnings and notes are shown but don't fail the checks.
  lintian --tag-display-limit 0 "$deb" >"$dir/lintian.txt" 2>&1 || true
  cat "$dir/lintian.txt"
  ! grep -q '^E:' "$dir/lintian.txt" || { echo "lintian reports errors for $deb"; exit 1; }
done

# The package installs with apt and works; only where quorvel isn't installed
# already, so that a developer's own installation is left alone.
if ! dpkg-query -W quorvel >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  deb=$(ls "$PWD"/build/package-mbedtls/quorvel_*.deb)
  apt-get install -y -qq "$deb" >/dev/null
  trap 'apt-get purge -y -qq quorvel >/dev/null' EXIT
  run=$(mktemp -d)
  cp example/table.dat example/iso.dat "$run"/
  (cd "$run" && quorvel >stdout.txt)
  grep -q '^Block count: 0x00000005$' "$run/stdout.txt" || { echo "installed quorvel failed"; exit 1; }
  [ "$(stat -c %s "$run/final.dat")" -eq 160 ] || { echo "installed quorvel wrote no hash table"; exit 1; }
  checked=$(cd "$run" && quorvel-check --table table.dat) && [ "$checked" = "iso.dat: 5 records checked, all match" ] ||
    { echo "installed quorvel-check failed"; exit 1; }
  digests=$(cd "$run" && quorvel-check -j 2 --digests=crc32 | tail -1) &&
    [ "$digests" = "CRC32 (iso.dat) = $(python3 -c 'import zlib; print("%08x" % zlib.crc32(open("example/iso.dat", "rb").read()))')" ] ||
    { echo "installed quorvel-check gave no digest"; exit 1; }
  rm -rf "$run"
  man -w quorvel >/dev/null && man -w quorvel-check >/dev/null || { echo "man finds no page"; exit 1; }
  for program in quorvel quorvel-check; do
    bash -c "source /usr/share/bash-completion/completions/$program && complete -p $program" >/dev/null ||
      { echo "the installed bash completion of $program does not load"; exit 1; }
  done
  echo "the package installs, runs, and has its man pages and completions"
fi

echo "=== Windows zip"
# The zip that test-windows.sh built and ran, built here where it is missing.
build_windows_zip
dir=$windows_release
version=$windows_version
zip=$windows_zip
[ -f "$zip" ] || { echo "no $zip"; exit 1; }
listing=$(unzip -Z1 "$zip")
for file in quorvel.exe quorvel-check.exe README.md NEWS LICENSE; do
  grep -qx "quorvel-$version-win64/$file" <<<"$listing" || { echo "$zip has no $file"; exit 1; }
done
# Only the system's own DLLs: the C++ runtime and threads are linked in.
for exe in "$dir/builder/quorvel.exe" "$dir/checker/quorvel-check.exe"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$(basename "$exe") imports: $(tr '\n' ' ' <<<"$dlls")"
  for dll in $dlls; do
    case $dll in
      kernel32.dll | bcrypt.dll | shell32.dll | shlwapi.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll) ;;
      *) echo "$exe imports $dll, which is not a system DLL"; exit 1 ;;
    esac
  done
done
# The manifest (resource type 24) and the version resource (type 16) in both
# programs as the zip holds them, stripped.
rm -rf "$dir/unzipped"
unzip -q "$zip" -d "$dir/unzipped"
for exe in quorvel.exe quorvel-check.exe; do
  file=$dir/unzipped/quorvel-$version-win64/$exe
  # The entries of the type table, the least indented.
  types=$(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[0-9a-f]*   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p')
  grep -qx 0x000018 <<<"$types" && grep -qx 0x000010 <<<"$types" &&
    grep -aq '<longPathAware' "$file" || { echo "$exe in $zip has no manifest or no version resource"; exit 1; }
done
echo "$zip: $(tr '\n' ' ' <<<"$listing")"

echo "=== fuzz (${FUZZ_SECONDS:-30} s each)"
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_FUZZ=ON -DBUILD_TESTING=OFF \
  -DQUORVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs" >/dev/null
# Side by side: each run takes one CPU for its time.
fuzz_runs=()
for name in records util dat clrmamepro; do
  corpus=build/fuzz/corpus-$name
  mkdir -p "$corpus"
  cp tests/fuzz/corpus/$name/* "$corpus"/
  build/fuzz/tests/fuzz/fuzz_$name -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=1 \
    "$corpus" >build/fuzz/fuzz_$name.log 2>&1 &
  fuzz_runs+=("$! $name")
done
for run in "${fuzz_runs[@]}"; do
  read -r pid name <<<"$run"
  wait "$pid" || { tail -40 build/fuzz/fuzz_$name.log; exit 1; }
  grep -E '^stat::number_of_executed_units' build/fuzz/fuzz_$name.log | sed "s/^/fuzz_$name: /"
done
echo "Release checks passed."
