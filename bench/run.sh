#!/usr/bin/env bash
# Builds quorvel with each SHA-1 backend (Release) and runs the benchmark.
# Arguments go to run_bench.py, e.g. --image-mib 64 --runs 3.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake g++ make libmbedtls-dev libssl-dev python3

builds=()
for backend in mbedtls openssl; do
  dir=build/bench-$backend
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_SHA1_BACKEND=$backend >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
  builds+=(--build "$dir")
done
exec python3 bench/run_bench.py "${builds[@]}" "$@"
