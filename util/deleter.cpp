// Deletes handled body files: on a thread of its own while the next
// message is sent, one deletion in flight at most, or at once. Every
// failure is reported, and a queue directory found no longer writable
// stops the run (RUN_KEEP).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "config.h"
#include "deleter.h"

namespace {

// Reports a body whose deletion failed with err. A queue directory that
// is no longer writable then stops the run as the check at its start does:
// every message sent from now on could not be deleted either.
int deletionFailed(const char* path, int err)
{
    diagnoseError(path, err);  // left behind: the operator must remove it
    int dirErr = queueDirError();
    if (dirErr == 0)
        return RUN_ON;
    diagnoseError(QUEUE_DIR, dirErr);
    return RUN_KEEP;
}

}  // namespace

int deleteBody(const char* path)
{
    return unlink(path) == 0 ? RUN_ON : deletionFailed(path, errno);
}

namespace {

void* deleteBodies(void* arg)
{
    Deleter* d = static_cast<Deleter*>(arg);
    pthread_mutex_lock(&d->lock);
    for (;;) {
        while (!d->busy && !d->stop)
            pthread_cond_wait(&d->changed, &d->lock);
        if (!d->busy)
            break;
        pthread_mutex_unlock(&d->lock);  // `path` stays as it is while busy
        int error = unlink(d->path) == 0 ? 0 : errno;
        pthread_mutex_lock(&d->lock);
        d->error = error;
        d->busy = 0;
        pthread_cond_broadcast(&d->changed);
    }
    pthread_mutex_unlock(&d->lock);
    return nullptr;
}

}  // namespace

// Starts the thread with every signal blocked: SIGHUP is the main loop's.
void startDeleter(Deleter* d)
{
    memset(d, 0, sizeof *d);
    pthread_mutex_init(&d->lock, nullptr);
    pthread_cond_init(&d->changed, nullptr);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{256} * 1024);  // it only calls unlink
    d->running = pthread_create(&d->thread, &attr, deleteBodies, d) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Waits for the deletion in flight and reports it as deleteBody() would.
int finishDeletion(Deleter* d)
{
    if (!d->running)
        return RUN_ON;
    pthread_mutex_lock(&d->lock);
    while (d->busy)
        pthread_cond_wait(&d->changed, &d->lock);
    int error = d->error;
    d->error = 0;
    pthread_mutex_unlock(&d->lock);
    return error == 0 ? RUN_ON : deletionFailed(d->path, error);
}

// Hands a handled body over for deletion, once the one before it is gone.
// Returns what the deletion before it says of the run.
int deleteLater(Deleter* d, const char* path)
{
    if (!d->running)
        return deleteBody(path);
    int next = finishDeletion(d);
    pthread_mutex_lock(&d->lock);
    snprintf(d->path, sizeof d->path, "%s", path);
    d->busy = 1;
    pthread_cond_broadcast(&d->changed);
    pthread_mutex_unlock(&d->lock);
    return next;
}

// Whether the body at path was handed over for deletion and may not be
// gone yet.
int deletionAwaited(const Deleter* d, const char* path)
{
    return d->running && strcmp(d->path, path) == 0;
}

// A body named twice in a batch is gone before it is looked at again.
int awaitDeletionOf(Deleter* d, const char* path)
{
    return deletionAwaited(d, path) ? finishDeletion(d) : RUN_ON;
}

// Ends the thread; the caller has waited for the last deletion.
void stopDeleter(Deleter* d)
{
    if (d->running) {
        pthread_mutex_lock(&d->lock);
        d->stop = 1;
        pthread_cond_broadcast(&d->changed);
        pthread_mutex_unlock(&d->lock);
        pthread_join(d->thread, nullptr);
    }
    pthread_cond_destroy(&d->changed);
    pthread_mutex_destroy(&d->lock);
}
