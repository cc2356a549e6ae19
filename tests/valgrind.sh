#!/usr/bin/env bash
# The black-box tests once more with the daemon under valgrind memcheck
# (--leak-check=full): fails on any memory error or leaked block in any daemon
# process. Cases that read the process title from /proc are left out: under
# valgrind the title is written into the client's copy of the arguments,
# which /proc does not show; the relay fault table (EveryStep) too, for time;
# and the option table, whose getopt complaints name argv[0], which valgrind
# replaces with the daemon's path.
#   LARKPOST_VALGRIND_BUILD (default build-valgrind), LARKPOST_VALGRIND_PORT (25574)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LARKPOST_VALGRIND_BUILD:-build-valgrind}"
port="${LARKPOST_VALGRIND_PORT:-25574}"
cmake -B "$build" -DLARKPOST_TEST_PORT="$port" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j8 --target larkpost_tests larkpost_test_daemon >/dev/null
logs="$(cd "$build" && pwd)/valgrind-logs"
rm -rf "$logs" && mkdir -p "$logs" && chmod 1777 "$logs"  # an unprivileged daemon logs too
LARKPOST_TEST_VALGRIND="$logs" "$build/tests/larkpost_tests" \
  --gtest_filter='-*Title*:*title*:*Cmdline*:*Argv*:*ProcessName*:EveryStep/*:Options.FirstOptionDecidesBetweenListingAndUsage' --gtest_brief=1
count=$(ls "$logs" | wc -l)
bad=$(find "$logs" -type f -size +0 | sort)
if [ -n "$bad" ]; then
  for f in $bad; do echo "== $f"; cat "$f"; done
  echo "valgrind: errors or leaks in $(echo "$bad" | wc -l) of $count daemon processes"
  exit 1
fi
echo "valgrind: $count daemon processes, no error, no leak"
