#!/usr/bin/env bash
# Installs what is missing, builds tarnwick and runs every test: all tests in
# the normal tree, the fuzz harnesses briefly (scripts/fuzz.sh runs them
# longer), then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so a clone elsewhere (CI) hits the same cache.
export CCACHE_BASEDIR="$root"
jobs=$(nproc)
# Proxies of the environment must not reach the tests' local servers.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

if [[ -f "$root/tests/package.json" ]]; then
  (cd "$root/tests" && npm ci --no-audit --no-fund --loglevel=error)
fi

echo "== build (normal tree)"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/test"
echo "== tests (normal tree)"
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"

echo "== fuzz harnesses (clang, libFuzzer; ${FUZZ_SECONDS:-15} s each)"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DFUZZ_SECONDS="${FUZZ_SECONDS:-15}" -DFUZZ_SEED=1 >/dev/null
cmake --build "$root/build/fuzz" --target fuzzers
ctest --test-dir "$root/build/fuzz" --output-on-failure -j "$jobs" -L fuzz

echo "== build (sanitizers)"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$root/build/asan"
# One at a time: two sanitized tests side by side on two cores starve the
# web broadcast test's reader (see the closing note of the safety issue).
echo "== unit tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j 1 -L unit
echo "== all tests passed"
