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

// One handled body in the ring: its path, and once deleted, the errno of
// its deletion (0 when it succeeded).
struct Deletion {
    char path[sizeof(MailQueue::filepath) + 1];
    int error;
};

// Handled bodies are deleted on a thread of their own while the next
// messages are sent: deleting a file already written back to the disk
// takes longer than a relay's round trip. Up to DELETIONS_IN_FLIGHT paths
// wait in a ring or are being deleted. The run reports each deletion once
// it is done, waits for all of them before it queues records again and
// before the batch goes, and for the oldest when the ring is full; so every
// failure is reported, and a crash leaves at most DELETIONS_IN_FLIGHT
// handled bodies behind, to be sent again. Without the thread, bodies go
// at once.
//
// The counts run from the thread's start: paths handed over, deletions
// done (the thread's), deletions reported (the run's alone); path n is in
// ring[n % DELETIONS_IN_FLIGHT] until it is reported. The thread is woken
// only when it waits for work and enough has gathered, or when the run
// waits for it; the run only when it waits.
struct Deleter {
    pthread_mutex_t lock;
    pthread_cond_t work;  // the thread waits here for paths
    pthread_cond_t done;  // the run waits here for deletions
    pthread_t thread;
    int running;  // the thread was started
    int stop;
    int idle;            // the thread waits for work
    unsigned awaited;    // the run waits until `deleted` reaches it; 0: it does not
    unsigned handed;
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
