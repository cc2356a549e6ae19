// Appending one record to a queue index, as every writer of the queue must:
// the BBS, larkpost-queue, and larkpost itself when it queues a message
// again. The append is safe against a delivery run claiming the index at the
// same moment (the run links ".DIR" to ".DIR.sending" and removes ".DIR",
// taking no lock):
//
//   1. open the index with O_WRONLY | O_APPEND | O_CREAT (and O_NONBLOCK, so
//      that a FIFO in its place cannot hold the writer);
//   2. flock(LOCK_EX), waiting for it (larkpost waits a bounded time: a
//      writer stopped in its append must not hold a run);
//   3. fstat the descriptor and stat the name: unless both give the same
//      device and inode, a run has claimed the file since step 1 and a record
//      written now would land in a batch that may already have been read:
//      close and start again from step 1;
//   4. cut a torn last record off: a length that is not a whole number of
//      records is what a writer that died in its write left, and a record
//      appended after that fragment would be read shifted, as would every
//      record after it;
//   5. write the whole record with one write(2); a write that takes only part
//      of it (a full disk) is undone by cutting the file back to its length
//      before, still under the lock, so that no later record is read shifted;
//   6. flock(LOCK_UN); a writer that reports the message queued when it
//      returns (larkpost-queue) then fsyncs the descriptor, and the
//      directory too (the index's name may be new, made by this writer or by
//      another that has not synced it yet),
//      since a record not yet on the disk is lost in a power cut; larkpost,
//      which appends many records in a run, syncs the index once instead,
//      before it removes the batch; close.
#ifndef LARKPOST_QUEUE_APPEND_H
#define LARKPOST_QUEUE_APPEND_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "records.h"

// Claims in a row that a single append survives before it gives up.
const int QUEUE_APPEND_ATTEMPTS = 1000;

inline int queueLockWait(int fd, int how)
{
    int r;
    while ((r = flock(fd, how)) < 0 && errno == EINTR) {
    }
    return r;
}

// A lock wait without a time limit (as a limit or as a deadline).
const int QUEUE_LOCK_UNBOUNDED = -1;

// Milliseconds on the monotonic clock, for a lock wait's limit.
inline long long queueClockMillis()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The longest pause between two tries at a lock, in milliseconds: a lock
// let go is taken within it, and a wait of minutes costs a few thousand
// wake-ups.
const long QUEUE_LOCK_PAUSE = 10;

// The deadline of a wait of `limit` seconds from now, on queueClockMillis().
inline long long queueLockDeadline(int limit)
{
    return limit == QUEUE_LOCK_UNBOUNDED ? QUEUE_LOCK_UNBOUNDED
                                         : queueClockMillis() + static_cast<long long>(limit) * 1000;
}

// Takes the exclusive lock on fd before `deadline` (queueLockDeadline()),
// or waits as long as it takes when it is QUEUE_LOCK_UNBOUNDED. flock has
// no time limit of its own: a bounded wait tries again after pauses that
// grow from 1 ms to QUEUE_LOCK_PAUSE. Returns 0, or -1 with errno set,
// EWOULDBLOCK when the deadline passed first.
inline int queueLockUntil(int fd, long long deadline)
{
    if (deadline == QUEUE_LOCK_UNBOUNDED)
        return queueLockWait(fd, LOCK_EX);
    long pause = 1;
    while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        long long left = deadline - queueClockMillis();
        if (left <= 0) {
            errno = EWOULDBLOCK;
            return -1;
        }
        long ms = left < pause ? static_cast<long>(left) : pause;
        struct timespec nap = {0, ms * 1000000};
        nanosleep(&nap, nullptr);  // a signal only cuts one pause short
        pause = pause * 2 < QUEUE_LOCK_PAUSE ? pause * 2 : QUEUE_LOCK_PAUSE;
    }
    return 0;
}

// Says why an append failed: the call and the system's text for errno.
inline int queueAppendFailed(int fd, const char* call, char* why, size_t size)
{
    int e = errno;
    snprintf(why, size, "%s%s%s", call, *call != '\0' ? ": " : "", strerror(e));
    if (fd >= 0)
        close(fd);
    errno = e;
    return -1;
}

// What an append met besides room for its record.
struct QueueAppendNote {
    size_t cut;    // bytes of a torn last record cut off before the append
    int written;   // the record is in the index, even when the sync failed
    int locked;    // another process held the index's lock past the limit
};

// Whether an append fsyncs the index before it returns.
enum { QUEUE_APPEND_UNSYNCED, QUEUE_APPEND_SYNCED };

// The index an append goes to, and how: `index` names it from the
// directory `dir` (AT_FDCWD: from the working directory, or a whole path),
// and its lock is waited for at most `lockLimit` seconds
// (QUEUE_LOCK_UNBOUNDED: as long as it takes).
struct QueueTarget {
    int dir;
    const char* index;
    int sync;  // QUEUE_APPEND_SYNCED or QUEUE_APPEND_UNSYNCED
    int lockLimit;
};

// Step 4 on a locked index: cuts *length back to its last whole record and
// sets *cut to the bytes it cut off.
inline int queueCutTorn(int fd, off_t* length, size_t* cut, char* why, size_t size)
{
    off_t torn = *length % static_cast<off_t>(sizeof(MailQueue));
    if (torn == 0)
        return 0;
    if (ftruncate(fd, *length - torn) < 0) {
        snprintf(why, size, "torn record of %lld bytes, not cut off: %s", static_cast<long long>(torn),
                 strerror(errno));
        return -1;
    }
    *length -= torn;
    *cut = static_cast<size_t>(torn);
    return 0;
}

// Step 5 on a locked index of `length` bytes: one write, undone if short.
inline int queueWriteRecord(int fd, off_t length, const void* rec, char* why, size_t size)
{
    ssize_t w;
    while ((w = write(fd, rec, sizeof(MailQueue))) < 0 && errno == EINTR) {
    }
    if (w == static_cast<ssize_t>(sizeof(MailQueue)))
        return 0;
    int e = errno;
    if (w > 0) {
        if (ftruncate(fd, length) < 0)
            snprintf(why, size, "short write of %zd bytes, not undone: %s", w, strerror(errno));
        else
            snprintf(why, size, "short write of %zd bytes, undone", w);
    } else {
        snprintf(why, size, "%s", strerror(w < 0 ? e : ENOSPC));
    }
    errno = w < 0 ? e : ENOSPC;
    return -1;
}

// Step 6 after a whole record was written: unlock, and fsync if asked to.
inline int queueRelease(int fd, int sync, char* why, size_t size)
{
    queueLockWait(fd, LOCK_UN);
    if (sync == QUEUE_APPEND_SYNCED && fsync(fd) < 0)
        return queueAppendFailed(fd, "fsync", why, size);
    close(fd);
    return 0;
}

// What queueOpenLocked() returns when a claim took the file meanwhile.
const int QUEUE_CLAIMED_MEANWHILE = -2;

// Steps 1 to 3: the index opened and locked before `deadline`, still under
// its name. Returns the descriptor, QUEUE_CLAIMED_MEANWHILE (start again),
// or -1 as appendQueueRecordAt() does.
inline int queueOpenLocked(const QueueTarget* t, long long deadline, QueueAppendNote* note, struct stat* byFd,
                           char* why, size_t size)
{
    int fd = openat(t->dir, t->index, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0664);
    if (fd < 0)
        return queueAppendFailed(-1, "", why, size);
    if (queueLockUntil(fd, deadline) < 0) {
        note->locked = errno == EWOULDBLOCK;
        return queueAppendFailed(fd, "flock", why, size);
    }
    struct stat byName;
    if (fstat(fd, byFd) < 0)
        return queueAppendFailed(fd, "fstat", why, size);
    if (fstatat(t->dir, t->index, &byName, 0) < 0 || byName.st_dev != byFd->st_dev ||
        byName.st_ino != byFd->st_ino) {
        close(fd);  // claimed since we opened it; the lock goes with it
        return QUEUE_CLAIMED_MEANWHILE;
    }
    return fd;
}

// Appends the 216 bytes at rec to the index by the protocol above, synced
// when t->sync is QUEUE_APPEND_SYNCED (the directory is then the caller's
// to sync). Returns 0, or -1 with a reason such as "flock: Bad file
// descriptor" in why; note->locked is set when the lock did not come
// within t->lockLimit, counted over every attempt. note->cut is the size
// of a torn record cut off first (0: none), also when the append then
// fails.
inline int appendQueueRecordAt(const QueueTarget* t, const void* rec, QueueAppendNote* note, char* why,
                               size_t size)
{
    note->cut = 0;
    note->written = 0;
    note->locked = 0;
    long long deadline = queueLockDeadline(t->lockLimit);
    for (int attempt = 0; attempt < QUEUE_APPEND_ATTEMPTS; attempt++) {
        struct stat byFd;
        int fd = queueOpenLocked(t, deadline, note, &byFd, why, size);
        if (fd == QUEUE_CLAIMED_MEANWHILE)
            continue;
        if (fd < 0)
            return -1;
        if (!S_ISREG(byFd.st_mode)) {
            errno = EINVAL;
            snprintf(why, size, "not a regular file");
            close(fd);
            return -1;
        }
        off_t length = byFd.st_size;
        if (queueCutTorn(fd, &length, &note->cut, why, size) < 0 ||
            queueWriteRecord(fd, length, rec, why, size) < 0) {
            queueLockWait(fd, LOCK_UN);
            close(fd);
            return -1;
        }
        note->written = 1;
        return queueRelease(fd, t->sync, why, size);
    }
    snprintf(why, size, "claimed %d times in a row, giving up", QUEUE_APPEND_ATTEMPTS);
    errno = EAGAIN;
    return -1;
}

// The same for the index at the path `index`, its lock waited for as long
// as it takes (larkpost-queue).
inline int appendQueueRecord(const char* index, const void* rec, int sync, QueueAppendNote* note,
                             char* why, size_t size)
{
    QueueTarget t = {AT_FDCWD, index, sync, QUEUE_LOCK_UNBOUNDED};
    return appendQueueRecordAt(&t, rec, note, why, size);
}

#endif
