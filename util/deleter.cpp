// Deletes handled body files: on threads of their own while the next
// messages are sent, each deletion started when its body is handed over
// and up to DELETIONS_IN_FLIGHT in flight, or at once on the run's thread.
// Every failure is reported once, by the run's thread, in the order the
// bodies were handed over, and a queue directory found no longer writable
// stops the run (-1 from the call that reports it). Bodies are told apart by the file opened, not
// by the spelling of its path.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "config.h"
#include "deleter.h"
#include "say.h"

static_assert(DELETIONS_IN_FLIGHT >= 1 && DELETIONS_IN_FLIGHT <= 64, "1 to 64 deletions in flight");

namespace {

// Reports a body whose deletion failed with err, and the queue directory
// when it is no longer writable: that stops the run as the check at its
// start does, as every message sent from now on could not be deleted
// either. The directory is the claimed home's, open as `home`, however the
// home was renamed since. Returns the directory's error number, 0 when it
// is writable.
int deletionFailed(int home, const char* path, int err)
{
    diagnoseError(path, err);  // left behind: the operator must remove it
    int dirErr = queueDirErrorIn(home);
    if (dirErr != 0)
        diagnoseError(QUEUE_DIR, dirErr);
    return dirErr;
}

}  // namespace

BodyId bodyIdOf(const struct stat* st)
{
    return {st->st_dev, st->st_ino};
}

int sameBody(BodyId a, BodyId b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

namespace {

// A path that no longer names the body sent: another file took its name
// (a writer that replaced it), which must not be deleted unsent.
const int REPLACED = -1;

// Deletes the body at path when it is still the file that was sent.
// Returns 0, REPLACED, or the errno of the stat or the unlink. What took
// its name between the look and the unlink is not told apart.
int unlinkSent(const char* path, BodyId id, int (*unlinkFile)(const char*))
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    if (!sameBody(bodyIdOf(&st), id))
        return REPLACED;
    return unlinkFile(path) == 0 ? 0 : errno;
}

// Reports a deletion that failed with err (errno or REPLACED). Returns the
// queue directory's error number, 0 when it is writable.
int reportDeletion(int home, const char* path, int err)
{
    if (err != REPLACED)
        return deletionFailed(home, path, err);
    char shown[PATH_SHOWN];
    showText(shown, sizeof shown, path);
    say(SAY_DIAGNOSTIC, "%s: not deleted: another file took its name while it was sent", shown);
    return 0;
}

int unlinkPath(const char* path)
{
    return unlink(path);
}

}  // namespace

int deleteBody(int home, const char* path, BodyId id)
{
    int err = unlinkSent(path, id, unlinkPath);
    return err == 0 || reportDeletion(home, path, err) == 0 ? 0 : -1;
}

namespace {

// Under the lock: `deleted` past every deletion done in a row from it, as
// the threads finish them in any order.
void passFinished(Deleter* d)
{
    while (d->deleted != d->taken && d->ring[d->deleted % DELETIONS_IN_FLIGHT].finished)
        d->deleted++;
}

void* deleteBodies(void* arg);

// Under the lock: one more thread, with every signal blocked (SIGHUP and
// SIGUSR1 are the main loop's), on its way to a path. Returns whether it started.
int addThread(Deleter* d)
{
    if (d->threads == DELETION_THREADS || d->stop)
        return 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{256} * 1024);  // it only calls unlink
    int started = pthread_create(&d->thread[d->threads], &attr, deleteBodies, d) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    d->threads += started;
    d->idle += started;
    d->called += started;
    return started;
}

// Under the lock: a thread on its way to each path not yet taken, so that
// its deletion starts now: one that waits for work and was not called yet,
// else a new one. Only when no more can start does a path wait for a
// thread to finish the one it is at. Returns how many waiting threads are
// called: the caller wakes them, once it has let go of the lock where it
// can (woken under it, a thread would only wait for it again).
int wantHands(Deleter* d)
{
    int calls = 0;
    while (d->handed - d->taken > static_cast<unsigned>(d->called)) {
        if (d->idle > d->called) {
            d->called++;
            calls++;
        } else if (!addThread(d)) {
            break;
        }
    }
    return calls;
}

void wake(Deleter* d, int calls)
{
    for (; calls > 0; calls--)
        pthread_cond_signal(&d->work);
}

// Under the lock: a thread that waited for work, or was just started, is
// at work; it answers a call, if one was made (a wake that was not called
// for answers none).
void atWork(Deleter* d)
{
    d->idle--;
    if (d->called > 0)
        d->called--;
}

// Each thread: takes the oldest path not yet taken, deletes it, and so on;
// ends once told to stop with none left. Unlinks wait on the disk, so when
// paths gather faster than one thread deletes them another joins in.
void* deleteBodies(void* arg)
{
    Deleter* d = static_cast<Deleter*>(arg);
    pthread_mutex_lock(&d->lock);
    atWork(d);
    for (;;) {
        while (d->taken == d->handed && !d->stop) {
            d->idle++;
            pthread_cond_wait(&d->work, &d->lock);
            atWork(d);
        }
        if (d->taken == d->handed)
            break;
        Deletion* slot = &d->ring[d->taken++ % DELETIONS_IN_FLIGHT];
        int calls = wantHands(d);
        int (*unlinkFile)(const char*) = d->unlinkFile;
        pthread_mutex_unlock(&d->lock);  // the slot is this thread's until it is finished
        wake(d, calls);
        int error = unlinkSent(slot->path, slot->id, unlinkFile);
        pthread_mutex_lock(&d->lock);
        slot->error = error;
        slot->finished = 1;
        passFinished(d);
        if (d->awaited != 0 && d->deleted >= d->awaited)
            pthread_cond_signal(&d->done);
    }
    pthread_mutex_unlock(&d->lock);
    return nullptr;
}

// Waits until the first n paths handed over are deleted.
void waitDeleted(Deleter* d, unsigned n)
{
    pthread_mutex_lock(&d->lock);
    while (d->deleted < n) {
        wake(d, wantHands(d));
        d->awaited = n;
        pthread_cond_wait(&d->done, &d->lock);
    }
    d->awaited = 0;
    pthread_mutex_unlock(&d->lock);
}

// Reports a failed deletion. Once one has found the queue directory not
// writable, the ones after it say only their path: the run stops anyway.
int reportFailure(Deleter* d, const Deletion* slot)
{
    if (d->dirError != 0 && slot->error != REPLACED) {
        diagnoseError(slot->path, slot->error);
    } else {
        int dirErr = reportDeletion(d->home, slot->path, slot->error);
        if (d->dirError == 0)
            d->dirError = dirErr;
    }
    return d->dirError != 0 ? -1 : 0;
}

// Reports every deletion done and not yet reported, in the order the
// bodies were handed over, and frees their slots. Returns -1 when one of
// them stops the run, else 0.
int reportDone(Deleter* d)
{
    pthread_mutex_lock(&d->lock);
    unsigned deleted = d->deleted;
    pthread_mutex_unlock(&d->lock);
    int stop = 0;
    for (; d->reported != deleted; d->reported++) {
        const Deletion* slot = &d->ring[d->reported % DELETIONS_IN_FLIGHT];
        if (slot->error != 0 && reportFailure(d, slot) < 0)
            stop = -1;
    }
    return stop;
}

}  // namespace

// Starts the first thread; the others start when paths gather faster
// than the threads delete them. With none, bodies go at once. home: the
// claimed home, whose out/ a failed deletion checks.
void startDeleter(Deleter* d, int home)
{
    memset(d, 0, sizeof *d);
    d->home = home;
    d->unlinkFile = unlinkPath;
    pthread_mutex_init(&d->lock, nullptr);
    pthread_cond_init(&d->work, nullptr);
    pthread_cond_init(&d->done, nullptr);
    pthread_mutex_lock(&d->lock);
    d->running = addThread(d);
    pthread_mutex_unlock(&d->lock);
}

// Waits for every deletion in flight and reports each as deleteBody()
// would. Returns -1 when one stops the run, else 0.
int finishDeletions(Deleter* d)
{
    if (!d->running)
        return 0;
    waitDeleted(d, d->handed);  // `handed` changes on this thread alone
    return reportDone(d);
}

// Hands a handled body over for deletion, once the ring has room for it,
// and starts its deletion. Returns -1 when a deletion reported meanwhile
// stops the run, else 0.
int deleteLater(Deleter* d, const char* path, BodyId id)
{
    if (!d->running)
        return deleteBody(d->home, path, id);
    int stop = reportDone(d);
    if (d->handed - d->reported == DELETIONS_IN_FLIGHT) {
        waitDeleted(d, d->reported + 1);
        if (reportDone(d) < 0)
            stop = -1;
    }
    Deletion* slot = &d->ring[d->handed % DELETIONS_IN_FLIGHT];
    snprintf(slot->path, sizeof slot->path, "%s", path);
    slot->id = id;
    slot->finished = 0;
    pthread_mutex_lock(&d->lock);
    d->handed++;
    int calls = wantHands(d);
    pthread_mutex_unlock(&d->lock);
    wake(d, calls);
    return stop;
}

namespace {

// Whether the body file was handed over, under whatever path, and its
// deletion not yet reported: it may not be gone. *at: its count in the
// ring, the latest when it was handed over more than once.
int inFlight(const Deleter* d, BodyId id, unsigned* at)
{
    for (unsigned n = d->handed; n != d->reported; n--) {
        if (sameBody(d->ring[(n - 1) % DELETIONS_IN_FLIGHT].id, id)) {
            *at = n;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Whether the body file may be waiting for its deletion.
int deletionAwaited(const Deleter* d, BodyId id)
{
    unsigned at = 0;
    return d->running && inFlight(d, id, &at);
}

// A body named twice in a batch is gone before it is looked at again:
// when it is still in the ring, the deletions up to it are waited for.
int awaitDeletionOf(Deleter* d, BodyId id)
{
    unsigned at = 0;
    if (!d->running || !inFlight(d, id, &at))
        return 0;
    waitDeleted(d, at);
    return reportDone(d);
}

// Ends the threads once they have deleted what is still in the ring; the
// caller has reported every deletion with finishDeletions().
void stopDeleter(Deleter* d)
{
    if (d->running) {
        pthread_mutex_lock(&d->lock);
        d->stop = 1;
        pthread_cond_broadcast(&d->work);
        int threads = d->threads;  // no more start once stopped
        pthread_mutex_unlock(&d->lock);
        for (int i = 0; i < threads; i++)
            pthread_join(d->thread[i], nullptr);
    }
    pthread_cond_destroy(&d->done);
    pthread_cond_destroy(&d->work);
    pthread_mutex_destroy(&d->lock);
}
