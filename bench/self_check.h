// The benchmark's own check (--self-check): a floor made wrong on purpose in
// one way at a time must fail its run, and the honest contenders must pass,
// the daemon and the limits with the floor's bytes on the wire; first on the
// sink that checks every message, then on the counting sink of the timed
// runs, which must catch every fault that shows without the messages'
// bytes. Prints a line a run and "N passed, N failed".
#ifndef LARKPOST_BENCH_SELF_CHECK_H
#define LARKPOST_BENCH_SELF_CHECK_H

#include "runs.h"
#include "sink.h"

// 0 when every check passed, else 1.
int selfCheck(Sink& sink, const RunSetup& setup, bool smtplib);

#endif
