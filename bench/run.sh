#!/bin/sh
# Builds the benchmark and runs it: bench/run.sh [--quick] [driver options]
# Build directory: $LARKPOST_BENCH_BUILD, default build-bench in the source tree.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${LARKPOST_BENCH_BUILD:-$src/build-bench}
cmake -S "$src" -B "$build" -DLARKPOST_BENCH=ON -DLARKPOST_TESTS=OFF >/dev/null
cmake --build "$build" --target larkpost_bench -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
exec "$build/bench/larkpost_bench" "$@"
