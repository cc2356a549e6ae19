// The fixed sizes that several layers' buffers are made of, and the small
// helpers that several layers share: a diagnostic line, a queued field as a
// line shows it, a record's text
// field copied out within its width, the test for a regular file and its
// open, why the queue directory is not writable, and base64. Failures
// travel as error numbers in results, never in errno.
#ifndef LARKPOST_UTIL_COMMON_H
#define LARKPOST_UTIL_COMMON_H

#include <sys/stat.h>

#include <cstddef>

const int REQUEST_SIZE = 256;   // command lines and the sender address
const int VERDICT_SIZE = 201;   // a relay's reply as quoted on stderr
const int PATH_SHOWN = 4096;    // a path or address as a line quotes it (PATH_MAX)

void diagnoseError(const char* prefix, int err);
void showText(char* out, size_t size, const char* text);
char* putField(char* p, const char* field, size_t width);
void copyField(char* dst, const char* field, size_t width);
int regularFileError(int fd, struct stat* st);
int openRegular(const char* path, struct stat* st);
int openRegularAt(int dir, const char* path, struct stat* st);
int queueDirError();
int queueDirErrorIn(int home);
void base64(char* out, size_t size, const char* in, size_t n);

#endif
