// Deleting handled bodies, beside the run or at once, with every failure
// reported (deleter.cpp); and what the run does after a record.
#ifndef LARKPOST_UTIL_DELETER_H
#define LARKPOST_UTIL_DELETER_H

#include <pthread.h>

#include "config.h"
#include "records.h"

// What the run does after a record: go on, stop and queue the rest of the
// batch again (then remove it), or stop and keep the batch pending.
enum { RUN_ON, RUN_REQUEUE, RUN_KEEP };

// One handled body in the ring: its path, and once its deletion is
// finished, the errno of it (0 when it succeeded).
struct Deletion {
    char path[sizeof(MailQueue::filepath) + 1];
    int error;
    int finished;
};

// Deletions under way at once, one a thread: a few at once get through
// the disk's waits sooner than one after the other; more than four gained
// nothing in time and cost a few pages of memory each. A thread starts
// only while half the ring waits untaken, so a ring of n never keeps more
// than n / 2 + 1 of them busy.
const int DELETION_THREADS = DELETIONS_IN_FLIGHT / 2 + 1 < 4 ? DELETIONS_IN_FLIGHT / 2 + 1 : 4;

// Handled bodies are deleted on threads of their own while the next
// messages are sent: deleting a file already written back to the disk
// takes longer than a relay's round trip, and most of that is waiting for
// the disk, so when one thread falls behind up to DELETION_THREADS
// deletions are under way at once. Up to DELETIONS_IN_FLIGHT paths wait in
// a ring or are being deleted. The run reports each deletion once it and
// all before it are done, waits for all of them before it queues records
// again and before the batch goes, and for the oldest when the ring is full; so every
// failure is reported, in the order handed over, and a crash leaves at
// most DELETIONS_IN_FLIGHT handled bodies behind, to be sent again. Without
// the threads, bodies go at once.
//
// The counts run from the threads' start: paths handed over, paths taken
// by a thread, deletions done with every one before them (`deleted`, the
// threads'), deletions reported (the run's alone); path n is in
// ring[n % DELETIONS_IN_FLIGHT] until it is reported. A thread is woken,
// or another started, only when enough paths wait untaken, or when the run
// waits for them; the run is woken only when it waits.
struct Deleter {
    pthread_mutex_t lock;
    pthread_cond_t work;  // the threads wait here for paths
    pthread_cond_t done;  // the run waits here for deletions
    pthread_t thread[DELETION_THREADS];
    int running;  // the first thread was started (the run's alone)
    int threads;  // how many were started
    int stop;
    int idle;            // how many threads wait for work
    unsigned awaited;    // the run waits until `deleted` reaches it; 0: it does not
    unsigned handed;
    unsigned taken;
    unsigned deleted;
    unsigned reported;
    int dirError;        // the queue directory was found not writable: its errno
    int (*unlinkFile)(const char* path);  // unlink; a test may put another in its place
    Deletion ring[DELETIONS_IN_FLIGHT];
};

int deleteBody(const char* path);
void startDeleter(Deleter* d);
int finishDeletions(Deleter* d);
int deleteLater(Deleter* d, const char* path);
int deletionAwaited(const Deleter* d, const char* path);
int awaitDeletionOf(Deleter* d, const char* path);
void stopDeleter(Deleter* d);

#endif
