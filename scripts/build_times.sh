#!/usr/bin/env bash
# Prints where a build's time went, from ninja's own log: the slowest units
# and the sum per folder. Usage: scripts/build_times.sh [build dir] [count]
# A unit served from the compiler cache shows its (short) cache time, so
# read a cold build's log for compile costs.
set -euo pipefail
dir=${1:-build/test}
count=${2:-25}
log="$dir/.ninja_log"
[[ -f $log ]] || { echo "no ninja log in $dir" >&2; exit 1; }
# The log appends; the last line per output is the latest build of it.
awk -F'\t' 'NR > 1 { last[$4] = $2 - $1 } END { for (t in last) printf "%d\t%s\n", last[t], t }' "$log" \
  | sort -rn > "${TMPDIR:-/tmp}/build_times.$$"
trap 'rm -f "${TMPDIR:-/tmp}/build_times.$$"' EXIT
total=$(awk '{ s += $1 } END { printf "%.0f", s / 1000 }' "${TMPDIR:-/tmp}/build_times.$$")
units=$(wc -l < "${TMPDIR:-/tmp}/build_times.$$")
echo "$dir: $units outputs, ${total} s of compile and link time in all"
echo "-- slowest $count (seconds)"
head -n "$count" "${TMPDIR:-/tmp}/build_times.$$" | awk -F'\t' '{ printf "%7.1f  %s\n", $1 / 1000, $2 }'
echo "-- per folder (seconds)"
awk -F'\t' '{
    t = $2
    if (index(t, "/CMakeFiles/") == 0) { sum["(links and generated files)"] += $1; next }
    prefix = substr(t, 1, index(t, "/CMakeFiles/") - 1)
    rest = t; sub(/^.*\.dir\//, "", rest)
    key = (index(rest, "/") > 0) ? prefix "/" substr(rest, 1, index(rest, "/") - 1) : prefix
    sum[key] += $1
  } END { for (k in sum) printf "%7.1f  %s\n", sum[k] / 1000, k }' "${TMPDIR:-/tmp}/build_times.$$" | sort -rn | head -n 15
