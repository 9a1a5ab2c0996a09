#!/usr/bin/env bash
# Builds and runs the contact directory (default 127.0.0.1:8000) through which
# agents with the contact toolkit find each other. Usage: scripts/directory.sh [-host H] [-port P]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --target tarnwick-directory
exec "$root/build/release/tarnwick-directory" "$@"
