// Helpers shared across the daemon's files. None of them keeps state; each
// says what went wrong only through its result or on stderr.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"

void diagnose(const char* prefix)
{
    fprintf(stderr, "%s: %s\n", prefix, strerror(errno));
}

// A record's text field as a C string, never read past its width.
void copyField(char* dst, const char* field, size_t width)
{
    size_t n = strnlen(field, width);
    memcpy(dst, field, n);
    dst[n] = '\0';
}

// 0 for a regular file, else the error a directory or another kind of file
// is reported with.
int regularFileError(int fd, struct stat* st)
{
    if (fstat(fd, st) < 0)
        return errno;
    if (S_ISREG(st->st_mode))
        return 0;
    return S_ISDIR(st->st_mode) ? EISDIR : ENXIO;
}

// base64 of the n bytes at in, as RFC 4648 writes it, into out (NUL-ended;
// cut where it would not fit).
void base64(char* out, size_t size, const char* in, size_t n)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t k = 0;
    for (size_t i = 0; i < n && k + 4 < size; i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < n)
            v |= static_cast<unsigned char>(in[i + 2]);
        out[k++] = digits[(v >> 18) & 63];
        out[k++] = digits[(v >> 12) & 63];
        out[k++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
        out[k++] = i + 2 < n ? digits[v & 63] : '=';
    }
    out[k] = '\0';
}
