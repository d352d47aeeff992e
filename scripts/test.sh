#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every
# test (with a smoke run of the benchmark), then again in an AddressSanitizer
# + UndefinedBehaviorSanitizer build, a ThreadSanitizer build, a build with
# OpenSSL's SHA-1, one that takes mbed TLS's SHA-1 through PSA Crypto, and
# one with the portable POSIX fallbacks in place of the Linux calls.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake g++ make libmbedtls-dev libssl-dev libgtest-dev python3 strace acl

jobs=$(nproc)

build_and_test() {
  local dir=$1
  shift
  echo "=== $dir: $*"
  cmake -S . -B "$dir" -DQUORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_BENCH=ON
build_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address
build_and_test build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=thread
build_and_test build/openssl -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SHA1_BACKEND=openssl
build_and_test build/psa -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_MBEDTLS_PSA=ON
build_and_test build/portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FEATURE_CHECKS=OFF
echo "All tests passed."
