#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer and runs them all (about four
# minutes on 8 cores): parallel sessions, stop during a turn, the inbox, web
# broadcast and shutdown, MCP over pipes and HTTP, reconnects, and the tests
# of everything else, whose helpers run threads too. Kept out of the test
# command: a third full build does not fit CI's time on a machine with a
# cold cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$root"
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TSAN=ON \
  -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$root/build/tsan" --target tw_unit_tests tarnwick tw_log_writer
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$root/build/tsan" --output-on-failure -j "$(nproc)" -L unit
