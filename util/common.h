// The fixed sizes that every layer's buffers are made of, and the small
// helpers that several layers share: a diagnostic line, a record's text
// field copied out within its width, the test for a regular file and its
// open, whether the queue directory is writable, and base64.
#ifndef LARKPOST_UTIL_COMMON_H
#define LARKPOST_UTIL_COMMON_H

#include <sys/stat.h>

#include <cstddef>

const int REQUEST_SIZE = 256;   // command lines and the sender address
const int TEXT_SIZE = 2048;     // header block and body pieces
const int TITLE_SIZE = 256;
const int REPLY_READ = 256;     // one read of a reply
const int VERDICT_SIZE = 201;   // a relay's reply as quoted on stderr
const size_t REPLY_LIMIT = 65536;  // most bytes one reply may take
const size_t OUTBOX_SIZE = 65536;  // gathered writes to a relay
const size_t BODY_BLOCK = 65536;   // reads of a body file
// Records per read of a queue file. The reader's block is on the stack, and
// what a large batch fills of it stays resident: 128 records (27 KiB) read
// a batch of 2000 in 16 reads, where 512 made the daemon 81 KiB larger.
const size_t RECORD_BLOCK = 128;
const size_t LIST_BUFFER = 65536;  // the listing's output buffer

void diagnose(const char* prefix);
char* putField(char* p, const char* field, size_t width);
void copyField(char* dst, const char* field, size_t width);
int regularFileError(int fd, struct stat* st);
int openRegular(const char* path, struct stat* st);
int queueDirWritable();
void base64(char* out, size_t size, const char* in, size_t n);

#endif
