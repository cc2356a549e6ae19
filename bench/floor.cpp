// The floor: the least a client can do for one delivery run of the daemon's
// job, to measure the daemon against. It puts the same bytes on the wire in
// the same order as the daemon (both connections greeted, every message over
// the relay its recipient selects, "quit" on both), does the same file work
// (claims the batch, reads and deletes every body file, deletes the batch,
// prints the route lines), and writes as cheaply as it can: each command in
// one write, each message's data (header block, stuffed body, end-of-data
// mark) gathered into as few writes as the buffer allows, on a socket with
// TCP_NODELAY, and nothing else. A refusal ("5xx") at "mail from", "rcpt to"
// or "data" is handled as the daemon handles it: "rset" after one at "rcpt
// to" or "data", the body deleted, a line on stderr ("PATH: refused by
// ADDRESS: REPLY"). Built with the benchmark's site config.
//
// In standard framing it greets with "ehlo" ("helo" when that is refused),
// adds the Date: and Message-ID: lines after Subject:, and, where the
// relay's ehlo reply offers PIPELINING (RFC 2920), writes "mail from",
// "rcpt to" and "data" in one write and then reads their three replies in
// order: two round trips fewer per message, and the same bytes as
// lock-step but for the "data" a group sends after a refused recipient.
// The verdict is the first refusal among them, and the "rset" after one at
// "rcpt to" or "data" goes alone, as in lock-step.
//
// With --limit it is the limit instead: the same dialogue and the same bytes
// on the wire, with no file work in the timed part. It reads the index and
// every body into memory first (claiming nothing, deleting nothing, printing
// no route lines), notes the time and its CPU so far, then connects and
// writes each message's data in one write. At its exit it prints
// "ready NANOSECONDS CPU_MICROSECONDS" (CLOCK_MONOTONIC, user+system at that
// moment) for the driver, which times it from there.
//
// With --limit-read it is the limit, but each body file is opened, read
// to its end into a block that is thrown away, and closed in the timed part,
// just before its message's data goes from memory: the least any client
// pays to read its bodies, without stuffing them. The daemon cannot do
// better than this on bodies it must read.
//
// With --limit-push it is the limit of the daemon's own pipelined dialogue:
// the same bytes from memory, but where the relay offers PIPELINING the next
// message's envelope goes in the write of this message's data and
// end-of-data mark when the next message goes over the same connection, so
// that a message costs one round trip, not two. Its first envelope, and the
// one after a refused message, go alone, as the daemon's do.
//
// With --tls=starttls or --tls=tls (built where OpenSSL is found) every
// connection speaks TLS as the daemon's TLS builds do: after "starttls" and
// then "ehlo" again, or from the first byte; TLS 1.2 or later, OpenSSL
// started without its configuration file, the sink's certificate checked
// against the benchmark's hashed CA directory and the name relay.test.
// Every write and read then goes through the session, a write of several
// pieces one SSL_write a piece.
//
// For the benchmark's self-check only, LARKPOST_BENCH_FAULT makes it wrong
// on purpose in one way (see faults below); the driver must then fail it.
//
// It trusts the sink (replies of at most 512 bytes, nothing after the
// replies it waits for), takes no time limits and handles no failure
// beyond stopping with a message and exit status 1: it is a yardstick, not
// a mail client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "records.h"
#include "standard_headers.h"

#if LARKPOST_BENCH_TLS
#include <openssl/ssl.h>
#endif

#if STANDARD_SMTP
#define LINE_END "\r\n"
#define MAIL_FROM "mail from:<%s>\r\n"
#define RCPT_TO "rcpt to:<%s>\r\n"
#define RSET "rset\r\n"
#else
#define LINE_END "\n"
#define MAIL_FROM "mail from: %s\n"
#define RCPT_TO "rcpt to: %s\n"
#define RSET "rset\n"
#endif

// The MIME lines a character set adds are not the floor's: the benchmark's
// site names none.
static_assert(sizeof CHARSET == 1, "the floor writes no MIME header lines");

namespace {

const size_t BLOCK = 64 * 1024;          // reads of a body file
const size_t FLUSH_AT = 128 * 1024;      // gathered data written in pieces of this
const size_t OUT_SIZE = FLUSH_AT + 2 * BLOCK + 4096;  // stuffing can double a block
const size_t RECORDS = 256;              // batch records per read
const size_t EXTRA_LINES = 256;          // standard framing's Date: and Message-ID:

// Deliberate faults for the driver's self-check. PIPELINED_UNOFFERED and
// DATA_BEFORE_354 pipeline wrongly: a group where PIPELINING was not
// offered, and the message data sent with its group, before the "354".
// DRIBBLE is no fault: every write is of one byte, so that the sink's reads
// split commands and end-of-data marks everywhere; the run must pass.
enum Fault { NONE, NO_STUFFING, LAST_BYTE_LOST, BODY_KEPT, SENT_TWICE, WRONG_SENDER, BYTE_CHANGED,
             NO_RSET, REFUSED_KEPT, UNREPORTED, ONE_RELAY, PIPELINED_UNOFFERED, DATA_BEFORE_354, DRIBBLE };
Fault Injected = NONE;

char Out[OUT_SIZE];
size_t OutUsed = 0;
char Block[BLOCK];

// A buffer that grows: the limit's prelude gathers each message's data here
// instead of writing it. Plain C, as the rest, so that the floor maps no more
// than the C library.
struct Memory {
    char* data;
    size_t len, cap;
};
Memory* OutMemory = nullptr;

void append(Memory* m, const char* p, size_t n)
{
    if (m->len + n > m->cap) {
        m->cap = (m->len + n) * 2;
        m->data = static_cast<char*>(realloc(m->data, m->cap));
        if (m->data == nullptr)
            exit(3);
    }
    memcpy(m->data + m->len, p, n);
    m->len += n;
}

const size_t FIRST_LINE = 201;  // a reply's first line as reported

// One relay connection. Reply bytes read but not yet taken stay in `in`:
// the replies to a pipelined group may come in one read.
struct Relay {
    int sock;
    const char* address;
    bool pipelining;  // its ehlo reply offered PIPELINING
    size_t have;
    char in[512];
};

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

// TLS on the relays' connections: none, after "starttls", from the first byte.
enum TlsMode { CLEAR, STARTTLS, TLS_FIRST_BYTE };
TlsMode Tls = CLEAR;

#if LARKPOST_BENCH_TLS
const int TLS_SOCKETS = 64;
SSL* TlsOn[TLS_SOCKETS];  // each relay socket's session, by its descriptor
SSL_CTX* TlsContext = nullptr;

SSL* sessionOf(int sock)
{
    return sock >= 0 && sock < TLS_SOCKETS ? TlsOn[sock] : nullptr;
}

// The client context as the daemon sets it, made once.
SSL_CTX* tlsContext()
{
    if (TlsContext != nullptr)
        return TlsContext;
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    TlsContext = SSL_CTX_new(TLS_client_method());
    if (TlsContext == nullptr || SSL_CTX_load_verify_dir(TlsContext, LARKPOST_BENCH_TLS_CA) != 1)
        fail("TLS context");
    SSL_CTX_set_min_proto_version(TlsContext, TLS1_2_VERSION);
    SSL_CTX_set_security_level(TlsContext, 2);
    SSL_CTX_set_verify(TlsContext, SSL_VERIFY_PEER, nullptr);
    return TlsContext;
}

// The handshake on the blocking socket, the certificate checked.
void startTls(int sock)
{
    SSL* ssl = SSL_new(tlsContext());
    if (ssl == nullptr || sock >= TLS_SOCKETS || SSL_set_fd(ssl, sock) != 1 ||
        SSL_set_tlsext_host_name(ssl, "relay.test") != 1 || SSL_set1_host(ssl, "relay.test") != 1 ||
        SSL_connect(ssl) != 1) {
        errno = EPROTO;
        fail("TLS handshake");
    }
    TlsOn[sock] = ssl;
}

void endTls(int sock)
{
    SSL* ssl = sessionOf(sock);
    if (ssl != nullptr) {
        SSL_shutdown(ssl);  // one try, as the daemon
        SSL_free(ssl);
        TlsOn[sock] = nullptr;
    }
}
#else
void startTls(int sock)
{
    (void)sock;
    errno = EPROTONOSUPPORT;
    fail("TLS (built without OpenSSL)");
}
void endTls(int sock)
{
    (void)sock;
}
#endif

// One write of the pieces at `at` (DRIBBLE: of one byte); through TLS, of
// the first piece.
ssize_t writeSome(int sock, struct iovec* at, int left)
{
#if LARKPOST_BENCH_TLS
    if (SSL* ssl = sessionOf(sock)) {
        size_t n = Injected == DRIBBLE ? 1 : at->iov_len < (1u << 30) ? at->iov_len : 1u << 30;
        int w = SSL_write(ssl, at->iov_base, static_cast<int>(n));
        return w > 0 ? w : -1;
    }
#endif
    return Injected == DRIBBLE ? write(sock, at->iov_base, 1) : writev(sock, at, left);
}

ssize_t readSome(int sock, char* buf, size_t n)
{
#if LARKPOST_BENCH_TLS
    if (SSL* ssl = sessionOf(sock)) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
    }
#endif
    return read(sock, buf, n);
}

void closeRelay(int sock)
{
    endTls(sock);
    close(sock);
}

// Writes the `left` pieces at `at` in order (DRIBBLE: a byte a write).
void writePieces(int sock, struct iovec* at, int left)
{
    while (left > 0) {
        ssize_t w = writeSome(sock, at, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail("write");
        size_t done = static_cast<size_t>(w);
        for (; left > 0 && done >= at->iov_len; at++, left--)
            done -= at->iov_len;
        if (left > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
}

void writeAll(int sock, const char* p, size_t n)
{
    struct iovec one = {const_cast<char*>(p), n};
    writePieces(sock, &one, n > 0 ? 1 : 0);
}

void flushOut(int sock)
{
    if (OutMemory != nullptr)
        append(OutMemory, Out, OutUsed);
    else
        writeAll(sock, Out, OutUsed);
    OutUsed = 0;
}

void put(const char* p, size_t n)
{
    memcpy(Out + OutUsed, p, n);
    OutUsed += n;
}

// Whether a reply line ("250-PIPELINING") offers PIPELINING.
bool offersPipelining(const char* line, size_t n)
{
    const size_t k = 4 + strlen("PIPELINING");
    return n >= k && strncasecmp(line + 4, "PIPELINING", k - 4) == 0 &&
           (n == k || line[k] == ' ' || line[k] == '\r');
}

// Takes one reply, reading as often as it takes: it ends with the first
// line whose fourth byte is not '-'. Returns its class; its first line,
// without the line end and cut to FIRST_LINE - 1 bytes, goes to `first`
// when given; *pipelining is set when a line offers PIPELINING.
int replyClass(Relay* r, char* first = nullptr, bool* pipelining = nullptr)
{
    size_t line = 0;  // the first line not yet looked at
    for (;;) {
        const char* lf;
        while ((lf = static_cast<const char*>(memchr(r->in + line, '\n', r->have - line))) != nullptr) {
            const char* text = r->in + line;
            size_t n = static_cast<size_t>(lf - text);
            if (pipelining != nullptr && offersPipelining(text, n))
                *pipelining = true;
            line += n + 1;
            if (n > 3 && text[3] == '-')
                continue;
            if (first != nullptr) {
                size_t k = static_cast<size_t>(static_cast<const char*>(memchr(r->in, '\n', r->have)) - r->in);
                k = k > 0 && r->in[k - 1] == '\r' ? k - 1 : k;
                k = k < FIRST_LINE - 1 ? k : FIRST_LINE - 1;
                memcpy(first, r->in, k);
                first[k] = '\0';
            }
            int c = r->in[0] - '0';
            r->have -= line;
            memmove(r->in, r->in + line, r->have);
            return c;
        }
        if (r->have == sizeof r->in) {
            errno = EMSGSIZE;
            fail("reply");
        }
        ssize_t got = readSome(r->sock, r->in + r->have, sizeof r->in - r->have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail("reply");
        r->have += static_cast<size_t>(got);
    }
}

void command(Relay* r, const char* text, int expect)
{
    writeAll(r->sock, text, strlen(text));
    if (replyClass(r) != expect) {
        errno = EPROTO;
        fail(text);
    }
}

// A step of a transaction: its class, 2 or 3 as expected, 5 a refusal (its
// reply in *why); anything else stops the floor.
int step(Relay* r, const char* text, int expect, char* why)
{
    writeAll(r->sock, text, strlen(text));
    int c = replyClass(r, why);
    if (c != expect && c != 5) {
        errno = EPROTO;
        fail(text);
    }
    return c;
}

// The replies to a pipelined "mail from", "rcpt to" and "data", in order:
// 0 when the data may follow, else the first refusal (in *why), reset as
// in lock-step. A relay that refused one of them refuses the "data".
int groupReplies(Relay* r, char* why)
{
    static const int expect[3] = {2, 2, 3};
    int refusedAt = -1;
    for (int i = 0; i < 3; i++) {
        int c = replyClass(r, refusedAt < 0 ? why : nullptr);
        bool voided = i == 2 && refusedAt >= 0;  // a "354" now would leave the relay waiting for data
        if (c == expect[i] && !voided)
            continue;
        if (c != 5) {
            errno = EPROTO;
            fail("pipelined reply");
        }
        if (refusedAt < 0)
            refusedAt = i;
    }
    if (refusedAt > 0 && Injected != NO_RSET)
        command(r, RSET, 2);
    return refusedAt < 0 ? 0 : -1;
}

const size_t GROUP_SIZE = 608;  // "mail from", "rcpt to" and "data" of one message

// The pipelined envelope of one message, its three commands in one buffer
// of GROUP_SIZE bytes. Returns its length.
size_t envelopeGroup(char* group, const char* from, const char* rcpt)
{
    int n = snprintf(group, GROUP_SIZE, MAIL_FROM RCPT_TO "data" LINE_END, from, rcpt);
    return static_cast<size_t>(n);
}

// The dialogue of one message up to its data: 0 when the data may follow,
// else its refusal, reset as the daemon resets it. Pipelined where the
// relay offers it: the three commands in one write.
int openTransaction(Relay* r, const char* from, const char* rcpt, char* why)
{
    if (r->pipelining || Injected == PIPELINED_UNOFFERED || Injected == DATA_BEFORE_354) {
        char group[GROUP_SIZE];
        int n = envelopeGroup(group, from, rcpt);
        if (Injected == DATA_BEFORE_354) {  // goes in one write with the data; sendData reads the replies
            put(group, n);
            return 0;
        }
        writeAll(r->sock, group, n);
        return groupReplies(r, why);
    }
    char mail[300], to[300];
    snprintf(mail, sizeof mail, MAIL_FROM, from);
    snprintf(to, sizeof to, RCPT_TO, rcpt);
    if (step(r, mail, 2, why) != 2)
        return -1;
    if (step(r, to, 2, why) == 2 && step(r, "data" LINE_END, 3, why) == 3)
        return 0;
    if (Injected != NO_RSET)
        command(r, RSET, 2);
    return -1;
}

// The greeting and the introduction: "ehlo" in standard framing (where the
// ehlo reply says whether the relay pipelines), "helo" in the dialect or
// where ehlo is refused, as the daemon does.
void connectRelay(Relay* r, const char* host)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(SMTP_PORT);
    sin.sin_addr.s_addr = inet_addr(host);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0)
        fail(host);
    r->sock = sock;
    r->address = host;
    r->pipelining = false;
    r->have = 0;
    if (Tls == TLS_FIRST_BYTE)
        startTls(sock);
    if (replyClass(r) != 2)
        fail("greeting");
#if STANDARD_SMTP
    writeAll(sock, "ehlo " MAIL_DOMAIN LINE_END, strlen("ehlo " MAIL_DOMAIN LINE_END));
    int greeted = replyClass(r, nullptr, &r->pipelining);
    if (greeted == 2 && Tls == STARTTLS) {  // then ehlo again, inside TLS
        command(r, "starttls" LINE_END, 2);
        startTls(sock);
        r->pipelining = false;
        writeAll(sock, "ehlo " MAIL_DOMAIN LINE_END, strlen("ehlo " MAIL_DOMAIN LINE_END));
        greeted = replyClass(r, nullptr, &r->pipelining);
    }
    if (greeted == 2)
        return;
    r->pipelining = false;
#endif
    command(r, "helo " MAIL_DOMAIN LINE_END, 2);
}

void field(char* dst, const char* src, size_t width)
{
    size_t n = strnlen(src, width);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

int primaryRoute(const char* rcpt)
{
    static const char* const routes[] = PRIMARY_ROUTES;
    for (const char* route : routes) {
        if (strstr(rcpt, route) != nullptr)
            return 1;
    }
    return 0;
}

// Standard framing's Date: and Message-ID: lines for a record ("" in the
// dialect). The body file is looked at only when its time is the one.
void dateAndId(char* out, const MailQueue* mq, int body, const char* path)
{
    out[0] = '\0';
#if STANDARD_SMTP
    time_t now = time(nullptr);
    struct stat st;
    st.st_mtime = 0;
    if (needsBodyTime(mq->mailtime, now) && fstat(body, &st) < 0)
        fail(path);
    putDateAndId(out, EXTRA_LINES, queuedTime(mq->mailtime, st.st_mtime, now), path, LINE_END);
#else
    (void)mq;
    (void)body;
    (void)path;
#endif
}

// Header block, stuffed body and end-of-data mark, gathered after what Out
// already holds, then the verdict (r is nullptr in the limit's prelude).
// `extra` goes after Subject:.
void sendData(Relay* r, int body, const char* from, const char* to, const char* subject,
              const char* extra)
{
    char clean[sizeof(MailQueue::subject) + 1];
    snprintf(clean, sizeof clean, "%s", subject);
    for (char* p = clean; (p = strpbrk(p, "\r\n")) != nullptr;)
        *p = ' ';
    int sock = r != nullptr ? r->sock : -1;
    OutUsed += static_cast<size_t>(snprintf(Out + OutUsed, OUT_SIZE - OutUsed,
                                            "From: %s" LINE_END "To: %s" LINE_END
                                            "Subject: %s" LINE_END "%s" LINE_END,
                                            from, to, clean, extra));
    bool lineStart = true;
    char last = '\n';
    for (;;) {
        ssize_t got = read(body, Block, sizeof Block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("read");
        if (got == 0)
            break;
        const char* p = Block;
        const char* end = Block + got;
        while (p < end) {
            if (lineStart && *p == '.' && Injected != NO_STUFFING)
                put(".", 1);
            const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = lf != nullptr ? lf : end;
#if STANDARD_SMTP
            put(p, static_cast<size_t>(stop - p));
            if (lf != nullptr)
                put("\r\n", 2);
#else
            put(p, static_cast<size_t>(stop - p) + (lf != nullptr));
#endif
            lineStart = lf != nullptr;
            p = lf != nullptr ? lf + 1 : end;
        }
        last = end[-1];
        if (Injected == LAST_BYTE_LOST && got < static_cast<ssize_t>(sizeof Block)) {
#if STANDARD_SMTP
            // the byte before the last line end: a lost CR or LF would
            // leave the data without its end
            memmove(Out + OutUsed - 3, Out + OutUsed - 2, 2);
#endif
            OutUsed--;
        }
        if (Injected == BYTE_CHANGED && OutUsed > 200)
            Out[OutUsed - 100] ^= 0x20;
        if (OutUsed >= FLUSH_AT)
            flushOut(sock);
    }
#if STANDARD_SMTP
    if (last == '\n')
        put("." LINE_END, 3);
    else
        put(LINE_END "." LINE_END, 5);
#else
    (void)last;
    put("\n.\n", 3);
#endif
    flushOut(sock);
    if (r == nullptr)
        return;
    char why[FIRST_LINE];
    if (Injected == DATA_BEFORE_354 && groupReplies(r, why) < 0)
        fail(why);
    if (replyClass(r) != 2) {
        errno = EPROTO;
        fail("end of data");
    }
}

// The limit: what the floor does on the wire, from memory.
struct Message {
    int relay;
    char from[256], rcpt[64], path[sizeof MailQueue::filepath + 1];
    Memory data;
};

// How the limit runs: the dialogue from memory, the body files read too,
// or the next envelope behind each end-of-data mark.
enum LimitMode { FROM_MEMORY, READING_FILES, PUSHING };

// The limit's prelude: every record's envelope and data, read, stuffed and
// framed into memory, in a list of Message.
void readAllMessages(Memory* list)
{
    int fd = open(QUEUE_INDEX, O_RDONLY);
    if (fd < 0)
        fail(QUEUE_INDEX);
    static MailQueue records[RECORDS];
    for (;;) {
        ssize_t got = read(fd, records, sizeof records);  // a regular file: whole records
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("index");
        if (got == 0)
            break;
        for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(MailQueue); i++) {
            const MailQueue* mq = &records[i];
            char path[sizeof mq->filepath + 1], rcpt[sizeof mq->rcpt + 1];
            char subject[sizeof mq->subject + 1], sender[sizeof mq->sender + 1], from[256];
            char extra[EXTRA_LINES];
            field(path, mq->filepath, sizeof mq->filepath);
            field(rcpt, mq->rcpt, sizeof mq->rcpt);
            field(subject, mq->subject, sizeof mq->subject);
            field(sender, mq->sender, sizeof mq->sender);
            snprintf(from, sizeof from, "%s.bbs@%s", sender, MAIL_DOMAIN);
            int body = open(path, O_RDONLY);
            if (body < 0)
                fail(path);
            dateAndId(extra, mq, body, path);
            Message m = {primaryRoute(rcpt) ? 0 : 1, {}, {}, {}, {nullptr, 0, 0}};
            snprintf(m.from, sizeof m.from, "%s", from);
            snprintf(m.rcpt, sizeof m.rcpt, "%s", rcpt);
            snprintf(m.path, sizeof m.path, "%s", path);
            append(list, reinterpret_cast<const char*>(&m), sizeof m);
            OutMemory = &reinterpret_cast<Message*>(list->data)[list->len / sizeof m - 1].data;
            sendData(nullptr, body, from, rcpt, subject, extra);
            close(body);
        }
    }
    close(fd);
    OutMemory = nullptr;
}

// A body file read to its end, and what it held thrown away.
void readThrough(const char* path)
{
    int body = open(path, O_RDONLY);
    if (body < 0)
        fail(path);
    ssize_t got;
    while ((got = read(body, Block, sizeof Block)) != 0) {
        if (got < 0 && errno != EINTR)
            fail(path);
    }
    close(body);
}

// Message data from memory, and behind its end-of-data mark, in the same
// write, the envelope of the message that follows it on this connection
// (RFC 2920: message data may start a group, which "data" ends).
void writeWithEnvelope(int sock, const Memory* data, const Message* next)
{
    char group[GROUP_SIZE];
    struct iovec iov[2] = {{data->data, data->len}, {group, envelopeGroup(group, next->from, next->rcpt)}};
    writePieces(sock, iov, 2);
}

// The limit's timed dialogue. PUSHING, where the relay pipelines, sends the
// next message's envelope behind this one's end-of-data mark when it goes
// over the same connection, and reads its three replies after the mark's:
// one round trip a message instead of two. As in the daemon the first
// envelope goes alone, and so does the one after a refused message, which
// has no mark; a refusal among the pushed replies is reset alone.
void sendMessages(Relay* relays, const Message* messages, size_t count, LimitMode mode)
{
    bool push = mode == PUSHING;
    bool ahead = false;  // this message's envelope went behind the last mark
    for (size_t i = 0; i < count; i++) {
        const Message& m = messages[i];
        Relay* r = &relays[m.relay];
        char why[FIRST_LINE];
        int verdict = ahead ? groupReplies(r, why) : openTransaction(r, m.from, m.rcpt, why);
        ahead = false;
        if (verdict < 0)
            continue;
        if (mode == READING_FILES)
            readThrough(m.path);
        const Message* next = i + 1 < count ? &messages[i + 1] : nullptr;
        if (push && r->pipelining && next != nullptr && next->relay == m.relay) {
            writeWithEnvelope(r->sock, &m.data, next);
            ahead = true;
        } else {
            writeAll(r->sock, m.data.data, m.data.len);
        }
        if (replyClass(r) != 2) {
            errno = EPROTO;
            fail("end of data");
        }
    }
}

int limit(LimitMode mode)
{
    Memory list = {nullptr, 0, 0};  // of Message
    readAllMessages(&list);

    struct timespec ready;
    struct rusage ru;
    clock_gettime(CLOCK_MONOTONIC, &ready);
    getrusage(RUSAGE_SELF, &ru);
    static Relay relays[2];
    connectRelay(&relays[0], PRIMARY_RELAY);
    connectRelay(&relays[1], SECONDARY_RELAY);
    sendMessages(relays, reinterpret_cast<const Message*>(list.data), list.len / sizeof(Message), mode);
    for (int k = 1; k >= 0; k--) {
        writeAll(relays[k].sock, "quit" LINE_END, strlen("quit" LINE_END));
        closeRelay(relays[k].sock);
    }
    printf("ready %lld %lld\n", static_cast<long long>(ready.tv_sec) * 1000000000LL + ready.tv_nsec,
           static_cast<long long>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL +
               ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    static const char* const faults[] = {"", "no-stuffing", "last-byte-lost", "body-kept",
                                         "sent-twice", "wrong-sender", "byte-changed",
                                         "no-rset", "refused-kept", "unreported", "one-relay",
                                         "pipelined-unoffered", "data-before-354", "dribble"};
    const char* fault = getenv("LARKPOST_BENCH_FAULT");
    for (int i = 0; fault != nullptr && i < static_cast<int>(sizeof faults / sizeof faults[0]); i++) {
        if (strcmp(fault, faults[i]) == 0)
            Injected = static_cast<Fault>(i);
    }
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--tls=starttls") == 0)
            Tls = STARTTLS;
        else if (strcmp(argv[i], "--tls=tls") == 0)
            Tls = TLS_FIRST_BYTE;
    }
    if (chdir(HOME_DIR) < 0)
        fail(HOME_DIR);
    if (argc > 1 && strcmp(argv[1], "--limit") == 0)
        return limit(FROM_MEMORY);
    if (argc > 1 && strcmp(argv[1], "--limit-read") == 0)
        return limit(READING_FILES);
    if (argc > 1 && strcmp(argv[1], "--limit-push") == 0)
        return limit(PUSHING);
    if (access(QUEUE_BATCH, R_OK | W_OK) != 0 &&
        (link(QUEUE_INDEX, QUEUE_BATCH) < 0 || unlink(QUEUE_INDEX) < 0))
        fail("claim");
    static Relay relays[2];
    connectRelay(&relays[0], PRIMARY_RELAY);
    connectRelay(&relays[1], SECONDARY_RELAY);

    int fd = open(QUEUE_BATCH, O_RDONLY);
    if (fd < 0)
        fail(QUEUE_BATCH);
    flock(fd, LOCK_EX);
    static MailQueue records[RECORDS];
    size_t have = 0;  // bytes in records
    for (;;) {
        ssize_t got = read(fd, reinterpret_cast<char*>(records) + have, sizeof records - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("batch");
        have += static_cast<size_t>(got);
        size_t whole = have / sizeof(MailQueue);
        for (size_t i = 0; i < whole; i++) {
            const MailQueue* mq = &records[i];
            char path[sizeof mq->filepath + 1], rcpt[sizeof mq->rcpt + 1];
            char subject[sizeof mq->subject + 1], sender[sizeof mq->sender + 1];
            char from[256], extra[EXTRA_LINES];
            field(path, mq->filepath, sizeof mq->filepath);
            field(rcpt, mq->rcpt, sizeof mq->rcpt);
            field(subject, mq->subject, sizeof mq->subject);
            field(sender, mq->sender, sizeof mq->sender);
            snprintf(from, sizeof from, "%s.bbs@%s", sender, Injected == WRONG_SENDER && i == 0 ? "x" : MAIL_DOMAIN);
            int body = open(path, O_RDONLY);
            if (body < 0) {
                perror(path);
                continue;
            }
            Relay* relay = &relays[0];
            if (primaryRoute(rcpt)) {
                printf("relay server: %s, to %s\n", PRIMARY_LABEL, rcpt);
            } else {
                printf("relay server: %s, to %s\n", SECONDARY_LABEL, rcpt);
                relay = &relays[Injected == ONE_RELAY ? 0 : 1];
            }
            dateAndId(extra, mq, body, path);
            char why[FIRST_LINE];
            bool refused = openTransaction(relay, from, rcpt, why) < 0;
            if (!refused)
                sendData(relay, body, from, rcpt, subject, extra);
            if (!refused && Injected == SENT_TWICE && i == 0) {
                lseek(body, 0, SEEK_SET);
                if (openTransaction(relay, from, rcpt, why) == 0)
                    sendData(relay, body, from, rcpt, subject, extra);
            }
            close(body);
            if (Injected != BODY_KEPT && !(refused && Injected == REFUSED_KEPT))
                unlink(path);
            if (refused && Injected != UNREPORTED)
                fprintf(stderr, "%s: refused by %s: %s\n", path, relay->address, why);
        }
        size_t rest = have - whole * sizeof(MailQueue);
        memmove(records, reinterpret_cast<char*>(records) + whole * sizeof(MailQueue), rest);
        have = rest;
        if (got == 0)
            break;
    }
    flock(fd, LOCK_UN);
    close(fd);
    unlink(QUEUE_BATCH);
    for (int k = 1; k >= 0; k--) {  // the secondary's quit first, as the daemon
        writeAll(relays[k].sock, "quit" LINE_END, strlen("quit" LINE_END));
        closeRelay(relays[k].sock);
    }
    return 0;
}
