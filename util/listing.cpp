// Lists the index: a line per whole record ("filepath:username ->
// rcpt:subject", each field cut at its width or its first NUL), a torn last
// record reported, the total; a pending batch is not listed but said on
// stderr. No index in the queue directory is an empty queue. It only reads,
// and holds the index's lock only while it reads.

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "listing.h"
#include "queue.h"
#include "say.h"

namespace {

// The listing's line, "filepath:username -> rcpt:subject".
void printRecord(const MailQueue* mq)
{
    char line[sizeof mq->filepath + sizeof mq->username + sizeof mq->rcpt + sizeof mq->subject + 8];
    char* p = putField(line, mq->filepath, sizeof mq->filepath);
    *p++ = ':';
    p = putField(p, mq->username, sizeof mq->username);
    memcpy(p, " -> ", 4);
    p = putField(p + 4, mq->rcpt, sizeof mq->rcpt);
    *p++ = ':';
    p = putField(p, mq->subject, sizeof mq->subject);
    sayText(SAY_LISTED, line, static_cast<size_t>(p - line));
}

// A pending batch is not listed, but an operator reading the listing must
// know that it waits. A batch that a run holds locked is being sent now.
void sayPendingBatch()
{
    struct stat st;
    int fd = openRegular(QUEUE_BATCH, &st);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        long long n = static_cast<long long>(st.st_size / sizeof(MailQueue));
        say(SAY_WAITING, "%s: %lld mail%s from an earlier run wait%s to be sent", QUEUE_BATCH, n,
            n == 1 ? "" : "s", n == 1 ? "s" : "");
    }
    close(fd);
}

// Whether the index is absent from a queue directory that is there: what a
// claim leaves until the BBS queues its next message, not an error. A
// missing queue directory is one.
int indexAbsent()
{
    struct stat st;
    return lstat(QUEUE_INDEX, &st) < 0 && errno == ENOENT && stat(QUEUE_DIR, &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// The lock is held only while a block of records is read, never while the
// output waits for its reader: a listing into a pager that nobody reads on
// must not hold the BBS's writers or the next run. Returns the records
// listed.
int listRecords(int fd)
{
    int counter = 0;
    MailQueue mq;
    RecordReader index = {fd, 0, 0, static_cast<size_t>(-1), {}};
    for (;;) {
        queueLockWait(fd, LOCK_EX);
        ssize_t got = fillRecords(&index);
        queueLockWait(fd, LOCK_UN);
        while (takeRecord(&index, &mq)) {
            printRecord(&mq);
            counter++;
        }
        if (got <= 0)
            break;
    }
    endRecords(&index, QUEUE_INDEX);
    return counter;
}

}  // namespace

void listQueue()
{
    sayPendingBatch();
    struct stat st;
    int fd = openRegular(QUEUE_INDEX, &st);
    if (fd < 0 && (fd != -ENOENT || !indexAbsent())) {
        diagnoseError(QUEUE_INDEX, -fd);
        return;
    }
    int counter = 0;
    if (fd >= 0) {
        counter = listRecords(fd);
        close(fd);
    }
    say(SAY_LISTED, "\nTotal: %d mails in queue", counter);
}
