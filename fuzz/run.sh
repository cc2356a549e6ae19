#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzzer, ASan, UBSan) and runs each
# for a bounded time, side by side, at most LARKPOST_FUZZ_JOBS at once (the
# wall time is the seconds times the rounds that takes). Fails on any crash,
# sanitizer report or broken check.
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

# A site for the fuzzed code: its home in the build tree, short time limits,
# the relays on a high loopback port, the tests' Message-ID: key (SipHash's
# test key). config <dir> <home> [standard framing: 0 or 1]
fuzz_key="0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f"
config() {
  mkdir -p "$1" "$2/out"
  local home
  home="$(cd "$2" && pwd)"
  sed -e "s|@LARKPOST_HOME_DIR@|$home|" \
      -e 's|@LARKPOST_MAIL_DOMAIN@|bbs.example.org|' \
      -e 's|@LARKPOST_PRIMARY_RELAY@|127.0.0.1|' -e 's|@LARKPOST_SECONDARY_RELAY@|127.0.0.2|' \
      -e 's|@LARKPOST_PRIMARY_LABEL@|example|' -e 's|@LARKPOST_SECONDARY_LABEL@|provider|' \
      -e 's|@LARKPOST_PRIMARY_ROUTES_C@|".edu.example", ".bbsnet.example", "sister.example.net", "bbs.example.org"|' \
      -e "s|#cmakedefine01 LARKPOST_STANDARD_SMTP|#define LARKPOST_STANDARD_SMTP ${3:-0}|" \
      -e 's|#cmakedefine01 LARKPOST_REPORT_SENT|#define LARKPOST_REPORT_SENT 0|' \
      -e "s|@LARKPOST_SMTP_PORT@|$port|" -e 's|@LARKPOST_SEND_INTERVAL@|180|' \
      -e 's|@LARKPOST_CONNECT_TIMEOUT@|1|' -e 's|@LARKPOST_REPLY_TIMEOUT@|1|' \
      -e 's|@LARKPOST_DATA_END_TIMEOUT@|1|' -e 's|@LARKPOST_WRITE_TIMEOUT@|1|' \
      -e 's|@LARKPOST_QUEUE_LIFETIME@|432000|' -e 's|@LARKPOST_DELETIONS_IN_FLIGHT@|8|' \
      -e "s|@LARKPOST_PRIMARY_PORT_C@|$port|" -e "s|@LARKPOST_SECONDARY_PORT_C@|$port|" \
      -e 's|@LARKPOST_PRIMARY_TLS_C@|0|' -e 's|@LARKPOST_SECONDARY_TLS_C@|0|' -e 's|@LARKPOST_TLS_USED@|0|' \
      -e 's|@LARKPOST_PRIMARY_NAME@||' -e 's|@LARKPOST_SECONDARY_NAME@||' \
      -e 's|@LARKPOST_PRIMARY_AUTH_FILE@||' -e 's|@LARKPOST_SECONDARY_AUTH_FILE@||' \
      -e 's|@LARKPOST_TLS_CA_FILE@|/etc/ssl/certs/ca-certificates.crt|' -e 's|@LARKPOST_CHARSET@||' \
      -e "s|@LARKPOST_MESSAGE_ID_KEY_C@|$fuzz_key|" \
      include/config.h.in > "$1/config.h"
  ! grep -q '@' "$1/config.h" || { echo "fuzz/run.sh: unfilled value in $1/config.h" >&2; exit 1; }
}
config "$build" "$build/home"
# The run has a home of its own: the listing target rewrites the other's index.
config "$build/run" "$build/home-run"
config "$build/std" "$build/home" 1

# transaction_std: the transaction in standard CR LF framing, from the same seeds.
targets="records transaction run transaction_std"
confdir() {
  case "$1" in
  run) echo "$build/run" ;;
  *_std) echo "$build/std" ;;
  *) echo "$build" ;;
  esac
}
# Each target is built with the daemon's core: every file of util/ but main.cpp.
core=$(ls util/*.cpp | grep -v '^util/main\.cpp$')
# The targets are compiled side by side; each wait says whether its own failed.
pids=""
for t in $targets; do
  "$cxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I "$(confdir "$t")" -I include -I util -o "$build/fuzz_$t" "fuzz/fuzz_${t%_std}.cpp" $core -lpthread &
  pids="$pids $!"
done
for pid in $pids; do
  wait "$pid" || { echo "fuzz/run.sh: a target did not build" >&2; exit 1; }
done

fuzz_one() {
  local t="$1"
  mkdir -p "$build/corpus_$t"
  # The committed seeds stay as they are; what the run finds goes to the build tree.
  if ! "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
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
