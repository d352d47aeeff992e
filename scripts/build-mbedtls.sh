#!/usr/bin/env bash
# Builds one release of mbed TLS from its archive and installs it into
# PREFIX, for test builds against the versions that Debian doesn't ship.
#
#   scripts/build-mbedtls.sh VERSION PREFIX
#
# The archive is mbedtls-VERSION.tar.xz in MBEDTLS_ARCHIVES (../shared/mbedtls
# beside the project by default). Does nothing when PREFIX already holds an
# installation of that archive, so that reruns cost nothing; an interrupted
# build leaves no mark and is done again. JOBS sets the parallel jobs.
set -euo pipefail

[ $# -eq 2 ] || { echo "Usage: $0 VERSION PREFIX" >&2; exit 2; }
version=$1
prefix=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
archive="${MBEDTLS_ARCHIVES:-$root/../shared/mbedtls}/mbedtls-$version.tar.xz"
jobs=${JOBS:-$(nproc)}

[ -f "$archive" ] || { echo "$0: no archive $archive" >&2; exit 1; }
# The mark names the archive's contents, so that a new archive of the same
# version is built again.
mark="$version $(sha256sum "$archive" | cut -d' ' -f1)"
if [ "$(cat "$prefix/.quorvel-mbedtls" 2>/dev/null)" = "$mark" ]; then
  echo "mbed TLS $version: already installed in $prefix"
  exit 0
fi

# Release archives before 4.0 carry their generated sources; 4.x generates
# some with Python 3, jinja2 and jsonschema. The interpreter is named to the
# build, since mbed TLS's own search may find a different one.
python=$(command -v python3 || true)
if [ "${version%%.*}" -ge 4 ] && ! { [ -n "$python" ] && "$python" -c 'import jinja2, jsonschema' 2>/dev/null; }; then
  "$root/scripts/install-deps.sh" python3 python3-jinja2 python3-jsonschema
  python=/usr/bin/python3  # the interpreter those packages serve
fi

python_option=()
[ -n "$python" ] && python_option=(-DPython3_EXECUTABLE="$python")

# Only a folder that this script installed into is emptied.
if [ -n "$(ls -A "$prefix" 2>/dev/null)" ] && [ ! -f "$prefix/.quorvel-mbedtls" ]; then
  echo "$0: $prefix holds files of something else; name an empty or new folder" >&2
  exit 1
fi
work="$prefix.work"
rm -rf "$prefix" "$work"
mkdir -p "$work"
echo "mbed TLS $version: building into $prefix"
tar -xJf "$archive" -C "$work"
source_dir="$work/mbedtls-$version"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF "${python_option[@]}" >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" >/dev/null
rm -rf "$work"
echo "$mark" >"$prefix/.quorvel-mbedtls"
