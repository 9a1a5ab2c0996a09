#!/usr/bin/env bash
# Runs every fuzz harness for longer than the test command does.
# Usage: scripts/fuzz.sh [seconds per harness, default 600]
# New inputs collect in build/fuzz/fuzz/corpus/<harness>; copy the
# interesting ones into fuzz/corpus/<harness> to keep them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$root"
seconds="${1:-600}"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DFUZZ_SECONDS="$seconds" -DFUZZ_SEED=0 >/dev/null
cmake --build "$root/build/fuzz" --target fuzzers
ctest --test-dir "$root/build/fuzz" --output-on-failure -j "$(nproc)" -L fuzz
