#!/usr/bin/env bash
# Line coverage of the daemon's core (the files cmake/LarkpostDaemon.cmake
# lists) from the fuzz targets' corpora: builds the targets with clang's
# source-based coverage in a tree of their own (LARKPOST_FUZZ_COVERAGE, see
# fuzz/CMakeLists.txt), runs each once over each input (-runs=0), merges
# the profiles and reports.
# Usage: fuzz/coverage.sh [target ...] (default: every target)
#   LARKPOST_FUZZ_BUILD: build directory of fuzz/run.sh (default build-fuzz);
#     the coverage tree is its coverage/
#   LARKPOST_FUZZ_PORT: loopback port of fuzz_run's scripted relays (default 30725)
#   LARKPOST_COVERAGE_CORPORA: "seeds" (fuzz/corpus only, the default) or
#     "all" (also what fuzz/run.sh found in its build tree)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LARKPOST_FUZZ_BUILD:-build-fuzz}"
cxx="${CXX_FUZZ:-clang++}"
profdata="${LLVM_PROFDATA:-llvm-profdata}"
cov="${LLVM_COV:-llvm-cov}"
targets="${*:-records transaction run transaction_std}"
out="$build/coverage"
mkdir -p "$out"
rm -f "$out"/*.profraw "$out"/all.profdata
if ! cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DLARKPOST_FUZZ=ON -DLARKPOST_FUZZ_COVERAGE=ON \
    -DLARKPOST_FUZZ_PORT="${LARKPOST_FUZZ_PORT:-30725}" -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF \
    >"$out/configure.log" 2>&1 ||
  ! cmake --build "$out" --target larkpost_fuzz -j 8 >"$out/build.log" 2>&1; then
  tail -n 40 "$out/configure.log" "$out/build.log" 2>/dev/null
  echo "fuzz/coverage.sh: a target did not build" >&2
  exit 1
fi
mapfile -t core <"$out/fuzz/core-sources.txt"
objects=()
for t in $targets; do
  corpora=("fuzz/corpus/${t%_std}")
  [ "${LARKPOST_COVERAGE_CORPORA:-seeds}" = all ] && [ -d "$build/corpus_$t" ] && corpora+=("$build/corpus_$t")
  LLVM_PROFILE_FILE="$out/$t.profraw" "$out/fuzz/fuzz_$t" -runs=0 "${corpora[@]}" >"$out/$t.log" 2>&1
  objects+=(-object "$out/fuzz/fuzz_$t")
done
"$profdata" merge -sparse "$out"/*.profraw -o "$out/all.profdata"
"$cov" report "${objects[@]:1}" -instr-profile="$out/all.profdata" "${core[@]}"
