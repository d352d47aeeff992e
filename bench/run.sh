#!/usr/bin/env bash
# Builds quorvel with each SHA-1 backend (Release), and the baseline: the
# version before a cold image was read front to back (BASELINE, a git
# revision), for the cases that must be no slower than it.
# Then runs the benchmark. Arguments go to run_bench.py, e.g. --image-mib 64
# --runs 3.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake g++ make libmbedtls-dev libssl-dev zlib1g-dev libexpat1-dev libarchive-dev rhash p7zip-full python3 git

builds=()
for backend in mbedtls openssl; do
  dir=build/bench-$backend
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_SHA1_BACKEND=$backend >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
  builds+=(--build "$dir")
done

baseline=${BASELINE:-88cf71a}
source=build/bench-baseline-source
rm -rf "$source" && git worktree prune
git worktree add --detach "$source" "$baseline" >/dev/null 2>&1
cmake -S "$source" -B build/bench-baseline -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench-baseline -j "$(nproc)" >/dev/null
git worktree remove --force "$source"

exec python3 bench/run_bench.py "${builds[@]}" --baseline build/bench-baseline "$@"
