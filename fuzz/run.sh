#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzzer, ASan, UBSan) through CMake
# (LARKPOST_FUZZ, fuzz/CMakeLists.txt) and runs each for a bounded time, side
# by side, at most LARKPOST_FUZZ_JOBS at once (the wall time is the seconds
# times the rounds that takes). Fails on any crash, sanitizer report or
# broken check.
# Usage: fuzz/run.sh [seconds per target, default 60]
#   LARKPOST_FUZZ_BUILD: build directory (default build-fuzz)
#   LARKPOST_FUZZ_JOBS:  fuzzers at once (default 2)
#   LARKPOST_FUZZ_PORT:  loopback port of fuzz_run's scripted relays (default 30725)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${LARKPOST_FUZZ_BUILD:-build-fuzz}"
jobs="${LARKPOST_FUZZ_JOBS:-2}"
port="${LARKPOST_FUZZ_PORT:-30725}"
cxx="${CXX_FUZZ:-clang++}"

# The targets' own tree (fuzz/CMakeLists.txt): their sites, the daemon's
# core from the list every daemon is built from, clang's fuzzer, ASan and
# UBSan; the daemon itself is not built there.
mkdir -p "$build"
if ! cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DLARKPOST_FUZZ=ON -DLARKPOST_FUZZ_PORT="$port" \
    -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF >"$build/configure.log" 2>&1 ||
  ! cmake --build "$build" --target larkpost_fuzz -j 8 >"$build/build.log" 2>&1; then
  tail -n 40 "$build/configure.log" "$build/build.log" 2>/dev/null
  echo "fuzz/run.sh: a target did not build" >&2
  exit 1
fi

# transaction_std: the transaction in standard CR LF framing, from the same seeds.
targets="records transaction run transaction_std"

fuzz_one() {
  local t="$1"
  mkdir -p "$build/corpus_$t"
  # The committed seeds stay as they are; what the run finds goes to the build tree.
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/crash_$t-" "$build/corpus_$t" "fuzz/corpus/${t%_std}" >"$build/fuzz_$t.log" 2>&1; then
    echo "== fuzz_$t FAILED"; tail -n 40 "$build/fuzz_$t.log"; return 1
  fi
}
# Lanes run side by side, each its share of the targets one after another.
lane() {
  local rc=0 t
  for t in "$@"; do fuzz_one "$t" || rc=1; done
  return "$rc"
}
set -- $targets
pids=""
for ((k = 0; k < jobs && k < $#; k++)); do
  share=""
  i=0
  for t in $targets; do
    [ $((i % jobs)) -eq "$k" ] && share="$share $t"
    i=$((i + 1))
  done
  lane $share &
  pids="$pids $!"
done
status=0
for pid in $pids; do
  wait "$pid" || status=1
done
for t in $targets; do
  echo "fuzz_$t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/fuzz_$t.log" | tail -n 1 || true)" \
       "$(grep -E 'stat::number_of_executed_units' "$build/fuzz_$t.log" || true)"
done
exit "$status"
