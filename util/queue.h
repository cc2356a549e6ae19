// The queue files: records read whole, the claim of the index as the batch,
// and a record queued again, or a new one (a notice), by the writers'
// protocol (queue.cpp). A run names every queue file from the home it holds
// open (`home`).
#ifndef LARKPOST_UTIL_QUEUE_H
#define LARKPOST_UTIL_QUEUE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "common.h"
#include "queue_append.h"  // queueLockWait and queueLockUntil, the whole-file lock waits
#include "records.h"

// Records per read of a queue file. The reader's block is on the stack, and
// what a large batch fills of it stays resident: 128 records (27 KiB) read
// a batch of 2000 in 16 reads, where 512 made the daemon 81 KiB larger.
const size_t RECORD_BLOCK = 128;

// A queue file read a block of records at a time, never beyond `left` more
// bytes; each record is copied out whole, so no field is ever taken from the
// record before it.
struct RecordReader {
    int fd;
    size_t pos;
    size_t len;
    size_t left;
    char block[RECORD_BLOCK * sizeof(MailQueue)];
};

// The bytes read into the block, 0 at the end of the file, or minus the error number.
ssize_t fillRecords(RecordReader* r);
// 1 with the next whole record of the block in *mq, or 0 when none is left.
int takeRecord(RecordReader* r, MailQueue* mq);
// The same, the record left to be taken: 1, or 0.
int peekRecord(const RecordReader* r, MailQueue* mq);
// At the end of the file: a torn last record said and skipped; returns nothing.
void endRecords(RecordReader* r, const char* name);
// 1 with the next record in *mq, 0 at the end, or minus the error number.
int readRecord(RecordReader* r, MailQueue* mq, const char* name);
// 0 with a batch to send, or -1: silently when nothing is queued, else after a line.
int claimBatch(int home);
// 0 with the batch locked, or -1 after the line that says who held it.
int lockBatch(int fd, const struct stat* st);
// 0 with the record appended to the index (or still in it, when the index is
// the batch's own file), or -1 after a diagnostic line.
int requeueRecord(int home, const MailQueue* mq, int* appended);
// 0 with the index and out/ on the disk, or -1 after a diagnostic line.
int syncRequeued(int home);
// 0 with out/ synced, or -1 after a diagnostic line.
int syncQueueDir(int home);
// 0 with the new record appended and on the disk, or -1 after a diagnostic line.
int queueNewRecord(int home, const void* rec);
// 1 when path still names the file *st describes, else 0.
int stillNamed(const char* path, const struct stat* st);
// The same for path from the directory dir: 1, or 0.
int stillNamedAt(int dir, const char* path, const struct stat* st);

#endif
