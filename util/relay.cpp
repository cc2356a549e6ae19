// Input/output on a relay connection, in clear text or inside its TLS
// session.
//
// A relay record owns its descriptor and its output buffer. What is written
// to a relay is gathered and flushed before every wait for its reply and
// before it is closed, so the bytes and their order are those of one write
// per command and per body piece; a caller may also write into the outbox
// itself (outboxRoom), as standard framing's body does. Under TLS a write
// of more than one record is corked, so that its records go in full TCP
// segments. Every wait is one poll with the time left,
// but for a clear-text read, which first blocks a second at a time while a
// whole second is left; a failing call says why in the relay record, in
// words for the report line. A reason that quotes a relay's or a call's
// words is put together by sayReason(), a relay's through quoteRelay(), so
// that no report line shows what AUTH sent to it on the connection; tls.cpp
// words its own from the certificate and OpenSSL (a name mismatch, a chain
// that does not verify), which hold nothing AUTH sent; a certificate's
// names show each byte outside printable ASCII, a space among them, as '?'.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "relay.h"

#if TLS_USED
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

// A relay in clear text, without AUTH.
void initRelay(Relay* r, const char* address, int port, const char* label)
{
    r->address = address;
    r->port = port;
    r->label = label;
    r->tls = TLS_OFF;
    r->name = "";
    r->authFile = "";
    r->sock = -1;
    r->offers = 0;
    r->readsBlock = 0;
    r->ssl = nullptr;
    r->sink = nullptr;
    r->tlsKept = nullptr;
    r->tlsKeptAt = 0;
    dropUnsent(r);
    r->why[0] = '\0';
    clearSecrets(&r->sent);
}

void sayWhy(Relay* r, const char* why)
{
    snprintf(r->why, sizeof r->why, "%s", why);
}

// "<what>: <text>" in out, as a report line gives a relay's words or a
// failure's: the n bytes at text up to the first line end, each byte that
// is not printable ASCII as '?' (what nullptr: the text alone), cut where
// it would not fit `size`.
void sayReason(char* out, size_t size, const char* what, const char* text, size_t n)
{
    size_t k = 0;
    if (what != nullptr) {
        int w = snprintf(out, size, "%s: ", what);
        k = w < 0 ? 0 : (static_cast<size_t>(w) < size ? static_cast<size_t>(w) : size - 1);
    }
    for (size_t i = 0; i < n && k + 1 < size && text[i] != '\r' && text[i] != '\n'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[k++] = (c < 0x20 || c >= 0x7f) ? '?' : text[i];
    }
    out[k] = '\0';
}

// sayReason() for the n bytes at text that the relay sent: the reply line
// of every reply, and bytes nobody asked for. Each stretch of them that
// quotes what AUTH sent on this connection reads "[secret]".
void quoteRelay(const Relay* r, char* out, size_t size, const char* what, const char* text,
                size_t n)
{
    char blotted[VERDICT_SIZE];
    size_t m = blotSecrets(&r->sent, blotted, sizeof blotted, text, n);
    sayReason(out, size, what, blotted, m);
}

long long nowMillis()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until sock is ready for events or the deadline passes; a signal
// resumes the wait with the time left. Returns 1 when ready, 0 at the
// deadline, or minus the error number when the poll fails.
int waitReady(int sock, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - nowMillis();
        if (left <= 0)
            return 0;
        struct pollfd p = {sock, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -errno;
    }
}

namespace {

ssize_t socketResult(Relay* r, ssize_t n, short events, short* wait)
{
    if (n >= 0)
        return n;
    *wait = events;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return IO_AGAIN;
    sayWhy(r, strerror(errno));
    return IO_FAILED;
}

}  // namespace

#if TLS_USED
// The reason for the last TLS failure, from OpenSSL's error queue, else
// from err, the error number of the call that failed.
void sayTlsError(Relay* r, const char* what, int err)
{
    unsigned long e = ERR_get_error();
    char text[160];
    ERR_error_string_n(e, text, sizeof text);
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    if (reason == nullptr)
        reason = e != 0 ? text : strerror(err);
    sayReason(r->why, sizeof r->why, what, reason, strlen(reason));
    ERR_clear_error();
}

ssize_t tlsResult(Relay* r, int n, short* wait)
{
    int err = errno;  // the failed call's, before OpenSSL is asked why
    if (n > 0)
        return n;
    switch (SSL_get_error(r->ssl, n)) {
    case SSL_ERROR_WANT_READ:
        *wait = POLLIN;
        return IO_AGAIN;
    case SSL_ERROR_WANT_WRITE:
        *wait = POLLOUT;
        return IO_AGAIN;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        sayTlsError(r, "TLS", err);
        return IO_FAILED;
    }
}
#endif

namespace {

// The n pieces at v into the sink, as far as it has room; all are taken.
ssize_t sinkPieces(Sink* s, const struct iovec* v, int n)
{
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        size_t room = s->taken < s->size ? s->size - s->taken : 0;
        size_t k = v[i].iov_len < room ? v[i].iov_len : room;
        if (k > 0)
            memcpy(s->bytes + s->taken, v[i].iov_base, k);
        s->taken += v[i].iov_len;
        total += v[i].iov_len;
    }
    return static_cast<ssize_t>(total);
}

// One try at sending the n pieces at v: in clear text all of them in one
// sendmsg; under TLS, whose records are written one buffer at a time, the
// first (the only one there, as nothing is kept in place under TLS).
ssize_t trySend(Relay* r, const struct iovec* v, int n, short* wait)
{
    if (r->sink != nullptr)
        return sinkPieces(r->sink, v, n);
#if TLS_USED
    if (r->ssl != nullptr) {
        size_t most = v->iov_len < 65536 ? v->iov_len : 65536;
        return tlsResult(r, SSL_write(r->ssl, v->iov_base, static_cast<int>(most)), wait);
    }
#endif
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = const_cast<struct iovec*>(v);
    m.msg_iovlen = static_cast<size_t>(n);
    return socketResult(r, sendmsg(r->sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL), POLLOUT, wait);
}

ssize_t tryRecv(Relay* r, char* buf, size_t n, short* wait)
{
#if TLS_USED
    if (r->ssl != nullptr)
        return tlsResult(r, SSL_read(r->ssl, buf, static_cast<int>(n)), wait);
#endif
    return socketResult(r, recv(r->sock, buf, n, MSG_DONTWAIT), POLLIN, wait);
}

}  // namespace

// Up to n bytes that the relay has sent and nothing has read yet, looked at
// without waiting and left where they are. Returns their count; 0 also when
// the connection failed, which the next write or read tells.
ssize_t peekUnread(Relay* r, char* buf, size_t n)
{
#if TLS_USED
    if (r->ssl != nullptr) {
        int got = SSL_peek(r->ssl, buf, static_cast<int>(n));
        if (got <= 0)
            ERR_clear_error();
        return got > 0 ? got : 0;
    }
#endif
    ssize_t got = recv(r->sock, buf, n, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? got : 0;
}

namespace {

// Whether bytes already read from the socket wait inside the TLS session.
int bytesInSession(const Relay* r)
{
#if TLS_USED
    return r->ssl != nullptr && SSL_pending(r->ssl) > 0;
#else
    (void)r;
    return 0;
#endif
}

// After a write found no room: waits for room until the deadline. Returns
// 0, or -1 with the reason in the relay record.
int waitWritable(Relay* r, short wait, long long deadline)
{
    int ready = waitReady(r->sock, wait, deadline);
    if (ready > 0)
        return 0;
    sayWhy(r, ready == 0 ? "write timed out" : strerror(-ready));
    return -1;
}

// Drops the first `sent` bytes of the n pieces at *v.
void dropSent(struct iovec** v, int* n, size_t sent)
{
    while (*n > 0 && sent >= (*v)->iov_len) {
        sent -= (*v)->iov_len;
        ++*v;
        --*n;
    }
    if (*n > 0) {
        (*v)->iov_base = static_cast<char*>((*v)->iov_base) + sent;
        (*v)->iov_len -= sent;
    }
}

// Writes the n pieces, none of them empty, in order within WRITE_TIMEOUT.
// Writes never block (MSG_DONTWAIT) so that no write can outlast its
// limit, nor raise SIGPIPE.
int writePieces(Relay* r, struct iovec* v, int n)
{
    long long deadline = nowMillis() + WRITE_TIMEOUT * 1000LL;
    while (n > 0) {
        short wait = POLLOUT;
        ssize_t w = trySend(r, v, n, &wait);
        if (w > 0) {
            dropSent(&v, &n, static_cast<size_t>(w));
            continue;
        }
        if (w == 0)
            sayWhy(r, "closed by relay");
        if (w != IO_AGAIN || waitWritable(r, wait, deadline) < 0)
            return -1;
    }
    return 0;
}

// The outbox's bytes since the last piece become a piece of their own.
void coverOutbox(Relay* r)
{
    if (r->pending == r->covered)
        return;
    r->piece[r->pieces].iov_base = r->out + r->covered;
    r->piece[r->pieces].iov_len = r->pending - r->covered;
    r->pieces++;
    r->covered = r->pending;
}

// Writes all n bytes within WRITE_TIMEOUT.
int writeAll(Relay* r, const char* data, size_t n)
{
    struct iovec one = {const_cast<char*>(data), n};
    return n == 0 ? 0 : writePieces(r, &one, 1);
}

// A TLS session writes each record of at most 16 KiB of text with a write
// of its own, and with TCP_NODELAY each would go as a packet of its own:
// a write of more than one record is corked, so that TCP sends the records
// in full segments, and uncorked at its end, which sends what is left at
// once. A clear-text write is one sendmsg already.
const size_t CORK_LEAST = 16384;

void cork(const Relay* r, size_t n, int on)
{
#if defined(TCP_CORK)
    if (r->ssl != nullptr && n > CORK_LEAST)
        setsockopt(r->sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#else
    (void)r;
    (void)n;
    (void)on;
#endif
}

}  // namespace

// Sends what the buffer holds, and the pieces kept in place with it. Failed
// bytes are dropped: the connection is then lost anyway.
int flushRelay(Relay* r)
{
    coverOutbox(r);
    int pieces = r->pieces;
    size_t n = r->pending + r->kept;
    dropUnsent(r);
    if (pieces == 0)
        return 0;
    cork(r, n, 1);
    int written = writePieces(r, r->piece, pieces);
    cork(r, n, 0);
    return written;
}

// Forgets what is gathered for the next write; the pieces stay readable
// until the next one is gathered.
void dropUnsent(Relay* r)
{
    r->pending = 0;
    r->covered = 0;
    r->kept = 0;
    r->pieces = 0;
}

int sendBytes(Relay* r, const char* data, size_t n)
{
    if (n > sizeof r->out - r->pending && flushRelay(r) < 0)
        return -1;
    if (n > sizeof r->out)
        return writeAll(r, data, n);
    memcpy(r->out + r->pending, data, n);
    r->pending += n;
    return 0;
}

// Room in the outbox for a caller that writes there itself, as standard
// framing's body does: its CRs go in as it is copied, in one pass.
char* outboxRoom(Relay* r, size_t least, size_t* room)
{
    if (sizeof r->out - r->pending < least && flushRelay(r) < 0)
        return nullptr;
    *room = sizeof r->out - r->pending;
    return r->out + r->pending;
}

void tookRoom(Relay* r, size_t n)
{
    r->pending += n;
}

// Sends n bytes from where they lie, in the next write: the caller keeps
// them unchanged until flushRelay. A large body then goes out without a
// copy into the outbox, which only its first page of stays in use. Under
// TLS, whose records are written one buffer at a time, they are copied. A
// write holds at most OUTBOX_SIZE bytes unless one piece is larger, as it
// did when everything went through the outbox, so that WRITE_TIMEOUT covers
// as much as before.
int sendInPlace(Relay* r, const char* data, size_t n)
{
    if (r->ssl != nullptr)
        return sendBytes(r, data, n);
    // Room for the outbox's stretch before these bytes, theirs, and the
    // outbox's stretch after them, which flushRelay adds.
    int full = r->pieces + 3 > OUT_PIECES || r->pending + r->kept + n > OUTBOX_SIZE;
    if (full && flushRelay(r) < 0)
        return -1;
    coverOutbox(r);
    r->piece[r->pieces].iov_base = const_cast<char*>(data);
    r->piece[r->pieces].iov_len = n;
    r->pieces++;
    r->kept += n;
    return 0;
}

namespace {

// A read that blocks a slice at a time, while a whole slice is left before
// the deadline: the call that waits for a reply also reads it, where a poll
// and then a read would take two. Returns as readSome does, or IO_AGAIN
// when less than a slice is left.
ssize_t readInSlices(Relay* r, char* buf, size_t n, long long deadline)
{
    while (deadline - nowMillis() >= READ_SLICE) {
        ssize_t got = recv(r->sock, buf, n, 0);
        if (got > 0)
            return got;
        if (got == 0) {
            sayWhy(r, "closed by relay");
            return -1;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            sayWhy(r, strerror(errno));
            return -1;
        }
    }
    return IO_AGAIN;
}

}  // namespace

// Reads what the relay has sent, waiting until the deadline. Returns the
// byte count, or -1 with the reason in the relay record ("closed by relay" too).
// At the deadline it looks once more without waiting: a process stopped
// past its limit finds a reply that came meanwhile.
ssize_t readSome(Relay* r, char* buf, size_t n, long long deadline)
{
    if (r->readsBlock) {
        ssize_t got = readInSlices(r, buf, n, deadline);
        if (got != IO_AGAIN)
            return got;
    }
    short wait = POLLIN;
    for (;;) {
        int ready = bytesInSession(r) ? 1 : waitReady(r->sock, wait, deadline);
        if (ready < 0) {
            sayWhy(r, strerror(-ready));
            return -1;
        }
        ssize_t got = tryRecv(r, buf, n, &wait);
        if (got > 0)
            return got;
        if (got == 0)
            sayWhy(r, "closed by relay");
        if (got != IO_AGAIN)
            return -1;
        if (ready == 0) {
            sayWhy(r, strerror(ETIMEDOUT));
            return -1;
        }
    }
}
