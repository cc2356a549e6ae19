// One delivery run over the queue (run.cpp).
#ifndef LARKPOST_UTIL_RUN_H
#define LARKPOST_UTIL_RUN_H

#include "tls.h"

// What the run does after a record: go on, stop and queue the rest of the
// batch again (then remove it), or stop and keep the batch pending.
enum { RUN_ON, RUN_REQUEUE, RUN_KEEP };

// One run over the queue, every line said and everything it took released
// but what TLS keeps for the next run in `kept`; returns nothing.
void sendMail(TlsKept* kept);

#endif
