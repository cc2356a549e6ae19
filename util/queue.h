// The queue files: records read whole, the claim of the index as the batch,
// and a record queued again by the writers' protocol (queue.cpp). A run
// names every queue file from the home it holds open (`home`).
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

ssize_t fillRecords(RecordReader* r);
int takeRecord(RecordReader* r, MailQueue* mq);
int peekRecord(const RecordReader* r, MailQueue* mq);
void endRecords(RecordReader* r, const char* name);
int readRecord(RecordReader* r, MailQueue* mq, const char* name);
int claimBatch(int home);
int lockBatch(int fd, const struct stat* st);
int requeueRecord(int home, const MailQueue* mq, int* appended);
int syncRequeued(int home);
int stillNamed(const char* path, const struct stat* st);
int stillNamedAt(int dir, const char* path, const struct stat* st);

#endif
