// Helpers shared across the daemon's files. None of them keeps state; each
// says what went wrong only through its result or on stderr.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "config.h"
#include "say.h"

// "<prefix>: <what err means>" on stderr. The prefix may be a body's path
// as queued: shown as showText() shows it, so that it is one line.
void diagnoseError(const char* prefix, int err)
{
    char shown[PATH_SHOWN];
    showText(shown, sizeof shown, prefix);
    say(SAY_DIAGNOSTIC, "%s: %s", shown, strerror(err));
}

// text as an output line quotes it: each control byte (a line break among
// them) as '?', so that a queued field can never start a line of its own;
// every other byte as it stands. Cut where it would not fit.
void showText(char* out, size_t size, const char* text)
{
    size_t k = 0;
    for (; k + 1 < size && text[k] != '\0'; k++) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        out[k] = c < 0x20 || c == 0x7f ? '?' : text[k];
    }
    out[k] = '\0';
}

// Appends a record's text field at p, never read past its width; returns
// where it ends.
char* putField(char* p, const char* field, size_t width)
{
    size_t n = strnlen(field, width);
    memcpy(p, field, n);
    return p + n;
}

// A record's text field as a C string.
void copyField(char* dst, const char* field, size_t width)
{
    *putField(dst, field, width) = '\0';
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

// Opens a file for reading without ever blocking: anything but a regular
// file (a FIFO, a device, a directory) fails like a file that cannot be
// opened. *st describes the file opened. Returns the descriptor, or minus
// the error number.
int openRegular(const char* path, struct stat* st)
{
    return openRegularAt(AT_FDCWD, path, st);
}

// The same for a path named from the directory `dir`.
int openRegularAt(int dir, const char* path, struct stat* st)
{
    int fd = openat(dir, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int err = regularFileError(fd, st);
    if (err != 0) {
        close(fd);
        return -err;
    }
    return fd;
}

// 0 when bodies and the batch can be removed from the queue directory,
// else the error number that says why not.
int queueDirError()
{
    return access(QUEUE_DIR, W_OK | X_OK) == 0 ? 0 : errno;
}

// The same for the queue directory of the home open as `home`.
int queueDirErrorIn(int home)
{
    return faccessat(home, QUEUE_DIR_NAME, W_OK | X_OK, 0) == 0 ? 0 : errno;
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
