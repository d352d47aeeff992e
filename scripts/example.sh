#!/usr/bin/env bash
# Installs what is missing, builds quorvel and runs it on the bundled example
# in a scratch copy, shows what it printed and what it wrote, then checks the
# image against that hash table with quorvel-check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake g++ make libmbedtls-dev libssl-dev libexpat1-dev libarchive-dev zlib1g-dev

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null

run=build/example-run
rm -rf "$run"
mkdir -p "$run"
cp example/table.dat example/iso.dat "$run"/
status=0
(cd "$run" && ../release/builder/quorvel) || status=$?
echo
echo "--- exit status: $status"
echo "--- $run/final.dat ($(stat -c %s "$run/final.dat") bytes):"
od -A x -t x1 "$run/final.dat"
[ "$status" -eq 0 ] || exit "$status"
echo "--- quorvel-check --table table.dat:"
(cd "$run" && ../release/checker/quorvel-check --table table.dat)
