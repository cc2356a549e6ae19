// Deleting handled bodies, beside the run or at once, with every failure
// reported (deleter.cpp).
#ifndef LARKPOST_UTIL_DELETER_H
#define LARKPOST_UTIL_DELETER_H

#include <pthread.h>
#include <sys/stat.h>

#include "config.h"
#include "records.h"

// A body file as the run opened it: the device and inode its fstat gave,
// the same under every spelling of its path (out/M.1, ./out/M.1,
// out//M.1, <home>/out/M.1).
struct BodyId {
    dev_t dev;
    ino_t ino;
};

// One handled body in the ring: its path and the file opened there, and
// once its deletion is finished, the errno of it (0 when it succeeded), or
// that another file had taken its name and was left.
struct Deletion {
    char path[sizeof(MailQueue::filepath) + 1];
    BodyId id;
    int error;
    int finished;
};

// A thread for each deletion the ring holds: the first started with the
// deleter, each other one only when a body is handed over with none
// waiting for work: a few at once get through the disk's waits sooner than
// one after the other, and a body is never left waiting for a thread while
// the run waits on a relay.
const int DELETION_THREADS = DELETIONS_IN_FLIGHT;

// Handled bodies are deleted on threads of their own while the next
// messages are sent: deleting a file already written back to the disk
// takes longer than a relay's round trip, and most of that is waiting for
// the disk. Each deletion starts when its body is handed over: a thread
// that waits for work is woken for it, or another started, so that while
// the run waits on a relay again the unlink is under way or done (the
// thread reaches it microseconds after the wake), and a stop then
// (SIGTERM, SIGINT, even kill -9) leaves no handled body behind. Up to
// DELETIONS_IN_FLIGHT paths are in the ring, being deleted or done and not
// yet reported. The run reports each deletion once it and all before it
// are done; it waits for all of them before it queues the rest of a batch
// again (after a loss) and before the batch goes, and for the oldest when
// the ring is full, but not before it queues a deferred record again; so
// every failure is reported, in the order handed over, and a crash at any
// moment leaves at most DELETIONS_IN_FLIGHT handled bodies behind (those
// whose thread had not reached its unlink), to be sent again. Without the
// threads, bodies go at once.
//
// The counts run from the threads' start: paths handed over, paths taken
// by a thread, deletions done with every one before them (`deleted`, the
// threads'), deletions reported (the run's alone); path n is in
// ring[n % DELETIONS_IN_FLIGHT] until it is reported. The run is woken
// only when it waits.
struct Deleter {
    pthread_mutex_t lock;
    pthread_cond_t work;  // the threads wait here for paths
    pthread_cond_t done;  // the run waits here for deletions
    pthread_t thread[DELETION_THREADS];
    int running;  // the first thread was started (the run's alone)
    int threads;  // how many were started
    int stop;
    int idle;          // threads waiting for work, or started and not yet at it
    int called;        // of them, those woken or started for a path
    unsigned awaited;  // the run waits until `deleted` reaches it; 0: it does not
    unsigned handed;
    unsigned taken;
    unsigned deleted;
    unsigned reported;
    int dirError;                         // the queue directory was found not writable: its errno
    int home;                             // the claimed home, open: its out/ is the one checked
    int (*unlinkFile)(const char* path);  // unlink; a test may put another in its place
    Deletion ring[DELETIONS_IN_FLIGHT];
};

// The device and inode that *st describes.
BodyId bodyIdOf(const struct stat* st);
// 1 when a and b are the same file, else 0.
int sameBody(BodyId a, BodyId b);
// Deletes at once and says a failure: 0, or -1 when out/ is no longer writable (the run
// stops and keeps its batch).
int deleteBody(int home, const char* path, BodyId id);
// Starts the first thread (none: bodies go at once); returns nothing.
void startDeleter(Deleter* d, int home);
// Waits for and reports every deletion in flight: 0, or -1 when one stops the run.
int finishDeletions(Deleter* d);
// Hands a body over: 0, or -1 when a deletion reported meanwhile stops the run.
int deleteLater(Deleter* d, const char* path, BodyId id);
// 1 when the file may still be waiting for its deletion in the ring, else 0.
int deletionAwaited(const Deleter* d, BodyId id);
// Waits for the file's deletion if in flight: 0, or -1 as finishDeletions.
int awaitDeletionOf(Deleter* d, BodyId id);
// Ends the threads after the ring's last deletion; returns nothing.
void stopDeleter(Deleter* d);

#endif
