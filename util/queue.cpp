// The queue files: the index and the batch.
//
// Reads the index and the batch a whole record at a time, under the file's
// exclusive flock; claims the index as the batch by a second name; opens a
// queue or body file only when it is a regular file, and never blocks in the
// open. The one write is an append to the index, by the writers' protocol;
// what a run appended is synced once, before its batch is removed.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "queue.h"
#include "queue_append.h"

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
        fprintf(stderr, "%s: torn record of %zu bytes ignored\n", name, r->len - r->pos);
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
// BBS's writers or every later run as well.
int claimBatch()
{
    if (access(QUEUE_BATCH, R_OK | W_OK) == 0)
        return 0;
    int batchError = errno;
    if (link(QUEUE_INDEX, QUEUE_BATCH) < 0) {
        int indexError = errno;
        // A batch that is there but may not be used holds the queue, with
        // or without an index behind it.
        if (batchError != ENOENT)
            claimFailed(QUEUE_BATCH, batchError, X_OK);
        else if (indexError != ENOENT)
            claimFailed(QUEUE_INDEX, indexError, W_OK | X_OK);
        return -1;
    }
    if (unlink(QUEUE_INDEX) < 0) {
        diagnoseError(QUEUE_INDEX, errno);
        return -1;
    }
    return 0;
}

namespace {

// Whether both names are on one file, as after a claim that could not
// remove the index.
int indexIsBatch()
{
    struct stat index;
    struct stat batch;
    return stat(QUEUE_INDEX, &index) == 0 && stat(QUEUE_BATCH, &batch) == 0 &&
           index.st_dev == batch.st_dev && index.st_ino == batch.st_ino;
}

}  // namespace

// Queues a record again at the end of the index, byte for byte, after
// cutting off a torn record a dead writer left there (and saying so), and
// sets *appended. Returns 0, or -1 after a diagnostic line. When the index
// is the batch itself, the record is still in it (the index keeps it when
// the batch's name goes), and the run holds that file's lock: an append
// would wait for ever. The append is not synced: syncRequeued() syncs the
// index once for the run.
int requeueRecord(const MailQueue* mq, int* appended)
{
    if (indexIsBatch())
        return 0;
    char why[160];
    QueueAppendNote note;
    int r = appendQueueRecord(QUEUE_INDEX, mq, QUEUE_APPEND_UNSYNCED, &note, why, sizeof why);
    if (note.cut > 0)
        fprintf(stderr, "%s: torn record of %zu bytes cut off\n", QUEUE_INDEX, note.cut);
    if (r < 0)
        fprintf(stderr, "%s: %s\n", QUEUE_INDEX, why);
    else
        *appended = 1;
    return r;
}

namespace {

// fsyncs a file or a directory (flags O_DIRECTORY). Returns 0, or -1 after
// a diagnostic line.
int syncPath(const char* path, int flags)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        diagnoseError(path, errno);
        return -1;
    }
    int r = fsync(fd);
    if (r < 0)
        fprintf(stderr, "%s: fsync: %s\n", path, strerror(errno));
    close(fd);
    return r;
}

}  // namespace

// Puts the records the run queued again on the disk, with the index's name
// (the claim removed the one before), ahead of the batch's removal: left to
// the kernel, the removal may reach the disk first, and a power cut between
// the two loses them. Returns 0, or -1 after a diagnostic line.
int syncRequeued()
{
    return syncPath(QUEUE_INDEX, 0) == 0 && syncPath(QUEUE_DIR, O_DIRECTORY) == 0 ? 0 : -1;
}

// Whether path still names the file described by *st.
int stillNamed(const char* path, const struct stat* st)
{
    struct stat now;
    return stat(path, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino;
}
