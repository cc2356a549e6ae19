// Deleting handled bodies, beside the run or at once, with every failure
// reported (deleter.cpp); and what the run does after a record.
#ifndef LARKPOST_UTIL_DELETER_H
#define LARKPOST_UTIL_DELETER_H

#include <pthread.h>

#include "records.h"

// What the run does after a record: go on, stop and queue the rest of the
// batch again (then remove it), or stop and keep the batch pending.
enum { RUN_ON, RUN_REQUEUE, RUN_KEEP };

// Handled bodies are deleted on a thread of their own while the next
// message is sent: deleting a file already written back to the disk takes
// longer than a relay's round trip. One deletion at most is in flight. The
// run waits for it before it hands over the next one, before it queues
// records again and before the batch goes, and reports it then; so every
// failure is reported, and a crash leaves at most that one handled body
// behind, to be sent again. Without the thread, bodies go at once.
struct Deleter {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    pthread_t thread;
    int running;  // the thread was started
    int busy;     // `path` waits for its deletion or is being deleted
    int stop;
    int error;    // errno of the last deletion; 0 when it succeeded
    char path[sizeof(MailQueue::filepath) + 1];
};

int deleteBody(const char* path);
void startDeleter(Deleter* d);
int finishDeletion(Deleter* d);
int deleteLater(Deleter* d, const char* path);
int deletionAwaited(const Deleter* d, const char* path);
int awaitDeletionOf(Deleter* d, const char* path);
void stopDeleter(Deleter* d);

#endif
