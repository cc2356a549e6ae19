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

const int REQUEST_SIZE = 256;  // command lines and the sender address
const int VERDICT_SIZE = 201;  // a relay's reply as quoted on stderr
const int PATH_SHOWN = 4096;   // a path or address as a line quotes it (PATH_MAX)

// Says "<prefix>: <strerror(err)>" as a diagnostic; returns nothing.
void diagnoseError(const char* prefix, int err);
// text into out with each control byte as '?', cut to size; returns nothing.
void showText(char* out, size_t size, const char* text);
// Appends a record's field at p; returns where it ends (no NUL written).
char* putField(char* p, const char* field, size_t width);
// A record's field as a C string in dst (width + 1 bytes); returns nothing.
void copyField(char* dst, const char* field, size_t width);
// 0 for a regular file, else its error number (EISDIR, ENXIO, or fstat's errno).
int regularFileError(int fd, struct stat* st);
// The descriptor of a regular file opened for reading, or minus the error number.
int openRegular(const char* path, struct stat* st);
// The same from the directory dir: a descriptor, or minus the error number.
int openRegularAt(int dir, const char* path, struct stat* st);
// 0 when out/ is writable, else the error number access gave.
int queueDirError();
// The same for out/ in the home open as home: 0, or the error number.
int queueDirErrorIn(int home);
// base64 of n bytes into out, NUL-ended and cut to size; returns nothing.
void base64(char* out, size_t size, const char* in, size_t n);

#endif
