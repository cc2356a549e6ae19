#!/usr/bin/env bash
# Line coverage of the daemon's core (util/*.cpp but main.cpp) from the fuzz
# targets' corpora: builds
# each target with clang's source-based coverage, runs it once over each
# input (-runs=0), merges the profiles and reports.
# Usage: fuzz/coverage.sh [target ...] (default: every target)
#   LARKPOST_FUZZ_BUILD: build directory of fuzz/run.sh (default build-fuzz);
#     its config.h files are used, so run fuzz/run.sh there first
#   LARKPOST_COVERAGE_CORPORA: "seeds" (fuzz/corpus only, the default) or
#     "all" (also what fuzz/run.sh found in the build tree)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LARKPOST_FUZZ_BUILD:-build-fuzz}"
cxx="${CXX_FUZZ:-clang++}"
profdata="${LLVM_PROFDATA:-llvm-profdata}"
cov="${LLVM_COV:-llvm-cov}"
targets="${*:-records transaction run transaction_std}"
core=$(ls util/*.cpp | grep -v '^util/main\.cpp$')
out="$build/coverage"
rm -rf "$out"
mkdir -p "$out"
objects=()
for t in $targets; do
  case "$t" in
  run) inc="$build/run" ;;
  *_std) inc="$build/std" ;;
  *) inc="$build" ;;
  esac
  [ -f "$inc/config.h" ] || { echo "fuzz/coverage.sh: no $inc/config.h: run fuzz/run.sh first" >&2; exit 1; }
  "$cxx" -std=c++17 -g -O0 -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping \
    -I "$inc" -I include -I util -o "$out/fuzz_$t" "fuzz/fuzz_${t%_std}.cpp" $core -lpthread
  corpora=("fuzz/corpus/${t%_std}")
  [ "${LARKPOST_COVERAGE_CORPORA:-seeds}" = all ] && [ -d "$build/corpus_$t" ] && corpora+=("$build/corpus_$t")
  LLVM_PROFILE_FILE="$out/$t.profraw" "$out/fuzz_$t" -runs=0 "${corpora[@]}" >"$out/$t.log" 2>&1
  objects+=(-object "$out/fuzz_$t")
done
"$profdata" merge -sparse "$out"/*.profraw -o "$out/all.profdata"
"$cov" report "${objects[@]:1}" -instr-profile="$out/all.profdata" $core
