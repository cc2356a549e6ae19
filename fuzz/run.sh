#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzzer, ASan, UBSan) and runs each
# for a bounded time, both at once. Fails on any crash, sanitizer report or
# broken check. Usage: fuzz/run.sh [seconds per target, default 60]
#   LARKPOST_FUZZ_BUILD: build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${LARKPOST_FUZZ_BUILD:-build-fuzz}"
mkdir -p "$build/home/out"
home="$(cd "$build/home" && pwd)"
cxx="${CXX_FUZZ:-clang++}"

# A site for the fuzzed code: home in the build tree, short time limits.
sed -e "s|@LARKPOST_HOME_DIR@|$home|" \
    -e 's|@LARKPOST_MAIL_DOMAIN@|bbs.example.org|' \
    -e 's|@LARKPOST_PRIMARY_RELAY@|127.0.0.1|' -e 's|@LARKPOST_SECONDARY_RELAY@|127.0.0.2|' \
    -e 's|@LARKPOST_PRIMARY_LABEL@|example|' -e 's|@LARKPOST_SECONDARY_LABEL@|provider|' \
    -e 's|@LARKPOST_PRIMARY_ROUTES_C@|".edu.example", ".bbsnet.example", "sister.example.net", "bbs.example.org"|' \
    -e 's|#cmakedefine01 LARKPOST_STANDARD_SMTP|#define LARKPOST_STANDARD_SMTP 0|' \
    -e 's|@LARKPOST_SMTP_PORT@|25|' -e 's|@LARKPOST_SEND_INTERVAL@|180|' \
    -e 's|@LARKPOST_CONNECT_TIMEOUT@|1|' -e 's|@LARKPOST_REPLY_TIMEOUT@|1|' \
    -e 's|@LARKPOST_DATA_END_TIMEOUT@|1|' -e 's|@LARKPOST_WRITE_TIMEOUT@|1|' \
    -e 's|@LARKPOST_QUEUE_LIFETIME@|432000|' \
    include/config.h.in > "$build/config.h"
! grep -q '@' "$build/config.h" || { echo "fuzz/run.sh: unfilled value in config.h" >&2; exit 1; }

targets="records transaction"
for t in $targets; do
  "$cxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I "$build" -I include -o "$build/fuzz_$t" "fuzz/fuzz_$t.cpp" -lpthread
done

pids=""
for t in $targets; do
  mkdir -p "$build/corpus_$t"
  # The committed seeds stay as they are; what the run finds goes to the build tree.
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crash_$t-" "$build/corpus_$t" "fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1 &
  pids="$pids $!"
done
status=0
set -- $targets
for pid in $pids; do
  if ! wait "$pid"; then
    echo "== fuzz_$1 FAILED"; tail -n 40 "$build/fuzz_$1.log"; status=1
  fi
  shift
done
for t in $targets; do
  echo "fuzz_$t: $(grep -E '^#[0-9]+ +DONE' "$build/fuzz_$t.log" | tail -n 1 || true)" \
       "$(grep -E 'stat::number_of_executed_units' "$build/fuzz_$t.log" || true)"
done
exit "$status"
