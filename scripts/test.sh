#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every
# test (with a smoke run of the benchmark), in a ThreadSanitizer build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, the plain one and one
# with the portable POSIX fallbacks in place of the Linux calls; then the
# unit tests and the end-to-end tests of the SHA-1 library in a build with
# OpenSSL's SHA-1, one that takes mbed TLS's SHA-1 through PSA Crypto, and
# one each against mbed TLS 3.6 and 4.0: eight builds. All but those two take
# Debian's mbed TLS 2.28; 3.6 and 4.0 are built from their release archives
# in ../shared/mbedtls (scripts/build-mbedtls.sh) into build/deps/, once, so
# that a rerun reuses them, and each of their builds is checked to have
# taken the version it names. JOBS sets the parallel jobs (default: all
# CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake g++ make libmbedtls-dev libssl-dev libgtest-dev libexpat1-dev libarchive-dev zlib1g-dev parallel python3 strace acl gddrescue zsh ccache rhash openssh-server p7zip-full
source scripts/ccache.sh

jobs=${JOBS:-$(nproc)}
export JOBS=$jobs

# Each build compiles in the foreground, on every CPU, and then runs its
# tests in the background (into DIR/ctest.log) while the next one compiles:
# a test run waits on its longest tests more than on the CPUs. The builds
# whose tests take longest come first. At the end each build's tests are
# waited for and shown.
test_runs=()
trap 'wait' EXIT  # a failed build leaves no test run behind
build_and_test() {
  local dir=$1 start=$SECONDS
  shift
  echo "=== $dir: $*"
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DQUORVEL_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >"$dir/configure.log"
  cmake --build "$dir" -j "$jobs"
  echo "$dir: built in $((SECONDS - start)) s"
  (
    start=$SECONDS
    status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${tests_of_build:+$tests_of_build} >"$dir/ctest.log" 2>&1 ||
      status=$?
    echo "$dir: tests ran in $((SECONDS - start)) s" >>"$dir/ctest.log"
    exit $status
  ) &
  test_runs+=("$! $dir")
}

# A build that differs from build/test only in its SHA-1 library: the unit
# tests, and of the end-to-end tests those of what that library decides
# (the classes labelled sha1; tests/CMakeLists.txt).
sha1_build_and_test() {
  tests_of_build="-LE full" build_and_test "$@"
}

# A build against mbed TLS VERSION, built from its archive into
# build/deps/mbedtls-VERSION: the configure must report that version, its
# package there and TARGET, the tests must expect SHA-1 through INTERFACE,
# and both programs must run with that version (not Debian's).
test_against_mbedtls() {
  local version=$1 target=$2 interface=$3
  local prefix="$PWD/build/deps/mbedtls-$version" dir="build/mbedtls-$version" program line
  scripts/build-mbedtls.sh "$version" "$prefix"
  sha1_build_and_test "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix"
  grep -qF -- "-- SHA-1 from mbed TLS $version ($target, package in $prefix/" "$dir/configure.log" ||
    { echo "$dir: the configure did not take mbed TLS $version as $target from $prefix:" >&2
      grep -F "SHA-1 from" "$dir/configure.log" >&2; return 1; }
  grep -qx "QUORVEL_SHA1_INTERFACE:INTERNAL=$interface" "$dir/CMakeCache.txt" ||
    { echo "$dir: the tests do not expect SHA-1 through the $interface interface" >&2; return 1; }
  for program in "$dir/builder/quorvel" "$dir/checker/quorvel-check"; do
    line=$("$program" --version | sed -n 2p)
    [[ $line == "SHA-1: mbed TLS, built against $version, running $version, "* ]] ||
      { echo "$program does not run with mbed TLS $version: $line" >&2; return 1; }
  done
  echo "$dir: $target, $interface; $line"
}

build_and_test build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=thread
build_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address
build_and_test build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_BENCH=ON
build_and_test build/portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FEATURE_CHECKS=OFF
sha1_build_and_test build/openssl -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SHA1_BACKEND=openssl
sha1_build_and_test build/psa -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_MBEDTLS_PSA=ON
test_against_mbedtls 3.6.6 MbedTLS::mbedcrypto one-shot
test_against_mbedtls 4.0.0 MbedTLS::tfpsacrypto psa

failed=()
for run in "${test_runs[@]}"; do
  read -r pid dir <<<"$run"
  if wait "$pid"; then
    echo "=== $dir: $(grep -E '^[0-9]+% tests passed' "$dir/ctest.log"); $(tail -1 "$dir/ctest.log")"
  else
    echo "=== $dir: tests FAILED"
    cat "$dir/ctest.log"
    failed+=("$dir")
  fi
done
echo "ccache: $(ccache --print-stats 2>/dev/null | sed -n 's/^direct_cache_hit\t\(.*\)/\1 hits/p; s/^cache_miss\t\(.*\)/\1 misses/p' | paste -sd ' ')"
[ ${#failed[@]} -eq 0 ] || { echo "Tests failed in: ${failed[*]}" >&2; exit 1; }
echo "All tests passed."
