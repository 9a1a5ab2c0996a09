#!/usr/bin/env bash
# Installs what is missing, builds tarnwick and runs every test: the browser
# and interoperation tests in the normal tree (GCC, optimised as for release),
# then, from one clang tree, the fuzz harnesses briefly (scripts/fuzz.sh runs
# them longer) and the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer. The unit tests are compiled and run in that tree
# only, not a second time with GCC (that compile took a fifth of the run).
# scripts/build_times.sh shows which units a build spent its time on.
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
  cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_UNIT_TESTS=OFF >/dev/null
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
nice_build_sanitized() {
  # A session of its own is a scheduling group of its own (autogroup): its
  # niceness is set there too, or it would take half the processor.
  echo 19 > /proc/self/autogroup 2>/dev/null || true
  renice -n 19 -p $$ >/dev/null
  build_sanitized
}
fuzz_harnesses() {
  ctest --test-dir "$root/build/san" --output-on-failure -j "$jobs" -L fuzz
}
tests_sanitized() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/san" --output-on-failure -j "$jobs" -L unit
}

# Work that waits on the network or fills idle processor time runs in the
# background: the test peers download while the normal tree compiles, and
# the clang tree compiles at the lowest priority beside the normal tree's
# build and tests, taking only the processor time they leave (the tail of
# a build links one target at a time; the tests wait on sockets and timers
# much of the time).
background() {  # log function: starts it in a session of its own; its pid in bg_pid
  setsid bash -c "$2" > "$1" 2>&1 &
  bg_pid=$!
}
finish() {  # pid log name
  if ! wait "$1"; then
    cat "$2"
    echo "== failed: $3"
    return 1
  fi
}
export root jobs
export -f test_peers build_sanitized nice_build_sanitized
mkdir -p "$root/build"
# Both trees, the compiler cache and the test peers take about 3.5 GB; a full
# disk otherwise shows only as a failed link far into the run.
free_gb=$(df -Pk "$root/build" | awk 'NR == 2 { printf "%d", $4 / 1048576 }')
echo "== disk: ${free_gb} GB free for build/"
if (( free_gb < 5 )); then
  echo "warning: the build needs about 3.5 GB, and the disk has ${free_gb} GB free" >&2
fi
phase "packages" "$root/scripts/deps.sh" --test
# An include that closes a cycle between the folders of src/ fails here, first.
phase "folder layers" python3 "$root/scripts/check_layers.py"
background "$root/build/test-peers.log" test_peers
peers=$bg_pid
background "$root/build/san-build.log" nice_build_sanitized
sanitized=$bg_pid
trap 'for p in $peers $sanitized; do kill -- -"$p" 2>/dev/null || true; done' EXIT
phase "build (normal tree)" build_normal
phase "test peers (npm, downloaded meanwhile)" finish "$peers" "$root/build/test-peers.log" "test peers"
phase "tests (normal tree)" tests_normal
phase "build (clang: sanitizers and fuzz harnesses), what was left" \
  finish "$sanitized" "$root/build/san-build.log" "build (clang)"
phase "fuzz harnesses (${FUZZ_SECONDS:-15} s each)" fuzz_harnesses
phase "unit tests (sanitizers)" tests_sanitized
trap - EXIT
echo "== all tests passed in $(( (SECONDS - run_start) / 60 )) min $(( (SECONDS - run_start) % 60 )) s"
printf '%s' "$summary"
