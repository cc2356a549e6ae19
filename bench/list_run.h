// The listing run: `larkpost -q` over an index of n records (no body
// files), its output to /dev/null, timed from its exec to its exit, with
// its CPU and peak RSS. Any output on standard error or a failed exit ends
// the benchmark.
#ifndef LARKPOST_BENCH_LIST_RUN_H
#define LARKPOST_BENCH_LIST_RUN_H

#include "runs.h"

// traced: false under a wrapper (--wrap), as the other runs are.
Sample listRun(long n, bool traced);

#endif
