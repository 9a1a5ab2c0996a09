#!/usr/bin/env bash
# Installs what is missing, builds tarnwick and runs every test: all tests in
# the normal tree, then, from one clang tree, the fuzz harnesses briefly
# (scripts/fuzz.sh runs them longer) and the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer. scripts/build_times.sh
# shows which units a build spent its time on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so a clone elsewhere (CI) hits the same cache.
export CCACHE_BASEDIR="$root"
jobs=$(nproc)
# Proxies of the environment must not reach the tests' local servers.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

# Each phase prints its time; the summary at the end shows where the run went.
summary=""
run_start=$SECONDS
phase() {
  local name=$1; shift
  echo "== $name"
  local start=$SECONDS
  "$@"
  summary+=$(printf '%6d s  %s' $((SECONDS - start)) "$name")$'\n'
}

test_peers() {
  if [[ -f "$root/tests/package.json" ]]; then
    (cd "$root/tests" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
build_normal() {
  cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build/test"
}
tests_normal() {
  ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"
}
# One clang tree serves the fuzz harnesses and the sanitized unit tests: the
# libraries carry libFuzzer's coverage hooks and ASan/UBSan, and only the
# harnesses link the fuzzer's main.
build_sanitized() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/san" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTARNWICK_SANITIZE=ON -DTARNWICK_FUZZ=ON -DTARNWICK_BENCH=OFF \
    -DFUZZ_SECONDS="${FUZZ_SECONDS:-15}" -DFUZZ_SEED=1 >/dev/null
  cmake --build "$root/build/san" --target tw_unit_tests fuzzers
}
fuzz_harnesses() {
  ctest --test-dir "$root/build/san" --output-on-failure -j "$jobs" -L fuzz
}
tests_sanitized() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/san" --output-on-failure -j "$jobs" -L unit
}

phase "packages" "$root/scripts/deps.sh" --test
phase "test peers (npm)" test_peers
phase "build (normal tree)" build_normal
phase "tests (normal tree)" tests_normal
phase "build (clang: sanitizers and fuzz harnesses)" build_sanitized
phase "fuzz harnesses (${FUZZ_SECONDS:-15} s each)" fuzz_harnesses
phase "unit tests (sanitizers)" tests_sanitized
echo "== all tests passed in $(( (SECONDS - run_start) / 60 )) min $(( (SECONDS - run_start) % 60 )) s"
printf '%s' "$summary"
