#!/usr/bin/env bash
# The black-box tests once more with the daemon under valgrind memcheck
# (--leak-check=full): fails on any memory error or leaked block in any daemon
# process. Cases that read the process title from /proc are left out: under
# valgrind the title is written into the client's copy of the arguments,
# which /proc does not show; the relay fault table (EveryStep) too, for time;
# and the option table, whose getopt complaints name argv[0], which valgrind
# replaces with the daemon's path. The cases are split into shards (gtest's
# sharding), one test process each, side by side: each process takes a
# sandbox slot of its own.
#   LARKPOST_VALGRIND_BUILD (default build-valgrind), LARKPOST_VALGRIND_PORT (25574),
#   LARKPOST_VALGRIND_SHARDS (4; at most the tree's slots, 8)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LARKPOST_VALGRIND_BUILD:-build-valgrind}"
port="${LARKPOST_VALGRIND_PORT:-25574}"
shards="${LARKPOST_VALGRIND_SHARDS:-4}"
cmake -B "$build" -DLARKPOST_TEST_PORT="$port" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j8 --target larkpost_tests larkpost_test_daemon larkpost-queue >/dev/null
logs="$(cd "$build" && pwd)/valgrind-logs"
outs="$(cd "$build" && pwd)/valgrind-shards"
rm -rf "$logs" "$outs" && mkdir -p "$logs" "$outs" && chmod 1777 "$logs"  # an unprivileged daemon logs too
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i LARKPOST_TEST_VALGRIND="$logs" "$build/tests/larkpost_tests" \
    --gtest_filter='-*Title*:*title*:*Cmdline*:*Argv*:*ProcessName*:EveryStep/*:Options.FirstOptionDecidesBetweenListingAndUsage' \
    --gtest_brief=1 >"$outs/$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if wait "${pids[$i]}"; then echo "== shard $i of $shards"; else echo "== shard $i of $shards: FAILED"; failed=1; fi
  cat "$outs/$i.log"
done
[ $failed -eq 0 ] || exit 1
count=$(ls "$logs" | wc -l)
bad=$(find "$logs" -type f -size +0 | sort)
if [ -n "$bad" ]; then
  for f in $bad; do echo "== $f"; cat "$f"; done
  echo "valgrind: errors or leaks in $(echo "$bad" | wc -l) of $count daemon processes"
  exit 1
fi
echo "valgrind: $count daemon processes in $shards shards, no error, no leak"
