// larkpost: delivers the BBS's queued Internet mail to two SMTP relays.
//
// What a run owns: the two relay records (descriptor and output buffer
// each), the batch descriptor with its exclusive flock, one open body file
// at a time, and the thread that deletes handled bodies. All are released
// before sendMail() returns; nothing but the files on disk survives from one
// run to the next.
//
// The signal: SIGHUP has an empty handler. It only cuts the sleep between runs
// short. Every other wait (connect, poll, write, flock) resumes with the time
// it has left, so a SIGHUP during a run changes nothing. A write to a relay
// that went away fails instead of raising SIGPIPE.
//
// When a body file goes:
//   deleted  after the relay accepted the message, or gave a verdict against
//            it (a refusal at any step, or an address that cannot be sent);
//            every deletion without acceptance is reported on stderr;
//   kept     when the connection was lost during its transaction (write
//            failed, nothing to read, time limit, or "421"): the run then
//            stops and the batch stays pending, to be sent from its first
//            record by the next run;
//   left     when it cannot be opened: a diagnostic line, and the record goes
//            with its batch.
//
// The file is in four bands: input/output and replies; the relay
// conversation; queue files; the delivery run and the main loop. Each band
// opens with what it offers and what it promises.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "queue_append.h"
#include "records.h"

#if TLS_USED
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every unistd.h

char** Argv = nullptr;   // the argument vector as main received it
char* LastArgv = nullptr;  // end of the writable title area
long TitleEnd = -1;        // bytes the last title may have left: -1, the whole area

// ==== Input/output and replies ===========================================
//
// A relay record owns its descriptor and its output buffer. What is written
// to a relay is gathered and flushed before every wait for its reply and
// before it is closed, so the bytes and their order are those of one write
// per command and per body piece. Every wait is one poll with the time left;
// a failing call says why in the relay record, in words for the report line.

namespace {

const int REQUEST_SIZE = 256;   // command lines and the sender address
const int TEXT_SIZE = 2048;     // header block and body pieces
const int TITLE_SIZE = 256;
const int REPLY_READ = 256;     // one read of a reply
const int VERDICT_SIZE = 201;   // a relay's reply as quoted on stderr
const size_t REPLY_LIMIT = 65536;  // most bytes one reply may take
const size_t OUTBOX_SIZE = 65536;  // gathered writes to a relay
const size_t BODY_BLOCK = 65536;   // reads of a body file
const size_t RECORD_BLOCK = 512;   // records per read of a queue file
const size_t LIST_BUFFER = 65536;  // the listing's output buffer

// How commands and message data are framed on the wire: the relays' own
// bare-LF dialect, or standard CR LF framing with bracketed addresses for
// strict relays (LARKPOST_STANDARD_SMTP). Commands hold at most one "%s".
struct Framing {
    const char* helo;
    const char* ehlo;
    const char* starttls;
    const char* mailFrom;
    const char* mailFrom8bit;  // with BODY=8BITMIME
    const char* rcptTo;
    const char* data;
    const char* rset;
    const char* quit;
    const char* lineEnd;           // ends each header line
    int bodyLineFeedAsCrLf;        // a body's bare LF goes out as CR LF
    const char* markAfterLineEnd;  // end of data when the data ends a line
    const char* markMidLine;       // end of data otherwise
};

constexpr Framing DIALECT = {"helo %s\n", "ehlo %s\n", "starttls\n", "mail from: %s\n", "mail from: %s\n", "rcpt to: %s\n", "data\n",
                             "rset\n",    "quit\n",          "\n",            0,
                             "\n.\n",     "\n.\n"};
constexpr Framing STANDARD = {"helo %s\r\n", "ehlo %s\r\n", "starttls\r\n", "mail from:<%s>\r\n",
                              "mail from:<%s> BODY=8BITMIME\r\n", "rcpt to:<%s>\r\n", "data\r\n",
                              "rset\r\n",    "quit\r\n",           "\r\n",             1,
                              ".\r\n",       "\r\n.\r\n"};
constexpr const Framing& FRAMING = STANDARD_SMTP ? STANDARD : DIALECT;

enum { TLS_OFF, TLS_STARTTLS, TLS_FIRST_BYTE };

// One relay connection. `sock` is -1 when there is none; `ssl` is its TLS
// session once the handshake is done.
struct Relay {
    const char* address;  // dotted quad: no name look-up
    const char* label;    // its name in route lines
    const char* name;     // host name for SNI and the certificate
    const char* authFile; // "": no AUTH
    struct ssl_st* ssl;
    size_t pending;       // bytes in `out` not yet sent
    int port;
    int tls;              // TLS_OFF, TLS_STARTTLS or TLS_FIRST_BYTE
    int sock;
    int offers;           // what its last ehlo reply offered
    char why[VERDICT_SIZE];  // why the last call on it failed
    char out[OUTBOX_SIZE];
};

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
    r->ssl = nullptr;
    r->pending = 0;
    r->why[0] = '\0';
}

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

void sayWhy(Relay* r, const char* why)
{
    snprintf(r->why, sizeof r->why, "%s", why);
}

long long nowMillis()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until sock is ready for events or the deadline passes; a signal
// resumes the wait with the time left. Returns 1 when ready, 0 at the
// deadline (errno ETIMEDOUT), -1 on error.
int waitReady(int sock, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - nowMillis();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        struct pollfd p = {sock, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// One try at moving bytes to or from the relay, never blocking: the bytes
// moved, 0 when the relay closed the connection, IO_AGAIN when it must wait
// for *events, or IO_FAILED with the reason in the relay record.
const ssize_t IO_AGAIN = -2;
const ssize_t IO_FAILED = -1;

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

#if TLS_USED
// The reason for the last TLS failure, from OpenSSL's error queue.
void sayTlsError(Relay* r, const char* what)
{
    unsigned long e = ERR_get_error();
    char text[160];
    ERR_error_string_n(e, text, sizeof text);
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    snprintf(r->why, sizeof r->why, "%s: %s", what,
             reason != nullptr ? reason : (e != 0 ? text : strerror(errno)));
    ERR_clear_error();
}

ssize_t tlsResult(Relay* r, int n, short* wait)
{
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
        sayTlsError(r, "TLS");
        return IO_FAILED;
    }
}
#endif

ssize_t trySend(Relay* r, const char* data, size_t n, short* wait)
{
#if TLS_USED
    if (r->ssl != nullptr)
        return tlsResult(r, SSL_write(r->ssl, data, static_cast<int>(n < 65536 ? n : 65536)), wait);
#endif
    return socketResult(r, send(r->sock, data, n, MSG_DONTWAIT | MSG_NOSIGNAL), POLLOUT, wait);
}

ssize_t tryRecv(Relay* r, char* buf, size_t n, short* wait)
{
#if TLS_USED
    if (r->ssl != nullptr)
        return tlsResult(r, SSL_read(r->ssl, buf, static_cast<int>(n)), wait);
#endif
    return socketResult(r, recv(r->sock, buf, n, MSG_DONTWAIT), POLLIN, wait);
}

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

// Writes all n bytes within WRITE_TIMEOUT. Writes never block (MSG_DONTWAIT)
// so that no write can outlast its limit, nor raise SIGPIPE.
int writeAll(Relay* r, const char* data, size_t n)
{
    long long deadline = nowMillis() + WRITE_TIMEOUT * 1000LL;
    while (n > 0) {
        short wait = POLLOUT;
        ssize_t w = trySend(r, data, n, &wait);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w == 0)
            sayWhy(r, "closed by relay");
        if (w != IO_AGAIN)
            return -1;
        int ready = waitReady(r->sock, wait, deadline);
        if (ready <= 0) {
            sayWhy(r, ready == 0 ? "write timed out" : strerror(errno));
            return -1;
        }
    }
    return 0;
}

// Sends what the buffer holds. Failed bytes are dropped: the connection is
// then lost anyway.
int flushRelay(Relay* r)
{
    size_t n = r->pending;
    r->pending = 0;
    return n == 0 ? 0 : writeAll(r, r->out, n);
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

// Reads what the relay has sent, waiting until the deadline. Returns the
// byte count, or -1 with the reason in the relay record (0 bytes: closed).
// At the deadline it looks once more without waiting: a process stopped
// past its limit finds a reply that came meanwhile.
ssize_t readSome(Relay* r, char* buf, size_t n, long long deadline)
{
    short wait = POLLIN;
    for (;;) {
        int ready = bytesInSession(r) ? 1 : waitReady(r->sock, wait, deadline);
        if (ready < 0) {
            sayWhy(r, strerror(errno));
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

// A relay's answer: its class (first byte minus '0', a number that fits no
// step when that byte is not a digit), whether its first line starts with a
// reply code from 200 to 599, whether it announces that the relay is closing
// ("421"), and its first line as quoted in report lines.
struct Reply {
    int code;
    int coded;
    int closing;
    int offers;  // what an ehlo reply offers: OFFERS_* bits
    char line[VERDICT_SIZE];
};

// Extensions an ehlo reply's lines may offer.
const int OFFERS_STARTTLS = 1;
const int OFFERS_AUTH_PLAIN = 2;
const int OFFERS_AUTH_LOGIN = 4;
const int OFFERS_8BITMIME = 8;
const int OFFERS_PIPELINING = 16;

const size_t OFFER_LINE = 128;  // what is kept of each line to look for them

// Whether the words of text (case aside) start with word, as a whole word.
int startsWithWord(const char* text, size_t n, const char* word)
{
    size_t k = strlen(word);
    return n >= k && strncasecmp(text, word, k) == 0 &&
           (n == k || text[k] == ' ' || text[k] == '=' || text[k] == '\r');
}

// What one line of a reply ("250-AUTH PLAIN LOGIN") offers.
int offersOf(const char* line, size_t n)
{
    if (n <= 4)
        return 0;
    const char* text = line + 4;
    n -= 4;
    if (startsWithWord(text, n, "STARTTLS"))
        return OFFERS_STARTTLS;
    if (startsWithWord(text, n, "8BITMIME"))
        return OFFERS_8BITMIME;
    if (startsWithWord(text, n, "PIPELINING"))
        return OFFERS_PIPELINING;
    if (!startsWithWord(text, n, "AUTH"))
        return 0;
    int offers = 0;
    for (size_t i = 5; i < n;) {  // the mechanisms after "AUTH " or "AUTH="
        size_t j = i;
        while (j < n && text[j] != ' ' && text[j] != '\r')
            j++;
        if (startsWithWord(text + i, j - i, "PLAIN"))
            offers |= OFFERS_AUTH_PLAIN;
        if (startsWithWord(text + i, j - i, "LOGIN"))
            offers |= OFFERS_AUTH_LOGIN;
        i = j + 1;
    }
    return offers;
}

// Keeps the first line of a relay's text for a report, cut to fit `size`:
// unprintable bytes become '?'.
void keepLine(char* line, size_t size, const char* text, size_t n)
{
    size_t k = 0;
    while (k < n && k < size - 1 && text[k] != '\r' && text[k] != '\n') {
        unsigned char c = static_cast<unsigned char>(text[k]);
        line[k] = (c < 0x20 || c >= 0x7f) ? '?' : text[k];
        k++;
    }
    line[k] = '\0';
}

// Whether a reply's first line starts with a code from 200 to 599 (RFC 5321,
// section 4.2), then a space, a hyphen or its end.
int hasReplyCode(const char* line, size_t n)
{
    if (n < 3 || line[0] < '2' || line[0] > '5' || !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return n == 3 || line[3] == ' ' || line[3] == '-' || line[3] == '\r';
}

// Where a reply read so far stands: the line being read (its length so far
// and whether its fourth byte is '-'), how many bytes it has taken, whether
// its final line has ended, and its first line (cut to what a report shows).
struct ReplyScan {
    size_t column;
    int dash;
    size_t taken;
    int done;
    int inFirst;
    size_t firstLen;
    char first[VERDICT_SIZE];
    int offers;
    char line[OFFER_LINE];  // the start of the line being read
};

// Follows the bytes of one read, however the relay's writes were cut.
// Returns how many it took: those after the final line are the next reply's.
size_t scanReply(ReplyScan* scan, const char* p, size_t n)
{
    size_t i = 0;
    for (; i < n && !scan->done; i++) {
        if (scan->inFirst && p[i] != '\n' && scan->firstLen < sizeof scan->first)
            scan->first[scan->firstLen++] = p[i];
        if (p[i] != '\n') {
            if (scan->column == 3)
                scan->dash = p[i] == '-';
            if (scan->column < sizeof scan->line)
                scan->line[scan->column] = p[i];
            scan->column++;
            continue;
        }
        scan->offers |= offersOf(scan->line, scan->column < OFFER_LINE ? scan->column : OFFER_LINE);
        if (scan->column > 3 && scan->dash) {
            scan->inFirst = 0;  // "250-...": more lines follow
            scan->column = 0;
            scan->dash = 0;
        } else {
            scan->done = 1;
        }
    }
    scan->taken += i;
    return i;
}

// Bytes read past the end of a reply: where commands went in one write,
// the start of the replies that follow it.
struct Unread {
    size_t at;
    size_t len;
    char buf[REPLY_READ];
};

// Takes what the last read left over, then reads until the reply ends;
// keeps what comes after it in *rest (nullptr: drops it).
int scanToEnd(Relay* r, ReplyScan* scan, long long deadline, Unread* rest)
{
    if (rest != nullptr)
        rest->at += scanReply(scan, rest->buf + rest->at, rest->len - rest->at);
    while (!scan->done) {
        if (scan->taken >= REPLY_LIMIT) {
            sayWhy(r, "reply too long");  // no relay's reply is this long
            return -1;
        }
        char buf[REPLY_READ];
        ssize_t m = readSome(r, buf, sizeof buf, deadline);
        if (m < 0)
            return -1;
        size_t used = scanReply(scan, buf, static_cast<size_t>(m));
        if (rest != nullptr) {
            rest->at = 0;
            rest->len = static_cast<size_t>(m) - used;
            memcpy(rest->buf, buf + used, rest->len);
        }
    }
    return 0;
}

// Sends what is gathered, then reads one reply within the given seconds,
// starting with what *rest holds (see scanToEnd). Returns 0, or -1 when the
// connection is lost (why in the relay record). A reply is finished only
// when a line whose fourth byte is not '-' has ended with a line feed; its
// class and report line come from its first line.
int readNextReply(Relay* r, int seconds, Reply* reply, Unread* rest)
{
    if (flushRelay(r) < 0)
        return -1;
    long long deadline = nowMillis() + seconds * 1000LL;
    ReplyScan scan = {0, 0, 0, 0, 1, 0, {}, 0, {}};
    if (scanToEnd(r, &scan, deadline, rest) < 0)
        return -1;
    keepLine(reply->line, sizeof reply->line, scan.first, scan.firstLen);
    reply->code = scan.firstLen > 0 ? static_cast<signed char>(scan.first[0]) - '0' : '\n' - '0';
    reply->coded = hasReplyCode(scan.first, scan.firstLen);
    reply->closing = scan.firstLen >= 3 && memcmp(scan.first, "421", 3) == 0;
    reply->offers = scan.offers;
    return 0;
}

// One reply to one command: anything after it is dropped.
int readReply(Relay* r, int seconds, Reply* reply)
{
    return readNextReply(r, seconds, reply, nullptr);
}

}  // namespace

// ==== The relay conversation =============================================
//
// Opens a greeted connection, runs one message transaction over it, and
// ends it with quit. Each step of the dialogue has its command, the class it
// expects, its time limit and its name in report lines. A transaction ends
// in one outcome, and says why: the reply's first line or the lost
// connection's cause.

namespace {

enum {
    STEP_GREETING,
    STEP_HELO,
    STEP_EHLO,
    STEP_STARTTLS,
    STEP_AUTH_PLAIN,
    STEP_AUTH_LOGIN,
    STEP_AUTH_USER,      // after "auth login"
    STEP_AUTH_PASSWORD,
    STEP_MAIL_FROM,
    STEP_RCPT_TO,
    STEP_DATA,
    STEP_MESSAGE,   // header block and body: writes only
    STEP_DATA_END,  // the end-of-data mark and the verdict on the message
    STEP_RSET,
    STEP_QUIT,      // its reply is not read
    STEP_COUNT
};

struct Step {
    const char* command;  // nullptr: nothing of its own is sent
    int expect;
    int seconds;          // for the reply; every write has WRITE_TIMEOUT
    const char* name;
};

const Step STEPS[STEP_COUNT] = {
    {nullptr, 2, REPLY_TIMEOUT, "greeting"},
    {FRAMING.helo, 2, REPLY_TIMEOUT, "helo"},
    {FRAMING.ehlo, 2, REPLY_TIMEOUT, "ehlo"},
    {FRAMING.starttls, 2, REPLY_TIMEOUT, "starttls"},
    // SASL mechanism names are upper case (RFC 4422); some relays match them
    // exactly as written.
    {"auth PLAIN %s\r\n", 2, REPLY_TIMEOUT, "auth"},
    {"auth LOGIN\r\n", 3, REPLY_TIMEOUT, "auth"},
    {"%s\r\n", 3, REPLY_TIMEOUT, "auth"},
    {"%s\r\n", 2, REPLY_TIMEOUT, "auth"},
    {FRAMING.mailFrom, 2, REPLY_TIMEOUT, "mail from"},
    {FRAMING.rcptTo, 2, REPLY_TIMEOUT, "rcpt to"},
    {FRAMING.data, 3, REPLY_TIMEOUT, "data"},
    {nullptr, 0, 0, "message data"},
    {nullptr, 2, DATA_END_TIMEOUT, "end of data"},  // the longest wait
    {FRAMING.rset, 2, REPLY_TIMEOUT, "rset"},
    {FRAMING.quit, 0, 0, "quit"},
};

// What became of one message.
enum { MAIL_SENT, MAIL_REFUSED, MAIL_DEFERRED, MAIL_UNSENDABLE, MAIL_LOST };

// How a body goes out in standard framing (the dialect sends every body as
// it stands): as it stands; as it stands with BODY=8BITMIME asked for, where
// the site names its character set and the body holds a byte of 128 or
// more; or quoted-printable, where a line of it would be longer than a
// strict relay takes (LINE_LIMIT).
enum { BODY_AS_IS, BODY_8BIT, BODY_QUOTED };

// What standard framing's extra header lines are made of, how the body goes
// out, and its size when it was opened.
struct MessageInfo {
    long long date;        // seconds since the epoch
    const char* bodyName;  // the body file's path as queued
    int coding;            // BODY_AS_IS, BODY_8BIT or BODY_QUOTED
    long long bodySize;    // bytes of the body to send
};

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

struct Outcome {
    int result;
    int step;         // where it ended
    int resetFailed;  // a refusal, then the connection was lost at its rset
    int markSent;     // lost after the whole end-of-data mark went out
    char why[VERDICT_SIZE];
};

void endAt(Outcome* o, int result, int step, const char* why)
{
    o->result = result;
    o->step = step;
    snprintf(o->why, sizeof o->why, "%s", why);
}

// The command with arg in place of its "%s". Returns -1 when it would not
// fit: a cut command would lose its line end.
int buildCommand(char* buf, size_t size, const char* format, const char* arg)
{
    const char* hole = strstr(format, "%s");
    if (hole == nullptr)
        return snprintf(buf, size, "%s", format) < static_cast<int>(size) ? 0 : -1;
    int n = snprintf(buf, size, "%.*s%s%s", static_cast<int>(hole - format), format, arg, hole + 2);
    return n >= 0 && n < static_cast<int>(size) ? 0 : -1;
}

// The outcome of a step's reply. Only a 5xx is a verdict against the
// message, and only a 4xx a deferral; "421", and any reply the step cannot
// have (another class, no code), mean that the dialogue can no longer be
// trusted: the connection is lost, and the message waits for the next run.
int judge(const Reply* reply, int step)
{
    if (reply->closing || !reply->coded)
        return MAIL_LOST;
    if (reply->code == STEPS[step].expect)
        return MAIL_SENT;
    if (reply->code == 4)
        return MAIL_DEFERRED;
    return reply->code == 5 ? MAIL_REFUSED : MAIL_LOST;
}

// Bytes that came when no reply was due: the relay is out of step, and a
// reply read now would be taken for another command's.
void sayUnasked(char* why, size_t size, const char* text, size_t n)
{
    char line[VERDICT_SIZE];
    keepLine(line, sizeof line, text, n);
    snprintf(why, size, "reply not asked for: %.170s", line);
}

// Reads one step's reply and judges it, with why for a report line. rest:
// what a pipelined group's earlier replies left over; nullptr one step at
// a time, where bytes after the reply are a reply nobody asked for.
int readJudged(Relay* r, int step, Unread* rest, Reply* reply, char* why, size_t size)
{
    Unread own = {};
    if (readNextReply(r, STEPS[step].seconds, reply, rest != nullptr ? rest : &own) < 0) {
        snprintf(why, size, "%s", r->why);
        return MAIL_LOST;
    }
    if (own.at < own.len) {
        sayUnasked(why, size, own.buf + own.at, own.len - own.at);
        return MAIL_LOST;
    }
    int result = judge(reply, step);
    if (result == MAIL_LOST && !reply->closing)
        snprintf(why, size, "unexpected reply: %.170s", reply->line[0] != '\0' ? reply->line : "(empty line)");
    else
        snprintf(why, size, "%s", reply->line);
    return result;
}

// A lost connection at `step`: the outcome, unless an earlier reply gave
// the verdict; then the verdict stands and the reset counts as failed.
void loseAt(Outcome* o, int step, const char* why)
{
    if (o->result == MAIL_SENT)
        endAt(o, MAIL_LOST, step, why);
    else
        o->resetFailed = 1;
}

// Judges the next reply into *o (rest: as for readJudged): the first reply
// that is not as expected is the verdict. Returns the reply's own outcome.
int judgeNext(Relay* r, int step, Unread* rest, Outcome* o)
{
    Reply reply = {};
    char why[VERDICT_SIZE];
    int result = readJudged(r, step, rest, &reply, why, sizeof why);
    if (result == MAIL_LOST)
        loseAt(o, step, why);
    else if (o->result == MAIL_SENT)
        endAt(o, result, step, why);
    return result;
}

// Before a step's command: whatever the relay sent meanwhile was asked for
// by nothing. Returns 1, with the connection lost at `step`, when it did.
int strayReply(Relay* r, int step, Outcome* o)
{
    char seen[VERDICT_SIZE];
    ssize_t n = peekUnread(r, seen, sizeof seen);
    if (n <= 0)
        return 0;
    char why[VERDICT_SIZE];
    sayUnasked(why, sizeof why, seen, static_cast<size_t>(n));
    loseAt(o, step, why);
    return 1;
}

// Sends one step's command and judges its reply into *o, which holds no
// verdict yet.
int askRelay(Relay* r, int step, const char* command, Outcome* o)
{
    if (sendBytes(r, command, strlen(command)) < 0) {
        endAt(o, MAIL_LOST, step, r->why);
        return MAIL_LOST;
    }
    return judgeNext(r, step, nullptr, o);
}

}  // namespace

int waitReply(Relay* r)
{
    Reply reply = {};
    return readReply(r, REPLY_TIMEOUT, &reply) < 0 ? -1 : reply.code;
}

int sendRequest(Relay* r, const char* request)
{
    return sendBytes(r, request, strlen(request));
}

namespace {

// Connects within CONNECT_TIMEOUT. The socket stays non-blocking: every
// later wait on it is a poll with its own limit.
int openSocket(const Relay* r)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        diagnose("socket");
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(r->port));
    sin.sin_addr.s_addr = inet_addr(r->address);

    int one = 1;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int c = connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    if (c < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (waitReady(sock, POLLOUT, nowMillis() + CONNECT_TIMEOUT * 1000LL) > 0 &&
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0)
            errno = err;
        c = errno == 0 ? 0 : -1;
    }
    if (c < 0) {
        diagnose(r->address);
        close(sock);
        return -1;
    }
    return sock;
}

}  // namespace

namespace {

// One step of the greeting: its command (with arg) and its reply. Returns 0
// when the reply has the step's class, 1 for another class, -1 when the
// connection is lost.
int converse(Relay* r, int step, const char* arg, Reply* reply)
{
    char command[REQUEST_SIZE];
    *reply = Reply{};
    if (buildCommand(command, sizeof command, STEPS[step].command, arg) < 0)
        return -1;
    if (sendRequest(r, command) < 0 || readReply(r, STEPS[step].seconds, reply) < 0)
        return -1;
    return reply->code == STEPS[step].expect ? 0 : 1;
}

#if TLS_USED
// The relay's answer as the reason in a report line.
void sayRefused(Relay* r, const char* what, const Reply* reply)
{
    snprintf(r->why, sizeof r->why, "%s: %.150s", what, reply->line);
}

// Puts prefix before the reason already in the relay record.
void prefixWhy(Relay* r, const char* prefix)
{
    char was[sizeof r->why];
    memcpy(was, r->why, sizeof was);
    snprintf(r->why, sizeof r->why, "%s%.150s", prefix, was);
}

// "TLS handshake failed: <reason>" from the reason of the failed call.
void sayHandshakeFailed(Relay* r)
{
    char was[sizeof r->why];
    snprintf(was, sizeof was, "%s", strncmp(r->why, "TLS: ", 5) == 0 ? r->why + 5 : r->why);
    snprintf(r->why, sizeof r->why, "TLS handshake failed: %.150s", was);
}

// TLS on the connection within CONNECT_TIMEOUT: TLS 1.2 or later, the
// relay's certificate checked against TLS_CA_FILE and its name. Returns 0,
// or -1 with the reason in the relay record.
int startTls(Relay* r)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        sayTlsError(r, "TLS");
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, TLS_CA_FILE, nullptr) != 1) {
        SSL_CTX_free(ctx);
        sayTlsError(r, TLS_CA_FILE);
        return -1;
    }
    r->ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session keeps what it needs
    if (r->ssl == nullptr || SSL_set_fd(r->ssl, r->sock) != 1 ||
        SSL_set_tlsext_host_name(r->ssl, r->name) != 1 || SSL_set1_host(r->ssl, r->name) != 1) {
        sayTlsError(r, "TLS");
        return -1;
    }
    long long deadline = nowMillis() + CONNECT_TIMEOUT * 1000LL;
    for (;;) {
        short wait = POLLIN;
        int c = SSL_connect(r->ssl);
        if (c == 1)
            return 0;
        long verified = SSL_get_verify_result(r->ssl);
        if (tlsResult(r, c, &wait) != IO_AGAIN) {
            if (verified != X509_V_OK)
                snprintf(r->why, sizeof r->why, "TLS handshake failed: %s",
                         X509_verify_cert_error_string(verified));
            else
                sayHandshakeFailed(r);
            return -1;
        }
        if (waitReady(r->sock, wait, deadline) <= 0) {
            sayWhy(r, "TLS handshake timed out");
            return -1;
        }
    }
}

void endTls(Relay* r)
{
    if (r->ssl == nullptr)
        return;
    SSL_shutdown(r->ssl);  // one try at a close_notify, without waiting
    SSL_free(r->ssl);
    r->ssl = nullptr;
    ERR_clear_error();
}

const size_t SECRET_SIZE = 512;  // the user name or password, and its NUL
const size_t SECRET_LINE = SECRET_SIZE - 1;  // the longest line the auth file may hold

// The auth file of a relay: a name without a slash lies in the directory
// that systemd's LoadCredential= gives. Returns 0, or -1 with the reason.
int credentialsPath(Relay* r, char* path, size_t size)
{
    if (strchr(r->authFile, '/') != nullptr) {
        snprintf(path, size, "%s", r->authFile);
        return 0;
    }
    const char* dir = getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
        snprintf(r->why, sizeof r->why, "%s: CREDENTIALS_DIRECTORY is not set", r->authFile);
        return -1;
    }
    if (snprintf(path, size, "%s/%s", dir, r->authFile) >= static_cast<int>(size)) {
        snprintf(r->why, sizeof r->why, "%s: path too long", r->authFile);
        return -1;
    }
    return 0;
}

// Ends the line at s (at its CR LF or LF) and returns the next one, or
// nullptr when the line has no end.
char* nextLine(char* s)
{
    char* lf = strchr(s, '\n');
    if (lf == nullptr)
        return nullptr;
    *lf = '\0';
    if (lf > s && lf[-1] == '\r')
        lf[-1] = '\0';
    return lf + 1;
}

// The line at s, ended as nextLine() ends it, and in *next the one after
// it. Returns -1 when it is longer than SECRET_LINE, or has no end while
// the file holds more than was read: a secret is never sent cut.
int secretLine(char* s, int fileGoesOn, char** next)
{
    *next = nextLine(s);
    if (*next == nullptr && fileGoesOn)
        return -1;
    return strlen(s) > SECRET_LINE ? -1 : 0;
}

// Reads the user name (first line) and password (second line) of the auth
// file, read afresh at each run. A file that others may read or write is
// refused, as ssh refuses such a key. Returns 0, or -1 with the reason.
int readCredentials(Relay* r, char* user, char* password)
{
    char path[1024];
    if (credentialsPath(r, path, sizeof path) < 0)
        return -1;
    struct stat st = {};
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int err = fd < 0 ? errno : regularFileError(fd, &st);
    if (err == 0 && (st.st_mode & (S_IRWXG | S_IRWXO) & 066) != 0) {
        close(fd);
        snprintf(r->why, sizeof r->why, "%.150s: readable or writable by others", path);
        return -1;
    }
    char text[2 * SECRET_SIZE + 2];  // two lines of SECRET_LINE, each with CR LF
    ssize_t n = err == 0 ? read(fd, text, sizeof text - 1) : -1;
    err = err != 0 ? err : (n < 0 ? errno : 0);
    if (fd >= 0)
        close(fd);
    if (err != 0) {
        snprintf(r->why, sizeof r->why, "%.150s: %s", path, strerror(err));
        return -1;
    }
    text[n] = '\0';
    int more = n < st.st_size;
    char* p = nullptr;
    char* rest = nullptr;
    int fits = secretLine(text, more, &p) == 0 && (p == nullptr || secretLine(p, more, &rest) == 0);
    int ok = fits && p != nullptr && text[0] != '\0' && p[0] != '\0';
    if (ok) {
        memcpy(user, text, strlen(text) + 1);  // each fits: secretLine() said so
        memcpy(password, p, strlen(p) + 1);
    }
    OPENSSL_cleanse(text, sizeof text);
    if (!fits)
        snprintf(r->why, sizeof r->why, "%.150s: a line is longer than %zu bytes", path, SECRET_LINE);
    else if (!ok)
        snprintf(r->why, sizeof r->why, "%.150s: no user name and password on its first two lines",
                 path);
    return ok ? 0 : -1;
}

// What AUTH has sent on this connection, base64 and clear, so that no reply
// can show it back.
struct Sent {
    int count;
    char coded[3][4 * (2 * SECRET_SIZE + 2) / 3 + 8];
};

void forgetSent(Sent* sent)
{
    OPENSSL_cleanse(sent, sizeof *sent);
}

// One AUTH step whose command holds a secret: sent, then wiped from memory
// but for its copy in *sent.
int converseSecret(Relay* r, int step, const char* secret, size_t n, Sent* sent, Reply* reply)
{
    char* coded = sent->coded[sent->count++];
    base64(coded, sizeof sent->coded[0], secret, n);
    char command[sizeof sent->coded[0] + 16];
    int c = buildCommand(command, sizeof command, STEPS[step].command, coded) < 0 ? -1
            : sendRequest(r, command) < 0 || flushRelay(r) < 0                    ? -1
                                                                                 : 0;
    OPENSSL_cleanse(command, sizeof command);
    OPENSSL_cleanse(r->out, sizeof r->out);
    *reply = Reply{};
    if (c < 0 || readReply(r, STEPS[step].seconds, reply) < 0)
        return -1;
    return reply->code == STEPS[step].expect ? 0 : 1;
}

// Copies line to out with every run that matches the secret's start (all
// of it, or at least 4 bytes, as where the line was cut) as "[secret]".
void redact(char* out, size_t size, const char* line, const char* secret)
{
    size_t whole = strlen(secret);
    size_t least = whole > 4 ? 4 : (whole > 0 ? whole : 1);
    size_t k = 0;
    for (const char* p = line; *p != '\0' && k + 1 < size;) {
        size_t same = 0;
        while (same < whole && p[same] == secret[same])
            same++;
        if (same >= least) {
            k += static_cast<size_t>(snprintf(out + k, size - k, "%s", "[secret]"));
            k = k < size ? k : size - 1;
            p += same;
        } else {
            out[k++] = *p++;
        }
    }
    out[k] = '\0';
}

// "authentication failed: <reply>" with what was sent blotted out: a relay
// may quote the client's response in its refusal.
void sayAuthRefused(Relay* r, const Reply* reply, const Sent* sent)
{
    char line[sizeof reply->line];
    char blotted[sizeof reply->line];
    snprintf(line, sizeof line, "%s", reply->line);
    for (int i = 0; i < sent->count; i++) {
        redact(blotted, sizeof blotted, line, sent->coded[i]);
        memcpy(line, blotted, sizeof line);
    }
    snprintf(r->why, sizeof r->why, "authentication failed: %.150s", line);
    OPENSSL_cleanse(line, sizeof line);
    OPENSSL_cleanse(blotted, sizeof blotted);
}

// AUTH PLAIN, or AUTH LOGIN when only that is offered. Returns 0, or -1
// with the reason (the relay's "535" line, say).
int authenticate(Relay* r, int offers)
{
    if ((offers & (OFFERS_AUTH_PLAIN | OFFERS_AUTH_LOGIN)) == 0) {
        sayWhy(r, "AUTH PLAIN or LOGIN not offered");
        return -1;
    }
    char user[SECRET_SIZE];
    char password[SECRET_SIZE];
    if (readCredentials(r, user, password) < 0)
        return -1;
    Reply reply = {};
    Sent sent = {};
    int c;
    if (offers & OFFERS_AUTH_PLAIN) {
        char plain[2 * SECRET_SIZE + 2];  // "\0user\0password"
        size_t u = strlen(user);
        size_t p = strlen(password);
        plain[0] = '\0';
        memcpy(plain + 1, user, u);
        plain[1 + u] = '\0';
        memcpy(plain + 2 + u, password, p);
        c = converseSecret(r, STEP_AUTH_PLAIN, plain, 2 + u + p, &sent, &reply);
        OPENSSL_cleanse(plain, sizeof plain);
    } else {
        c = converse(r, STEP_AUTH_LOGIN, "", &reply);
        if (c == 0)
            c = converseSecret(r, STEP_AUTH_USER, user, strlen(user), &sent, &reply);
        if (c == 0)
            c = converseSecret(r, STEP_AUTH_PASSWORD, password, strlen(password), &sent, &reply);
    }
    snprintf(sent.coded[sent.count++], sizeof sent.coded[0], "%s", password);
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(password, sizeof password);
    if (c > 0)
        sayAuthRefused(r, &reply, &sent);
    else if (c < 0)
        prefixWhy(r, "authentication failed: ");
    forgetSent(&sent);
    OPENSSL_cleanse(&reply, sizeof reply);
    return c == 0 ? 0 : -1;
}
#endif

const int GREET_QUIET = -1;  // failed: the caller says what it says today
const int GREET_SAY = -2;    // failed: the reason in the relay record, to report

// ehlo (after TLS, again), STARTTLS, AUTH, as the relay's settings ask.
int greetSecurely(Relay* r, Reply* reply)
{
    int secured = r->tls != TLS_OFF || r->authFile[0] != '\0';
    int c = converse(r, STEP_EHLO, MAIL_DOMAIN, reply);
    r->offers = c == 0 ? reply->offers : 0;
    if (c > 0 && !secured)
        return converse(r, STEP_HELO, MAIL_DOMAIN, reply) == 0 ? 0 : GREET_QUIET;
    if (c != 0)
        return GREET_QUIET;
#if TLS_USED
    if (r->tls == TLS_STARTTLS) {
        if ((reply->offers & OFFERS_STARTTLS) == 0) {
            sayWhy(r, "STARTTLS not offered");
            return GREET_SAY;
        }
        c = converse(r, STEP_STARTTLS, "", reply);
        if (c > 0)
            sayRefused(r, "STARTTLS refused", reply);
        if (c != 0 || startTls(r) < 0)
            return c < 0 && r->ssl == nullptr ? GREET_QUIET : GREET_SAY;
        if (converse(r, STEP_EHLO, MAIL_DOMAIN, reply) != 0)
            return GREET_QUIET;
        r->offers = reply->offers;  // what it offers inside TLS
    }
    if (r->authFile[0] != '\0' && authenticate(r, reply->offers) < 0)
        return GREET_SAY;
#endif
    return 0;
}

// The greeting and the introduction: "helo" in the relays' dialect, "ehlo"
// in standard framing; TLS from the first byte before the greeting.
int greet(Relay* r)
{
    Reply reply = {};
#if TLS_USED
    if (r->tls == TLS_FIRST_BYTE && startTls(r) < 0)
        return GREET_SAY;
#endif
    if (waitReply(r) != STEPS[STEP_GREETING].expect)
        return GREET_QUIET;
    if (!STANDARD_SMTP)
        return converse(r, STEP_HELO, MAIL_DOMAIN, &reply) == 0 ? 0 : GREET_QUIET;
    return greetSecurely(r, &reply);
}

void closeRelay(Relay* r)
{
#if TLS_USED
    endTls(r);
#endif
    close(r->sock);
    r->sock = -1;
    r->pending = 0;
}

}  // namespace

// Opens and greets the relay's connection. Returns 0, or -1 with no
// connection. The socket's and the connect's failures are reported here, and
// why TLS or AUTH failed; the rest is for the caller to say.
int connectMailServer(Relay* r)
{
    r->sock = openSocket(r);
    if (r->sock < 0)
        return -1;
    int g = greet(r);
    if (g == GREET_SAY)
        fprintf(stderr, "%s: %s\n", r->address, r->why);
    if (g != 0) {
        closeRelay(r);
        return -1;
    }
    return 0;
}

void disconnectMailServer(Relay* r)
{
    sendRequest(r, STEPS[STEP_QUIT].command);
    flushRelay(r);
    closeRelay(r);
}

namespace {

// After a refusal inside an open transaction the relay must forget it, or it
// refuses every later "mail from" on this connection.
void resetTransaction(Relay* r, Outcome* o)
{
    Outcome reset = {};
    if (askRelay(r, STEP_RSET, STEPS[STEP_RSET].command, &reset) != MAIL_SENT)
        o->resetFailed = 1;
}

int hasLineBreak(const char* s)
{
    return strpbrk(s, "\r\n") != nullptr;
}

// A body file read in blocks, up to the size it had when it was opened: the
// reader knows where the file ends and needs no read that only finds the end.
// A file that shrank meanwhile ends at its real end; one that grew is sent as
// far as it reached. A read error ends the body as the end of the file does.
struct BodyReader {
    int fd;
    long long left;  // bytes still to read; -1: unknown, read to the end
    char block[BODY_BLOCK];
};

// Reads the next block; returns its length, 0 at the end of the body.
size_t nextBlock(BodyReader* r)
{
    if (r->left == 0)
        return 0;
    size_t want = sizeof r->block;
    if (r->left > 0 && static_cast<unsigned long long>(r->left) < want)
        want = static_cast<size_t>(r->left);
    ssize_t got;
    do {
        got = read(r->fd, r->block, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        r->left = 0;
        return 0;
    }
    if (r->left > 0)
        r->left -= got;
    return static_cast<size_t>(got);
}

// The subject as it goes into its header line: an 8-bit subject as RFC
// 2047 encoded words when the site names its character set. An encoded word
// holds at most 75 characters; a subject is cut into words only after two
// ASCII bytes in a row, which in every common character set ends a
// character, else it stays one longer word.
void encodeSubject(char* out, size_t size, const char* subject)
{
    size_t n = strlen(subject);
    int eightBit = 0;
    for (size_t i = 0; i < n; i++)
        eightBit |= static_cast<unsigned char>(subject[i]) >= 0x80;
    if (!eightBit || CHARSET[0] == '\0' || !STANDARD_SMTP) {
        snprintf(out, size, "%s", subject);
        return;
    }
    const size_t most = 45;  // bytes per word: 60 characters of base64
    size_t k = 0;
    out[0] = '\0';
    for (size_t start = 0; start < n;) {
        size_t end = n;
        if (n - start > most) {
            end = start;
            for (size_t i = start + 1; i < start + most; i++) {
                if (static_cast<unsigned char>(subject[i]) < 0x80 &&
                    static_cast<unsigned char>(subject[i - 1]) < 0x80)
                    end = i + 1;
            }
            if (end == start)
                end = n;
        }
        char coded[4 * (sizeof(MailQueue::subject) + 2) / 3 + 4];
        base64(coded, sizeof coded, subject + start, end - start);
        k += snprintf(out + k, size - k, "%s=?%s?B?%s?=", start > 0 ? "\r\n " : "", CHARSET, coded);
        start = end;
    }
}

// The header lines of standard framing past the three: the date, a
// message id unique to the message (its time, its body file's name and the
// domain, in the characters a message id may hold), and the MIME lines when
// the site names its character set or the body goes quoted-printable.
size_t putStandardHeaders(char* text, size_t size, const MessageInfo* info)
{
    if (!STANDARD_SMTP || info == nullptr)
        return 0;
    char date[64];
    time_t when = static_cast<time_t>(info->date);
    struct tm tm;
    gmtime_r(&when, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    char id[3 * sizeof(MailQueue::filepath) + 1];
    size_t k = 0;
    for (const char* p = info->bodyName; *p != '\0'; p++) {
        int atom = isalnum(static_cast<unsigned char>(*p)) || strchr("!#$%&'*+-/=?^_`{|}~", *p);
        int dot = *p == '.' && k > 0 && id[k - 1] != '.' && p[1] != '\0';
        if (atom || dot)
            id[k++] = *p;
        else
            k += static_cast<size_t>(snprintf(id + k, sizeof id - k, "=%02X", static_cast<unsigned char>(*p)));
    }
    id[k] = '\0';
    int n = snprintf(text, size, "Date: %s\r\nMessage-ID: <%lld.%s@%s>\r\n", date, info->date, id,
                     MAIL_DOMAIN);
    int quoted = info->coding == BODY_QUOTED;
    if ((CHARSET[0] != '\0' || quoted) && n >= 0 && static_cast<size_t>(n) < size)
        n += snprintf(text + n, size - static_cast<size_t>(n),
                      "MIME-Version: 1.0\r\nContent-Type: text/plain%s%s\r\n"
                      "Content-Transfer-Encoding: %s\r\n",
                      CHARSET[0] != '\0' ? "; charset=" : "", CHARSET, quoted ? "quoted-printable" : "8bit");
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

// The header block and the empty line. The subject's line breaks become
// spaces, so no line of the block can begin with a period and it needs no
// dot-stuffing. Returns its last byte, or -1 when the write fails.
int sendHeader(Relay* r, const char* from, const char* to, const char* subject,
               const MessageInfo* info)
{
    char clean[sizeof(MailQueue::subject) + 1];
    snprintf(clean, sizeof clean, "%s", subject);
    for (char* p = clean; (p = strpbrk(p, "\r\n")) != nullptr;)
        *p = ' ';
    char encoded[4 * sizeof clean];
    encodeSubject(encoded, sizeof encoded, clean);
    char extra[768];  // the date, the message id (a domain of up to 200 characters), the MIME lines
    extra[putStandardHeaders(extra, sizeof extra, info)] = '\0';

    const char* parts[] = {"From: ",   from,           FRAMING.lineEnd, "To: ", to,
                           FRAMING.lineEnd, "Subject: ", encoded,       FRAMING.lineEnd,
                           extra,      FRAMING.lineEnd};
    char text[TEXT_SIZE];
    size_t n = 0;
    for (const char* part : parts) {
        size_t k = strnlen(part, sizeof text - 1 - n);
        memcpy(text + n, part, k);
        n += k;
    }
    return sendBytes(r, text, n) < 0 ? -1 : static_cast<unsigned char>(text[n - 1]);
}

// The body goes out as a line reader would cut it into pieces: up to and
// including a line feed, at most PIECE_SIZE bytes, each piece cut at its
// first NUL (the rest of the piece is dropped). A period is doubled where it
// starts a line on the wire: after a line feed that was sent. A line feed
// that a NUL cut away does not count, or a body could end the data early and
// smuggle commands in after it. In standard framing a whole piece's bare LF
// goes out as CR LF.
//
// Where no NUL lies, the pieces' ends change nothing on the wire: stuffing
// depends only on the byte sent before, and every line feed ends a piece. So
// NUL-free bytes go out as they stand in the block, with a period doubled
// and a CR put in where the rule says; only a NUL needs to know where its
// piece ends, counted from its line's start.
//
// A line of text holds at most LINE_LIMIT octets before its CR LF (RFC 5321
// 4.5.3.1.6, RFC 5322 2.1.1; a period doubled for transparency not
// counted), and strict relays refuse a message with a longer one, which
// deletes it. In standard framing a body that would send such a line goes
// quoted-printable (RFC 2045 6.7) instead: the bytes that the piece rule
// keeps, encoded in lines of at most QUOTED_LINE characters, so that the
// text read back is the one the body gives as it stands.
const size_t PIECE_SIZE = TEXT_SIZE - 1;
const size_t LINE_LIMIT = 998;
const size_t QUOTED_LINE = 76;  // the "=" of a soft line break included
// A stretch at least this long goes from the block in a write of its own;
// shorter ones are gathered, so that a message's writes stay few and large.
const size_t DIRECT_WRITE = 16384;

// Where the piece rule stands between stretches and blocks.
struct Stuffing {
    int last;       // the last byte sent
    size_t used;    // bytes of the current piece taken so far (0: one starts)
    int cut;        // a NUL cut the current piece: the rest of it is dropped
    size_t column;  // octets of the line being measured or encoded so far
    int held;       // a CR or blank whose encoding waits for the next byte
};

// What becomes of each NUL-free stretch that the piece rule keeps: it goes
// as it stands, goes quoted-printable, or has its lines measured.
enum { KEPT_SENT, KEPT_QUOTED, KEPT_MEASURED };

// One byte into the relay's buffer: the CR put in before each bare LF, a
// byte per line, costs no more than its store.
int sendByte(Relay* r, char c)
{
    if (r->pending == sizeof r->out && flushRelay(r) < 0)
        return -1;
    r->out[r->pending++] = c;
    return 0;
}

int sendStretch(Relay* r, const char* from, const char* to)
{
    size_t n = static_cast<size_t>(to - from);
    if (n < DIRECT_WRITE)
        return sendBytes(r, from, n);
    return flushRelay(r) < 0 ? -1 : writeAll(r, from, n);
}

// Sends n bytes that hold no NUL, from a piece that no NUL cut. A doubled
// period is its own byte sent twice: the stretch before it ends with it and
// the next starts with it. A CR goes in before a bare LF the same way.
int sendClean(Relay* r, Stuffing* s, const char* p, size_t n)
{
    const char* end = p + n;
    const char* from = p;  // the first byte not yet sent
    if (s->used == 0 && s->last == '\n' && *p == '.') {
        if (sendBytes(r, ".", 1) < 0)
            return -1;
    }
    const char* q = p;
    while ((q = static_cast<const char*>(memchr(q, '\n', static_cast<size_t>(end - q)))) != nullptr) {
        if (FRAMING.bodyLineFeedAsCrLf && (q > p ? q[-1] : s->last) != '\r') {
            if (sendStretch(r, from, q) < 0 || sendByte(r, '\r') < 0)
                return -1;
            from = q;
        }
        ++q;
        if (q < end && *q == '.') {
            if (sendStretch(r, from, q + 1) < 0)
                return -1;
            from = q;
        }
    }
    if (sendStretch(r, from, end) < 0)
        return -1;
    s->last = static_cast<unsigned char>(end[-1]);
    return 0;
}

// A line break in quoted-printable: an encoded line starts.
char* putBreak(char* out, Stuffing* s)
{
    *out++ = '\r';
    *out++ = '\n';
    s->column = 0;
    return out;
}

// One character of quoted-printable as it stands, or as "=XX", after a soft
// line break ("=" CR LF) where the encoded line would pass its limit. A
// period that starts an encoded line is doubled for transparency.
char* putQuoted(char* out, Stuffing* s, unsigned char c, int plain)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t width = plain ? 1 : 3;
    if (s->column + width > QUOTED_LINE - 1) {
        *out++ = '=';
        out = putBreak(out, s);
    }
    if (plain && c == '.' && s->column == 0)
        *out++ = '.';
    if (plain) {
        *out++ = static_cast<char>(c);
    } else {
        *out++ = '=';
        *out++ = hex[c >> 4];
        *out++ = hex[c & 15];
    }
    s->column += width;
    return out;
}

// The held CR or blank, now that the byte after it is known: a CR that no
// line feed follows as "=0D"; a blank as it stands, but encoded before a
// line break, where a relay may strip it.
char* putHeld(char* out, Stuffing* s, int beforeBreak)
{
    int c = s->held;
    s->held = 0;
    if (c == 0)
        return out;
    return putQuoted(out, s, static_cast<unsigned char>(c), c != '\r' && !beforeBreak);
}

// One kept byte of the body, quoted-printable: a line feed (after a CR or
// not) is a line break, as it is when the body goes as it stands.
char* quoteByte(char* out, Stuffing* s, unsigned char c)
{
    if (c == '\n' && s->held == '\r')
        s->held = 0;
    out = putHeld(out, s, c == '\n' || c == '\r');
    if (c == '\n')
        return putBreak(out, s);
    if (c == '\r' || c == ' ' || c == '\t') {
        s->held = c;
        return out;
    }
    return putQuoted(out, s, c, c > ' ' && c < 127 && c != '=');
}

int sendEncoded(Relay* r, Stuffing* s, const char* out, const char* end)
{
    if (end == out)
        return 0;
    s->last = static_cast<unsigned char>(end[-1]);
    return sendBytes(r, out, static_cast<size_t>(end - out));
}

// Sends n kept bytes quoted-printable, gathered in a small buffer.
int sendQuoted(Relay* r, Stuffing* s, const char* p, size_t n)
{
    char out[4096];
    char* k = out;
    for (size_t i = 0; i < n; i++) {
        k = quoteByte(k, s, static_cast<unsigned char>(p[i]));
        if (k > out + sizeof out - 16) {  // one byte puts at most 12
            if (sendEncoded(r, s, out, k) < 0)
                return -1;
            k = out;
        }
    }
    return sendEncoded(r, s, out, k);
}

// The end of a quoted-printable body: what is held goes out encoded, as the
// end-of-data mark ends its line.
int endQuoted(Relay* r, Stuffing* s)
{
    char out[16];
    return sendEncoded(r, s, out, putHeld(out, s, 1));
}

// The lines that n kept bytes make when they go as they stand: LONG_LINE at
// the first one longer than LINE_LIMIT octets before its CR LF. A line feed
// must come within LINE_LIMIT + 2 bytes of a line's start (the last of them
// its CR), so only the last line feed within that reach is looked for, and
// only a line that ends there with no line feed before it can be long.
const int LONG_LINE = 1;

int measureLines(Stuffing* s, const char* p, size_t n)
{
    const char* end = p + n;
    while (p < end) {
        size_t reach = LINE_LIMIT + 2 - s->column;
        size_t w = reach < static_cast<size_t>(end - p) ? reach : static_cast<size_t>(end - p);
        const char* lf = static_cast<const char*>(memrchr(p, '\n', w));
        if (lf == nullptr) {
            s->column += w;
            s->last = static_cast<unsigned char>(p[w - 1]);
            if (s->column > LINE_LIMIT + 1)
                return LONG_LINE;
            p += w;
            continue;
        }
        size_t before = static_cast<size_t>(lf - p);
        int cr = (lf > p ? static_cast<unsigned char>(lf[-1]) : s->last) == '\r';
        if (s->column + before == LINE_LIMIT + 1 && !cr && memchr(p, '\n', before) == nullptr)
            return LONG_LINE;
        s->column = 0;
        s->last = '\n';
        p = lf + 1;
    }
    return 0;
}

// Drops the rest of a piece that a NUL cut, as far as the n bytes at p go;
// returns how many it took.
size_t dropCut(Stuffing* s, const char* p, size_t n)
{
    size_t most = PIECE_SIZE - s->used;
    const char* lf = static_cast<const char*>(memchr(p, '\n', n < most ? n : most));
    size_t took = lf != nullptr ? static_cast<size_t>(lf - p) + 1 : (n < most ? n : most);
    s->used += took;
    if (lf != nullptr || s->used == PIECE_SIZE) {
        s->used = 0;
        s->cut = 0;
    }
    return took;
}

// Counts n bytes taken whole into the current piece; a line feed ends one.
void countPiece(Stuffing* s, const char* p, size_t n)
{
    const char* lf = static_cast<const char*>(memrchr(p, '\n', n));
    size_t since = lf != nullptr ? static_cast<size_t>(p + n - lf - 1) : s->used + n;
    s->used = since % PIECE_SIZE;
}

// A kept stretch as `way` says. Returns 0 to go on; anything else ends the
// body there.
int takeKept(Relay* r, Stuffing* s, const char* p, size_t n, int way)
{
    if (way == KEPT_SENT)
        return sendClean(r, s, p, n);
    if (way == KEPT_QUOTED)
        return sendQuoted(r, s, p, n);
    return measureLines(s, p, n);
}

// One block of the body: each NUL-free stretch of a piece that no NUL cut
// taken as `way` says, and from each NUL on the rest of its piece dropped.
// Returns 0, or what taking a stretch ended the body with.
int pieceBlock(Relay* r, Stuffing* s, const char* p, size_t n, int way)
{
    const char* end = p + n;
    while (p < end) {
        if (s->cut) {
            p += dropCut(s, p, static_cast<size_t>(end - p));
            continue;
        }
        const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(end - p)));
        const char* stop = nul != nullptr ? nul : end;
        if (stop > p) {
            int ended = takeKept(r, s, p, static_cast<size_t>(stop - p), way);
            if (ended != 0)
                return ended;
            countPiece(s, p, static_cast<size_t>(stop - p));
        }
        p = stop;
        s->cut = nul != nullptr;
    }
    return 0;
}

// The body of `size` bytes (-1: to the end of the file), quoted-printable or
// as it stands. `last` is the last byte sent before the body; returns the
// last byte sent, or -1 when a write fails.
int sendStuffed(Relay* r, int body, long long size, int last, int quoted)
{
    BodyReader reader;
    reader.fd = body;
    reader.left = size;
    Stuffing s = {last, 0, 0, 0, 0};
    int way = quoted ? KEPT_QUOTED : KEPT_SENT;
    size_t n;
    while ((n = nextBlock(&reader)) > 0) {
        if (pieceBlock(r, &s, reader.block, n, way) < 0)
            return -1;
    }
    if (quoted && endQuoted(r, &s) < 0)
        return -1;
    return s.last;
}

// Whether n bytes hold one of 128 or more; a word at a time.
int holdsEightBit(const char* p, size_t n)
{
    uint64_t any = 0;
    size_t i = 0;
    for (; i + sizeof any <= n; i += sizeof any) {
        uint64_t word;
        memcpy(&word, p + i, sizeof word);
        any |= word;
    }
    for (; i < n; i++)
        any |= static_cast<unsigned char>(p[i]);
    return (any & 0x8080808080808080ULL) != 0;
}

// How the body's first `size` bytes go out (BODY_AS_IS and the rest), from
// one pass over them before the header block is sent, with pread: sending
// reads the body again from its start. Its lines are those the piece rule
// sends, after the header block's empty line; a body that goes
// quoted-printable is 7-bit, so the pass ends at the first line too long.
// The 8-bit test, only where the site names its character set, takes every
// byte of the file, those a NUL drops too.
int bodyCoding(int fd, long long size)
{
    if (!STANDARD_SMTP)
        return BODY_AS_IS;
    char block[BODY_BLOCK];
    Stuffing s = {'\n', 0, 0, 0, 0};
    int eightBit = 0;
    for (long long at = 0; at < size;) {
        long long left = size - at;
        size_t want = left < static_cast<long long>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
        ssize_t n = pread(fd, block, want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (pieceBlock(nullptr, &s, block, static_cast<size_t>(n), KEPT_MEASURED) == LONG_LINE)
            return BODY_QUOTED;
        eightBit = eightBit || (CHARSET[0] != '\0' && holdsEightBit(block, static_cast<size_t>(n)));
        at += n;
    }
    if (s.column > LINE_LIMIT)  // the last line, which the end-of-data mark ends
        return BODY_QUOTED;
    return eightBit ? BODY_8BIT : BODY_AS_IS;
}

// The end-of-data mark, and the verdict on the message within its limit.
// Once the mark went out, a connection lost without a reply ("421" is one)
// may have delivered the message.
void endData(Relay* r, int last, Outcome* o)
{
    if (strayReply(r, STEP_DATA_END, o))
        return;
    const char* mark = last == '\n' ? FRAMING.markAfterLineEnd : FRAMING.markMidLine;
    if (sendRequest(r, mark) < 0 || flushRelay(r) < 0) {
        endAt(o, MAIL_LOST, STEP_DATA_END, r->why);
        return;
    }
    Reply reply = {};
    char why[VERDICT_SIZE];
    int result = readJudged(r, STEP_DATA_END, nullptr, &reply, why, sizeof why);
    endAt(o, result, STEP_DATA_END, why);
    o->markSent = result == MAIL_LOST && !reply.closing;
}

// The envelope one step at a time: after a refusal at "rcpt to" or "data"
// the relay must forget the transaction.
void envelopeInSteps(Relay* r, const char* mail, const char* rcpt, Outcome* o)
{
    if (askRelay(r, STEP_MAIL_FROM, mail, o) != MAIL_SENT)
        return;
    if (askRelay(r, STEP_RCPT_TO, rcpt, o) == MAIL_SENT)
        askRelay(r, STEP_DATA, STEPS[STEP_DATA].command, o);
    if (o->result == MAIL_REFUSED || o->result == MAIL_DEFERRED)
        resetTransaction(r, o);
}

// The envelope in one write where the relay offers PIPELINING (RFC 2920),
// the replies read in order. A relay that takes "data" after an earlier
// refusal gets the lone end-of-data mark; then "rset" as in steps.
void envelopePipelined(Relay* r, const char* mail, const char* rcpt, Outcome* o)
{
    const int steps[] = {STEP_MAIL_FROM, STEP_RCPT_TO, STEP_DATA};
    if (sendRequest(r, mail) < 0 || sendRequest(r, rcpt) < 0 ||
        sendRequest(r, STEPS[STEP_DATA].command) < 0) {
        endAt(o, MAIL_LOST, STEP_MAIL_FROM, r->why);
        return;
    }
    Unread rest = {};
    o->result = MAIL_SENT;
    int last = MAIL_SENT;
    for (int step : steps) {
        last = judgeNext(r, step, &rest, o);
        if (last == MAIL_LOST)
            return;
    }
    if (rest.at < rest.len) {  // more replies than commands
        char why[VERDICT_SIZE];
        sayUnasked(why, sizeof why, rest.buf + rest.at, rest.len - rest.at);
        loseAt(o, STEP_DATA, why);
        return;
    }
    if (o->result == MAIL_SENT)
        return;
    if (last == MAIL_SENT) {  // "data" was taken after all: end it empty
        Outcome empty = {MAIL_SENT, STEP_DATA_END, 0, 0, {}};
        if (sendRequest(r, FRAMING.markAfterLineEnd) < 0 ||
            judgeNext(r, STEP_DATA_END, nullptr, &empty) == MAIL_LOST) {
            o->resetFailed = 1;
            return;
        }
    }
    if (o->step != STEP_MAIL_FROM)
        resetTransaction(r, o);
}

// "mail from", with BODY=8BITMIME for a body that goes out 8-bit (BODY_8BIT)
// to a relay that offers it.
const char* mailFromCommand(const Relay* r, const MessageInfo* info)
{
    if (info == nullptr || info->coding != BODY_8BIT || (r->offers & OFFERS_8BITMIME) == 0)
        return STEPS[STEP_MAIL_FROM].command;
    return FRAMING.mailFrom8bit;
}

}  // namespace

// Writes the header block and the body. Returns the last byte sent, or -1
// at the first write that fails: a message cut short must not be ended
// with the data mark.
int doSendBody(Relay* r, int body, const char* from, const char* to, const char* subject,
               const MessageInfo* info)
{
    int last = sendHeader(r, from, to, subject, info);
    if (last < 0)
        return -1;
    if (info == nullptr)
        return sendStuffed(r, body, -1, last, 0);
    return sendStuffed(r, body, info->bodySize, last, info->coding == BODY_QUOTED);
}

// Runs one message transaction and says in *o what became of it. info gives
// what standard framing's extra header lines are made of (nullptr: none).
void doSendMail(Relay* r, int body, const char* from, const char* to, const char* subject,
                const MessageInfo* info, Outcome* o)
{
    *o = Outcome{};
    if (hasLineBreak(from) || hasLineBreak(to)) {
        endAt(o, MAIL_UNSENDABLE, STEP_MAIL_FROM, "address holds a line break");
        return;
    }
    char mail[REQUEST_SIZE];
    char rcpt[REQUEST_SIZE];
    if (buildCommand(mail, sizeof mail, mailFromCommand(r, info), from) < 0 ||
        buildCommand(rcpt, sizeof rcpt, STEPS[STEP_RCPT_TO].command, to) < 0) {
        endAt(o, MAIL_UNSENDABLE, STEP_MAIL_FROM, "address too long");
        return;
    }
    if (strayReply(r, STEP_MAIL_FROM, o))
        return;
    if ((r->offers & OFFERS_PIPELINING) != 0)
        envelopePipelined(r, mail, rcpt, o);
    else
        envelopeInSteps(r, mail, rcpt, o);
    if (o->result != MAIL_SENT)
        return;
    int last = doSendBody(r, body, from, to, subject, info);
    if (last < 0) {
        endAt(o, MAIL_LOST, STEP_MESSAGE, r->why);
        return;
    }
    endData(r, last, o);
}

// ==== Queue files ========================================================
//
// Reads the index and the batch a whole record at a time, under the file's
// exclusive flock; claims the index as the batch by a second name; opens a
// queue or body file only when it is a regular file, and never blocks in the
// open. The one write is an append to the index, by the writers' protocol;
// what a run appended is synced once, before its batch is removed.

namespace {

void lockWait(int fd, int how)
{
    while (flock(fd, how) < 0 && errno == EINTR) {
    }
}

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

// Reads until the block is full or the file ends. Returns the bytes read,
// 0 at the end of the file, or -1 when a read fails (errno set).
ssize_t fillRecords(RecordReader* r)
{
    r->len -= r->pos;
    memmove(r->block, r->block + r->pos, r->len);
    r->pos = 0;
    size_t total = 0;
    while (r->len < sizeof r->block && r->left > 0) {
        size_t room = sizeof r->block - r->len;
        ssize_t got = read(r->fd, r->block + r->len, room < r->left ? room : r->left);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        r->len += static_cast<size_t>(got);
        r->left -= static_cast<size_t>(got);
        total += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

// Copies the next whole record of the block into *mq. Returns 1, or 0 when
// the block holds no whole record.
int takeRecord(RecordReader* r, MailQueue* mq)
{
    if (r->len - r->pos < sizeof *mq)
        return 0;
    memcpy(mq, r->block + r->pos, sizeof *mq);
    r->pos += sizeof *mq;
    return 1;
}

// At the end of the file: a torn last record is reported and ignored.
void endRecords(RecordReader* r, const char* name)
{
    if (r->len > r->pos)
        fprintf(stderr, "%s: torn record of %zu bytes ignored\n", name, r->len - r->pos);
    r->pos = r->len;
}

// Reads the next whole record into *mq. Returns 1, 0 at the end of the file,
// or -1 when a read fails (errno set).
int readRecord(RecordReader* r, MailQueue* mq, const char* name)
{
    if (takeRecord(r, mq))
        return 1;
    ssize_t got = fillRecords(r);
    if (got < 0)
        return -1;
    if (takeRecord(r, mq))
        return 1;
    endRecords(r, name);
    return 0;
}

// Opens a file for reading without ever blocking: anything but a regular
// file (a FIFO, a device, a directory) fails like a file that cannot be
// opened. *st describes the file opened.
int openRegular(const char* path, struct stat* st)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int err = fd < 0 ? 0 : regularFileError(fd, st);
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Appends a record's text field at p, never read past its width.
char* putField(char* p, const char* field, size_t width)
{
    size_t n = strnlen(field, width);
    memcpy(p, field, n);
    return p + n;
}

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
    *p++ = '\n';
    fwrite(line, 1, static_cast<size_t>(p - line), stdout);
}

}  // namespace

namespace {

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
        fprintf(stderr, "%s: %lld mail%s from an earlier run wait%s to be sent\n", QUEUE_BATCH, n,
                n == 1 ? "" : "s", n == 1 ? "s" : "");
    }
    close(fd);
}

}  // namespace

// The lock is held only while a block of records is read, never while the
// output waits for its reader: a listing into a pager that nobody reads on
// must not hold the BBS's writers or the next run.
void listQueue()
{
    sayPendingBatch();
    struct stat st;
    int fd = openRegular(QUEUE_INDEX, &st);
    if (fd < 0) {
        diagnose(QUEUE_INDEX);
        return;
    }
    int counter = 0;
    MailQueue mq;
    RecordReader index = {fd, 0, 0, static_cast<size_t>(-1), {}};
    for (;;) {
        lockWait(fd, LOCK_EX);
        ssize_t got = fillRecords(&index);
        lockWait(fd, LOCK_UN);
        while (takeRecord(&index, &mq)) {
            printRecord(&mq);
            counter++;
        }
        if (got <= 0)
            break;
    }
    endRecords(&index, QUEUE_INDEX);
    close(fd);
    printf("\nTotal: %d mails in queue\n", counter);
}

namespace {

// A pending batch goes first; otherwise the index becomes the batch by a
// second name, so that the BBS's next record starts a new index.
int claimBatch()
{
    if (access(QUEUE_BATCH, R_OK | W_OK) == 0)
        return 0;
    if (link(QUEUE_INDEX, QUEUE_BATCH) < 0)
        return -1;
    if (unlink(QUEUE_INDEX) < 0)
        return -1;
    return 0;
}

// Whether both names are on one file, as after a claim that could not
// remove the index.
int indexIsBatch()
{
    struct stat index;
    struct stat batch;
    return stat(QUEUE_INDEX, &index) == 0 && stat(QUEUE_BATCH, &batch) == 0 &&
           index.st_dev == batch.st_dev && index.st_ino == batch.st_ino;
}

// Queues a record again at the end of the index, byte for byte, after
// cutting off a torn record a dead writer left there (and saying so), and
// sets *appended. Returns 0, or -1 after a diagnostic line. When the index
// is the batch itself, the record is still in it (the index keeps it when
// the batch's name goes), and the run holds that file's lock: an append
// would wait for ever. The append is not synced: syncRequeued() syncs the
// index once for the run.
int requeueRecord(const MailQueue* mq, int* appended)
{
    if (indexIsBatch())
        return 0;
    char why[160];
    QueueAppendNote note;
    int r = appendQueueRecord(QUEUE_INDEX, mq, QUEUE_APPEND_UNSYNCED, &note, why, sizeof why);
    if (note.cut > 0)
        fprintf(stderr, "%s: torn record of %zu bytes cut off\n", QUEUE_INDEX, note.cut);
    if (r < 0)
        fprintf(stderr, "%s: %s\n", QUEUE_INDEX, why);
    else
        *appended = 1;
    return r;
}

// fsyncs a file or a directory (flags O_DIRECTORY). Returns 0, or -1 after
// a diagnostic line.
int syncPath(const char* path, int flags)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        diagnose(path);
        return -1;
    }
    int r = fsync(fd);
    if (r < 0)
        fprintf(stderr, "%s: fsync: %s\n", path, strerror(errno));
    close(fd);
    return r;
}

// Puts the records the run queued again on the disk, with the index's name
// (the claim removed the one before), ahead of the batch's removal: left to
// the kernel, the removal may reach the disk first, and a power cut between
// the two loses them. Returns 0, or -1 after a diagnostic line.
int syncRequeued()
{
    return syncPath(QUEUE_INDEX, 0) == 0 && syncPath(QUEUE_DIR, O_DIRECTORY) == 0 ? 0 : -1;
}

// Whether path still names the file described by *st.
int stillNamed(const char* path, const struct stat* st)
{
    struct stat now;
    return stat(path, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino;
}

}  // namespace

// ==== The delivery run and the main loop =================================
//
// One run claims the batch, connects both relays, routes and sends every
// record, deletes or keeps each body as the contract at the top says, and
// releases everything it took. The loop runs, shows its state in the process
// title, and sleeps until the interval ends or SIGHUP cuts it short.

void initsetproctitle(int argc, char** argv, char** envp)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        return;  // no argument strings: no title area
    int n = 0;
    while (envp != nullptr && envp[n] != nullptr)
        n++;
    char** copy = static_cast<char**>(malloc((static_cast<size_t>(n) + 1) * sizeof(char*)));
    if (copy == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        copy[i] = strdup(envp[i]);
        if (copy[i] == nullptr) {
            while (i-- > 0)
                free(copy[i]);
            free(copy);
            return;  // keep the inherited environment and show no titles
        }
    }
    copy[n] = nullptr;
    environ = copy;
    Argv = argv;
    int last = 0;
    while (last + 1 < argc && argv[last + 1] != nullptr)
        last++;
    char* end = n > 0 ? envp[n - 1] : argv[last];
    LastArgv = end + strlen(end);
}

void setproctitle(const char* format, ...)
{
    if (Argv == nullptr)
        return;
    char title[TITLE_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(title, sizeof title, format, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);

    long area = static_cast<long>(LastArgv - Argv[0]);
    long room = area - 2;
    size_t k = strlen(title);
    if (area <= 0)
        return;  // no area after all: write nothing
    if (room < 0)
        room = 0;
    if (k > static_cast<size_t>(room))
        k = static_cast<size_t>(room);
    // The first title clears the whole area (the arguments and the
    // environment were there); a later one only what the one before wrote.
    long used = TitleEnd < 0 || TitleEnd > area ? area : TitleEnd;
    memcpy(Argv[0], title, k);
    if (used > static_cast<long>(k))
        memset(Argv[0] + k, 0, static_cast<size_t>(used) - k);
    TitleEnd = static_cast<long>(k);
    Argv[1] = nullptr;
}

namespace {

// The relays of a run, in the order they are connected; the secondary's
// quit goes first at the end.
enum { PRIMARY, SECONDARY, RELAY_COUNT };

// Each relay as the site configured it.
struct RelaySite {
    const char* address;
    int port;
    const char* label;
    int tls;
    const char* name;
    const char* authFile;
};

const RelaySite SITES[RELAY_COUNT] = {
    {PRIMARY_RELAY, PRIMARY_PORT, PRIMARY_LABEL, PRIMARY_TLS, PRIMARY_NAME, PRIMARY_AUTH_FILE},
    {SECONDARY_RELAY, SECONDARY_PORT, SECONDARY_LABEL, SECONDARY_TLS, SECONDARY_NAME,
     SECONDARY_AUTH_FILE},
};

void initSiteRelay(Relay* r, const RelaySite* site)
{
    initRelay(r, site->address, site->port, site->label);
    r->tls = site->tls;
    r->name = site->name;
    r->authFile = site->authFile;
}

// Recipient substrings that choose a relay, tested in order; a recipient
// that holds none goes to SECONDARY, or to PRIMARY when SECONDARY is down.
struct Route {
    const char* substring;
    int relay;
};

constexpr const char* PRIMARY_SUBSTRINGS[] = PRIMARY_ROUTES;
static_assert(sizeof PRIMARY_SUBSTRINGS / sizeof *PRIMARY_SUBSTRINGS == 4, "four primary routes");
constexpr Route ROUTES[] = {
    {PRIMARY_SUBSTRINGS[0], PRIMARY},
    {PRIMARY_SUBSTRINGS[1], PRIMARY},
    {PRIMARY_SUBSTRINGS[2], PRIMARY},
    {PRIMARY_SUBSTRINGS[3], PRIMARY},
};

int routeOf(const char* rcpt)
{
    for (const Route& route : ROUTES) {
        if (strstr(rcpt, route.substring) != nullptr)
            return route.relay;
    }
    return SECONDARY;
}

// What the run does after a record: go on, stop and queue the rest of the
// batch again (then remove it), or stop and keep the batch pending.
enum { RUN_ON, RUN_REQUEUE, RUN_KEEP };

// The record's 32-bit time stamp, stored little-endian.
long long mailTime(const MailQueue* mq)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(mq) + offsetof(MailQueue, mailtime);
    uint32_t v = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16) |
                 (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

// When the message was queued: its time stamp when that is after 0 and not
// in the future, else the body file's last change.
long long queuedAt(const MailQueue* mq, time_t bodyTime)
{
    long long now = time(nullptr);
    long long stamp = mailTime(mq);
    return stamp > 0 && stamp <= now ? stamp : static_cast<long long>(bodyTime);
}

long long messageAge(const MailQueue* mq, time_t bodyTime)
{
    return static_cast<long long>(time(nullptr)) - queuedAt(mq, bodyTime);
}

// An age in its largest whole unit: "5 days", "1 hour", "40 seconds".
void sayAge(char* buf, size_t size, long long seconds)
{
    static const struct {
        long long length;
        const char* name;
    } units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    for (const auto& unit : units) {
        long long n = seconds / unit.length;
        if (n >= 1 || unit.length == 1) {
            snprintf(buf, size, "%lld %s%s", n, unit.name, n == 1 ? "" : "s");
            return;
        }
    }
}

// Says on stderr what became of a message that was not simply sent.
void report(const char* path, const Relay* r, const Outcome* o)
{
    if (o->result == MAIL_LOST && o->markSent)
        fprintf(stderr, "%s: connection lost after %s: %s; %s may arrive twice\n", r->address,
                STEPS[o->step].name, o->why, path);
    else if (o->result == MAIL_LOST)
        fprintf(stderr, "%s: connection lost at %s: %s\n", r->address, STEPS[o->step].name,
                o->why);
    else if (o->result == MAIL_UNSENDABLE)
        fprintf(stderr, "%s: not sent to %s: %s\n", path, r->address, o->why);
    else if (o->result == MAIL_DEFERRED)
        fprintf(stderr, "%s: deferred by %s: %s\n", path, r->address, o->why);
    else if (o->result != MAIL_SENT)
        fprintf(stderr, "%s: refused by %s: %s\n", path, r->address, o->why);
}

// Reports a body whose deletion failed with errno. A queue directory that
// is no longer writable then stops the run as the check at its start does:
// every message sent from now on could not be deleted either.
int deletionFailed(const char* path)
{
    diagnose(path);  // left behind: the operator must remove it
    if (access(QUEUE_DIR, W_OK | X_OK) == 0)
        return RUN_ON;
    diagnose(QUEUE_DIR);
    return RUN_KEEP;
}

int deleteBody(const char* path)
{
    return unlink(path) == 0 ? RUN_ON : deletionFailed(path);
}

// Handled bodies are deleted on a thread of their own while the next
// message is sent: deleting a file already written back to the disk takes
// longer than a relay's round trip. One deletion at most is in flight. The
// run waits for it before it hands over the next one, before it queues
// records again and before the batch goes, and reports it then; so every
// failure is reported, and a crash leaves at most that one handled body
// behind, to be sent again. Without the thread, bodies go at once.
struct Deleter {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    pthread_t thread;
    int running;  // the thread was started
    int busy;     // `path` waits for its deletion or is being deleted
    int stop;
    int error;    // errno of the last deletion; 0 when it succeeded
    char path[sizeof(MailQueue::filepath) + 1];
};

void* deleteBodies(void* arg)
{
    Deleter* d = static_cast<Deleter*>(arg);
    pthread_mutex_lock(&d->lock);
    for (;;) {
        while (!d->busy && !d->stop)
            pthread_cond_wait(&d->changed, &d->lock);
        if (!d->busy)
            break;
        pthread_mutex_unlock(&d->lock);  // `path` stays as it is while busy
        int error = unlink(d->path) == 0 ? 0 : errno;
        pthread_mutex_lock(&d->lock);
        d->error = error;
        d->busy = 0;
        pthread_cond_broadcast(&d->changed);
    }
    pthread_mutex_unlock(&d->lock);
    return nullptr;
}

// Starts the thread with every signal blocked: SIGHUP is the main loop's.
void startDeleter(Deleter* d)
{
    memset(d, 0, sizeof *d);
    pthread_mutex_init(&d->lock, nullptr);
    pthread_cond_init(&d->changed, nullptr);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{256} * 1024);  // it only calls unlink
    d->running = pthread_create(&d->thread, &attr, deleteBodies, d) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Waits for the deletion in flight and reports it as deleteBody() would.
int finishDeletion(Deleter* d)
{
    if (!d->running)
        return RUN_ON;
    pthread_mutex_lock(&d->lock);
    while (d->busy)
        pthread_cond_wait(&d->changed, &d->lock);
    int error = d->error;
    d->error = 0;
    pthread_mutex_unlock(&d->lock);
    if (error == 0)
        return RUN_ON;
    errno = error;
    return deletionFailed(d->path);
}

// Hands a handled body over for deletion, once the one before it is gone.
// Returns what the deletion before it says of the run.
int deleteLater(Deleter* d, const char* path)
{
    if (!d->running)
        return deleteBody(path);
    int next = finishDeletion(d);
    pthread_mutex_lock(&d->lock);
    snprintf(d->path, sizeof d->path, "%s", path);
    d->busy = 1;
    pthread_cond_broadcast(&d->changed);
    pthread_mutex_unlock(&d->lock);
    return next;
}

// A body named twice in a batch is gone before it is looked at again.
int awaitDeletionOf(Deleter* d, const char* path)
{
    return d->running && strcmp(d->path, path) == 0 ? finishDeletion(d) : RUN_ON;
}

// Ends the thread; the caller has waited for the last deletion.
void stopDeleter(Deleter* d)
{
    if (d->running) {
        pthread_mutex_lock(&d->lock);
        d->stop = 1;
        pthread_cond_broadcast(&d->changed);
        pthread_mutex_unlock(&d->lock);
        pthread_join(d->thread, nullptr);
    }
    pthread_cond_destroy(&d->changed);
    pthread_mutex_destroy(&d->lock);
}

// A deferred message, or one whose connection was lost, is tried again
// later unless it has outlived the lifetime: then it is given up.
int giveUpIfOld(const char* path, const MailQueue* mq, time_t bodyTime, const Outcome* o)
{
    long long age = messageAge(mq, bodyTime);
    if (age <= QUEUE_LIFETIME)
        return 0;
    char said[32];
    sayAge(said, sizeof said, age);
    fprintf(stderr, "%s: gave up after %s: %s\n", path, said, o->why);
    deleteBody(path);
    return 1;
}

// What becomes of the record after its transaction; *requeued is set when
// it was queued again, *requeueLast when it must go after the rest of the
// batch.
int settle(const char* path, const MailQueue* mq, time_t bodyTime, const Relay* r,
           const Outcome* o, Deleter* d, int* requeued, int* requeueLast)
{
    if (o->result == MAIL_LOST) {
        report(path, r, o);
        *requeueLast = !giveUpIfOld(path, mq, bodyTime, o);
        return RUN_REQUEUE;
    }
    // After a refusal whose reset failed, the connection is lost as well.
    int next = o->resetFailed ? RUN_REQUEUE : RUN_ON;
    if (o->result == MAIL_DEFERRED && !giveUpIfOld(path, mq, bodyTime, o)) {
        report(path, r, o);
        if (requeueRecord(mq, requeued) < 0)
            next = RUN_KEEP;
    } else if (o->result != MAIL_DEFERRED) {
        if (deleteLater(d, path) == RUN_KEEP)
            next = RUN_KEEP;
        report(path, r, o);
    }
    if (o->resetFailed)
        fprintf(stderr, "%s: connection lost: no reset after a refusal\n", r->address);
    return next;
}

// Handles one record: route line, transaction, and what becomes of it.
int sendRecord(const MailQueue* mq, Relay* relays, Deleter* d, int* requeued, int* requeueLast)
{
    char path[sizeof mq->filepath + 1];
    char rcpt[sizeof mq->rcpt + 1];
    char subject[sizeof mq->subject + 1];
    char sender[sizeof mq->sender + 1];
    char from[REQUEST_SIZE];
    copyField(path, mq->filepath, sizeof mq->filepath);
    copyField(rcpt, mq->rcpt, sizeof mq->rcpt);
    copyField(subject, mq->subject, sizeof mq->subject);
    copyField(sender, mq->sender, sizeof mq->sender);
    snprintf(from, sizeof from, "%s.bbs@%s", sender, MAIL_DOMAIN);

    if (awaitDeletionOf(d, path) == RUN_KEEP)
        return RUN_KEEP;
    struct stat st;
    int body = openRegular(path, &st);
    if (body < 0) {
        diagnose(path);
        return RUN_ON;
    }
    setproctitle("larkpost: sending %s", path);

    Relay* chosen = &relays[routeOf(rcpt)];
    printf("relay server: %s, to %s\n", chosen->label, rcpt);
    if (chosen->sock < 0)
        chosen = &relays[PRIMARY];
    Outcome o = {};
    const MessageInfo info = {queuedAt(mq, st.st_mtime), path, bodyCoding(body, st.st_size), st.st_size};
    doSendMail(chosen, body, from, rcpt, subject, &info, &o);
    close(body);
    return settle(path, mq, st.st_mtime, chosen, &o, d, requeued, requeueLast);
}

// After a lost connection: the records not yet handled go to the end of
// the index in their order, then the record that met the loss, so that no
// message can hold the queue; *requeued is set when any was. Returns 0 when
// all are queued again, -1 when the batch must be kept.
int requeueRest(RecordReader* batch, const MailQueue* lost, int* requeued)
{
    MailQueue mq;
    int r;
    while ((r = readRecord(batch, &mq, QUEUE_BATCH)) > 0) {
        if (requeueRecord(&mq, requeued) < 0)
            return -1;
    }
    if (r < 0) {
        diagnose(QUEUE_BATCH);
        return -1;
    }
    return lost != nullptr ? requeueRecord(lost, requeued) : 0;
}

// Whether the bodies of the messages to come could be deleted. Asked
// before each message, as the deletion of the one before may still be
// under way: once the queue directory is no longer writable, the run stops
// there.
int bodiesDeletable(Deleter* d)
{
    if (access(QUEUE_DIR, W_OK | X_OK) == 0)
        return 1;
    int saved = errno;
    if (finishDeletion(d) != RUN_KEEP) {  // that one reports the directory
        errno = saved;
        diagnose(QUEUE_DIR);
    }
    return 0;
}

// Sends every record of the open batch, of `size` bytes; *requeued is set
// when a record was queued again. Returns 0 when the batch may be removed,
// -1 when it must be kept for the next run. Every deletion is done before it
// returns.
int sendBatch(int fd, size_t size, Relay* relays, Deleter* d, int* requeued)
{
    MailQueue mq;
    RecordReader batch = {fd, 0, 0, size, {}};
    int r;
    while ((r = readRecord(&batch, &mq, QUEUE_BATCH)) > 0) {
        if (!bodiesDeletable(d))
            return -1;
        int requeueLast = 0;
        int next = sendRecord(&mq, relays, d, requeued, &requeueLast);
        if (next != RUN_ON && finishDeletion(d) == RUN_KEEP)
            next = RUN_KEEP;
        if (next == RUN_KEEP)
            return -1;
        if (next == RUN_REQUEUE)
            return requeueRest(&batch, requeueLast ? &mq : nullptr, requeued);
    }
    if (r < 0)
        diagnose(QUEUE_BATCH);
    return finishDeletion(d) == RUN_KEEP ? -1 : r;
}

// Opens the batch, sends it under its lock, and removes it when it was read
// to its end, is still the file the run opened, and what the run queued
// again is on the disk. It is read only as far as it reached when the lock
// was granted: a record queued again into the very same file (both names on
// one file) waits for the next run.
void sendClaimed(Relay* relays)
{
    struct stat st;
    int fd = openRegular(QUEUE_BATCH, &st);
    if (fd < 0) {
        diagnose(QUEUE_BATCH);
        return;
    }
    lockWait(fd, LOCK_EX);
    Deleter deleter;
    startDeleter(&deleter);
    int requeued = 0;
    int done = fstat(fd, &st) == 0
                   ? sendBatch(fd, static_cast<size_t>(st.st_size), relays, &deleter, &requeued)
                   : -1;
    stopDeleter(&deleter);
    lockWait(fd, LOCK_UN);
    close(fd);
    if (done == 0 && requeued && syncRequeued() < 0)
        return;  // kept: the next run sends it again
    if (done == 0 && stillNamed(QUEUE_BATCH, &st) && unlink(QUEUE_BATCH) < 0)
        diagnose(QUEUE_BATCH);
}

}  // namespace

void sendMail()
{
    // The home may have been replaced since the last run: body paths resolve
    // against the one that is there now.
    if (chdir(HOME_DIR) < 0) {
        diagnose(HOME_DIR);
        return;
    }
    if (claimBatch() < 0)
        return;
    // A batch that cannot be removed afterwards would be sent again at every
    // run: leave it pending, and say why, until the directory is put right.
    if (access(QUEUE_DIR, W_OK | X_OK) < 0) {
        diagnose(QUEUE_DIR);
        return;
    }
    Relay relays[RELAY_COUNT];
    for (int i = 0; i < RELAY_COUNT; i++)
        initSiteRelay(&relays[i], &SITES[i]);
    if (connectMailServer(&relays[PRIMARY]) < 0) {
        fputs("connect server failed...\n", stderr);
        return;
    }
    connectMailServer(&relays[SECONDARY]);
    sendClaimed(relays);
    for (int i = RELAY_COUNT - 1; i >= 0; i--) {
        if (relays[i].sock >= 0)
            disconnectMailServer(&relays[i]);
    }
}

namespace {

void wakeup(int s)
{
    (void)s;
}

void usage()
{
    fputs("usage: larkpost [-qh]\n", stderr);
}

// A descriptor 0, 1 or 2 left closed by whoever started us would be handed
// to a relay socket, and printf would then write into the SMTP dialogue.
void holdStandardDescriptors()
{
    struct stat st;
    for (int fd = 0; fd <= 2; fd++) {
        if (fstat(fd, &st) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);  // takes the lowest free slot: fd
    }
}

// The holder's pid in a line of /proc/locks ("1: FLOCK  ADVISORY  WRITE
// 1234 fe:00:5324910 0 EOF") when the lock is a flock on the file `file`
// ("fe:00:5324910"), else 0.
long holderIn(char* line, const char* file)
{
    const char* words[6] = {};
    char* save = nullptr;
    int n = 0;
    for (char* w = strtok_r(line, " \n", &save); w != nullptr && n < 6; w = strtok_r(nullptr, " \n", &save))
        words[n++] = w;
    if (n < 6 || strcmp(words[1], "FLOCK") != 0 || strcmp(words[5], file) != 0)
        return 0;
    char* end = nullptr;
    long pid = strtol(words[4], &end, 10);
    return end != words[4] && *end == '\0' ? pid : 0;
}

// The process that holds the flock on the file described by *st, from
// /proc/locks where there is one; 0 when it cannot be told.
long lockHolder(const struct stat* st)
{
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    char file[64];
    snprintf(file, sizeof file, "%02x:%02x:%llu", major(st->st_dev), minor(st->st_dev),
             static_cast<unsigned long long>(st->st_ino));
    char line[256];
    long holder = 0;
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr)
        holder = holderIn(line, file);
    fclose(locks);
    return holder;
}

const int HOME_HELD = -1;       // another daemon holds the home
const int HOME_UNGUARDED = -2;  // the home could not be opened or locked

// One daemon per queue: a second one would send the same batches. The lock
// is on the home directory and lasts as long as its descriptor; the kernel
// drops it when the holder dies, so nothing can go stale. Returns the
// descriptor, HOME_UNGUARDED, or HOME_HELD after saying who holds it.
int holdHome()
{
    int fd = open(HOME_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return HOME_UNGUARDED;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    if (errno != EWOULDBLOCK) {
        close(fd);
        return HOME_UNGUARDED;
    }
    struct stat st;
    long pid = fstat(fd, &st) == 0 ? lockHolder(&st) : 0;
    close(fd);
    if (pid > 0)
        fprintf(stderr, "larkpost: already running as pid %ld\n", pid);
    else
        fputs("larkpost: already running\n", stderr);
    return HOME_HELD;
}

// The lock stays on the directory it was taken on: a home renamed away and
// made anew is another directory, where a second daemon could start. So a
// run that finds another directory at the home takes its lock, and lets go
// of the old one, before it touches the queue. Returns -1 when another
// daemon holds the new home.
int keepHome(int* home)
{
    struct stat now;
    struct stat held;
    if (stat(HOME_DIR, &now) < 0)
        return 0;  // the run says why it cannot enter it
    if (*home >= 0 && fstat(*home, &held) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
        return 0;
    int fd = holdHome();
    if (fd == HOME_HELD)
        return -1;
    if (*home >= 0)
        close(*home);
    *home = fd;
    return 0;
}

// A larger output buffer for the listing, set before its first line; a
// terminal stays line by line.
void bufferListing()
{
    if (!isatty(STDOUT_FILENO)) {
        static char buffer[LIST_BUFFER];
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
}

void installSignal(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;  // the handler stays; interrupted reads resume
    sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    installSignal(SIGHUP, wakeup);
    holdStandardDescriptors();
    initsetproctitle(argc, argv, envp);
    if (chdir(HOME_DIR) < 0)
        return 1;

    // A leading '+' keeps glibc's getopt from reordering the arguments.
    switch (getopt(argc, argv, "+qh")) {
    case -1:
        break;
    case 'q':
        bufferListing();
        listQueue();
        return 0;
    default:
        usage();
        return 0;
    }
    // Relay writes never raise SIGPIPE (MSG_NOSIGNAL); as a daemon, a reader
    // of standard output that goes away must not end us either. The listing
    // keeps the default, like any filter.
    installSignal(SIGPIPE, SIG_IGN);
    int home = holdHome();
    for (;;) {
        if (home == HOME_HELD || keepHome(&home) < 0)
            return 1;
        sendMail();
        setproctitle("larkpost: sleeping");
        sleep(SEND_INTERVAL);
    }
}
