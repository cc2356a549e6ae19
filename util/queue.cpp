// The queue files: the index and the batch.
//
// Reads the index and the batch a whole record at a time, under the file's
// exclusive flock; claims the index as the batch by a second name. The one
// write is an append to the index, by the writers' protocol: what a run
// queued again is synced once, before its batch is removed; a new record
// (a notice) is synced as it is appended, with out/.
//
// A run names the queue files from the home it holds open, so that a home
// renamed and made anew during the run keeps its whole queue: the batch,
// the records queued again and the syncs stay in the directory whose batch
// was claimed. Its lines name the files by their whole paths, as ever. A
// run waits for a queue file's lock at most REPLY_TIMEOUT: a writer
// stopped in its append holds the lock for as long as it is stopped.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "lock_holder.h"
#include "queue.h"
#include "queue_append.h"
#include "say.h"

// Reads until the block is full or the file ends. Returns the bytes read,
// 0 at the end of the file, or minus the error number when a read fails.
ssize_t fillRecords(RecordReader* r)
{
    r->len -= r->pos;
    memmove(r->block, r->block + r->pos, r->len);
    r->pos = 0;
    size_t total = 0;
    while (r->len < sizeof r->block && r->left > 0) {
        size_t room = sizeof r->block - r->len;
        ssize_t got = read(r->fd, r->block + r->len, room < r->left ? room : r->left);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -errno;
        if (got == 0)
            break;
        r->len += static_cast<size_t>(got);
        r->left -= static_cast<size_t>(got);
        total += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

// Copies the next whole record of the block into *mq. Returns 1, or 0 when
// the block holds no whole record.
int takeRecord(RecordReader* r, MailQueue* mq)
{
    if (!peekRecord(r, mq))
        return 0;
    r->pos += sizeof *mq;
    return 1;
}

// Copies the next whole record of the block into *mq, and leaves it there
// to be taken. Returns 1, or 0 when the block holds no whole record.
int peekRecord(const RecordReader* r, MailQueue* mq)
{
    if (r->len - r->pos < sizeof *mq)
        return 0;
    memcpy(mq, r->block + r->pos, sizeof *mq);
    return 1;
}

// At the end of the file: a torn last record is reported and ignored.
void endRecords(RecordReader* r, const char* name)
{
    if (r->len > r->pos)
        say(SAY_DIAGNOSTIC, "%s: torn record of %zu bytes ignored", name, r->len - r->pos);
    r->pos = r->len;
}

// Reads the next whole record into *mq. Returns 1, 0 at the end of the file,
// or minus the error number when a read fails.
int readRecord(RecordReader* r, MailQueue* mq, const char* name)
{
    if (takeRecord(r, mq))
        return 1;
    ssize_t got = fillRecords(r);
    if (got < 0)
        return static_cast<int>(got);
    if (takeRecord(r, mq))
        return 1;
    endRecords(r, name);
    return 0;
}

namespace {

// The line for a claim that failed with err on path. A refusal whose cause
// is out/ itself, which may not be searched (need X_OK) or written (need
// W_OK | X_OK), names the directory: path may not even exist, and the
// remedy is the directory's.
void claimFailed(const char* path, int err, int need)
{
    if (err == EACCES && access(QUEUE_DIR, need) < 0 && errno == EACCES)
        path = QUEUE_DIR;
    diagnoseError(path, err);
}

}  // namespace

// A pending batch goes first; otherwise the index becomes the batch by a
// second name, so that the BBS's next record starts a new index. Returns 0,
// or -1 when there is no batch: silently when nothing is queued, else after
// a diagnostic line, since whatever stops the claim (out/ not writable, a
// read-only file system, a pending batch the daemon may not use) stops the
// BBS's writers or every later run as well. The claim takes no lock, so no
// writer can hold it.
int claimBatch(int home)
{
    if (faccessat(home, QUEUE_BATCH_NAME, R_OK | W_OK, 0) == 0)
        return 0;
    int batchError = errno;
    if (linkat(home, QUEUE_INDEX_NAME, home, QUEUE_BATCH_NAME, 0) < 0) {
        int indexError = errno;
        // A batch that is there but may not be used holds the queue, with
        // or without an index behind it.
        if (batchError != ENOENT)
            claimFailed(QUEUE_BATCH, batchError, X_OK);
        else if (indexError != ENOENT)
            claimFailed(QUEUE_INDEX, indexError, W_OK | X_OK);
        return -1;
    }
    if (unlinkat(home, QUEUE_INDEX_NAME, 0) < 0) {
        diagnoseError(QUEUE_INDEX, errno);
        return -1;
    }
    return 0;
}

namespace {

// A queue file that another process held locked for longer than a run
// waits (a writer stopped in its append): the batch is kept for the next
// run, and the line names the holder, where /proc/locks tells it.
void sayLocked(const char* path, const struct stat* st)
{
    long holder = lockHolder(st);
    if (holder > 0)
        say(SAY_DIAGNOSTIC, "%s: locked by pid %ld for over %d s; the batch waits for the next run",
            path, holder, REPLY_TIMEOUT);
    else
        say(SAY_DIAGNOSTIC, "%s: locked for over %d s; the batch waits for the next run", path,
            REPLY_TIMEOUT);
}

}  // namespace

// Takes the lock of the open batch, described by *st. Returns 0, or -1
// after the line that says who held it past the limit.
int lockBatch(int fd, const struct stat* st)
{
    if (queueLockUntil(fd, queueLockDeadline(REPLY_TIMEOUT)) == 0)
        return 0;
    if (errno == EWOULDBLOCK)
        sayLocked(QUEUE_BATCH, st);
    else
        say(SAY_DIAGNOSTIC, "%s: flock: %s", QUEUE_BATCH, strerror(errno));
    return -1;
}

namespace {

// Whether both names are on one file, as after a claim that could not
// remove the index.
int indexIsBatch(int home)
{
    struct stat index;
    struct stat batch;
    return fstatat(home, QUEUE_INDEX_NAME, &index, 0) == 0 &&
           fstatat(home, QUEUE_BATCH_NAME, &batch, 0) == 0 && index.st_dev == batch.st_dev &&
           index.st_ino == batch.st_ino;
}

}  // namespace

namespace {

// Appends a record to the index by the writers' protocol, synced or not
// as `sync` says, after cutting off a torn record a dead writer left there
// (and saying so). Returns 0, or -1 after a diagnostic line; a lock that
// another process holds past the limit fails the append, as a full disk
// does.
int appendToIndex(int home, const void* rec, int sync)
{
    char why[160];
    QueueAppendNote note;
    QueueTarget index = {home, QUEUE_INDEX_NAME, sync, REPLY_TIMEOUT};
    int r = appendQueueRecordAt(&index, rec, &note, why, sizeof why);
    struct stat st;
    if (note.cut > 0)
        say(SAY_DIAGNOSTIC, "%s: torn record of %zu bytes cut off", QUEUE_INDEX, note.cut);
    if (r < 0 && note.locked && fstatat(home, QUEUE_INDEX_NAME, &st, 0) == 0)
        sayLocked(QUEUE_INDEX, &st);
    else if (r < 0)
        say(SAY_DIAGNOSTIC, "%s: %s", QUEUE_INDEX, why);
    return r;
}

}  // namespace

// Queues a record again at the end of the index, byte for byte, and sets
// *appended. Returns 0, or -1 after a diagnostic line. When the index is
// the batch itself, the record is still in it (the index keeps it when the
// batch's name goes), and the run holds that file's lock: an append would
// wait for ever. The append is not synced: syncRequeued() syncs the index
// once for the run.
int requeueRecord(int home, const MailQueue* mq, int* appended)
{
    if (indexIsBatch(home))
        return 0;
    int r = appendToIndex(home, mq, QUEUE_APPEND_UNSYNCED);
    if (r == 0)
        *appended = 1;
    return r;
}

namespace {

// fsyncs a file or a directory (flags O_DIRECTORY), `name` from the home,
// whose whole path is `path`. Returns 0, or -1 after a diagnostic line.
int syncPath(int home, const char* name, const char* path, int flags)
{
    int fd = openat(home, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        diagnoseError(path, errno);
        return -1;
    }
    int r = fsync(fd);
    if (r < 0)
        say(SAY_DIAGNOSTIC, "%s: fsync: %s", path, strerror(errno));
    close(fd);
    return r;
}

}  // namespace

// Puts the records the run queued again on the disk, with the index's name
// (the claim removed the one before), ahead of the batch's removal: left to
// the kernel, the removal may reach the disk first, and a power cut between
// the two loses them. Returns 0, or -1 after a diagnostic line.
int syncRequeued(int home)
{
    return syncPath(home, QUEUE_INDEX_NAME, QUEUE_INDEX, 0) == 0 &&
                   syncPath(home, QUEUE_DIR_NAME, QUEUE_DIR, O_DIRECTORY) == 0
               ? 0
               : -1;
}

// fsyncs out/, so that the names made in it last. Returns 0, or -1 after
// a diagnostic line.
int syncQueueDir(int home)
{
    return syncPath(home, QUEUE_DIR_NAME, QUEUE_DIR, O_DIRECTORY);
}

// Appends a new record (a notice) to the index and puts it on the disk
// with the index's name, as a writer that says its mail is queued does.
// The index may not be the batch itself, whose lock the run holds. Returns
// 0, or -1 after a diagnostic line.
int queueNewRecord(int home, const void* rec)
{
    if (indexIsBatch(home)) {
        say(SAY_DIAGNOSTIC, "%s: the batch's own file; nothing new is queued in it", QUEUE_INDEX);
        return -1;
    }
    if (appendToIndex(home, rec, QUEUE_APPEND_SYNCED) < 0)
        return -1;
    return syncQueueDir(home);
}

// Whether path still names the file described by *st.
int stillNamed(const char* path, const struct stat* st)
{
    return stillNamedAt(AT_FDCWD, path, st);
}

// The same for a path named from the directory `dir`.
int stillNamedAt(int dir, const char* path, const struct stat* st)
{
    struct stat now;
    return fstatat(dir, path, &now, 0) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino;
}
