// larkpost: delivers the BBS's queued Internet mail to two SMTP relays.
//
// What a run owns: the two relay descriptors, the batch descriptor with its
// exclusive flock, and one open body file at a time. All are released before
// sendMail() returns; nothing but the files on disk survives from one run to
// the next.
//
// The signal: SIGHUP has an empty handler. It only cuts the sleep between runs
// short. Every other wait (connect, poll, read, write, flock) resumes with the
// time it has left, so a SIGHUP during a run changes nothing. A write to a
// relay that went away fails instead of raising SIGPIPE.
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
// Wire dialect: lower-case commands ending in a bare "\n", bare addresses,
// "\n.\n" ends the data (standard CR LF framing when built with
// LARKPOST_STANDARD_SMTP). Replies are judged by their first byte; a reply
// that is visibly unfinished (multi-line, or longer than one read) is read to
// its final line. What is written is gathered and flushed before each wait
// for a reply, so the bytes and their order are those of one write per
// command and per body piece.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "records.h"

// The wire framing: the relays' own bare-LF dialect by default, standard
// CR LF framing with bracketed addresses when built with STANDARD_SMTP.
#if STANDARD_SMTP
#define LINE_END "\r\n"
#define MAIL_FROM "mail from:<%s>\r\n"
#define RCPT_TO "rcpt to:<%s>\r\n"
#else
#define LINE_END "\n"
#define MAIL_FROM "mail from: %s\n"
#define RCPT_TO "rcpt to: %s\n"
#endif

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every unistd.h

char** Argv = nullptr;   // the argument vector as main received it
char* LastArgv = nullptr;  // end of the writable title area

namespace {

const int REQUEST_SIZE = 256;   // command lines and the sender address
const int TEXT_SIZE = 2048;     // header block and body pieces
const int TITLE_SIZE = 256;
const int REPLY_READ = 256;     // one read of a reply
const int VERDICT_SIZE = 201;   // a relay's reply as quoted on stderr
const size_t REPLY_LIMIT = 65536;  // most bytes one reply may take
const size_t OUTBOX_SIZE = 65536;  // gathered writes to a relay
const size_t BODY_BLOCK = 65536;   // reads of a body file
const size_t RECORD_BLOCK = 64;    // records per read of a queue file

const int NO_REPLY = -1000;  // below any first byte minus '0'

// Outcomes of one message transaction.
const int MAIL_SENT = 0;         // accepted: delete the body
const int MAIL_REFUSED = 1;      // the relay's verdict: delete and report
const int MAIL_UNSENDABLE = 2;   // address cannot go into a command: same
const int MAIL_REFUSED_LOST = 3; // refused, then the reset failed
const int MAIL_LOST = -1;        // connection lost: keep the body, stop

// Text of the last reply (or why there was none), for the report lines.
struct Verdict {
    char text[VERDICT_SIZE];
};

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

// Keeps a reply's first line for a report: unprintable bytes become '?'.
void keepVerdict(Verdict* v, const char* reply, size_t n)
{
    size_t k = 0;
    while (k < n && k < sizeof v->text - 1 && reply[k] != '\r' && reply[k] != '\n') {
        unsigned char c = static_cast<unsigned char>(reply[k]);
        v->text[k] = (c < 0x20 || c >= 0x7f) ? '?' : reply[k];
        k++;
    }
    v->text[k] = '\0';
}

void sayVerdict(Verdict* v, const char* why)
{
    snprintf(v->text, sizeof v->text, "%s", why);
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

// Writes all n bytes within WRITE_TIMEOUT. Writes never block (MSG_DONTWAIT)
// so that no write can outlast its limit, nor raise SIGPIPE.
int writeAll(int sock, const char* data, size_t n)
{
    long long deadline = nowMillis() + WRITE_TIMEOUT * 1000LL;
    while (n > 0) {
        ssize_t w = send(sock, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        int again = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if (!again || waitReady(sock, POLLOUT, deadline) <= 0)
            return -1;
    }
    return 0;
}

// Bytes written to a relay but not yet sent. What the daemon writes goes out
// in the same order and unchanged, only gathered: the box is flushed before
// every wait for a reply, before a write to the other relay, and before a
// connection is closed, so nothing is sent before the reply it must follow.
struct Outbox {
    int sock;
    size_t used;
    char data[OUTBOX_SIZE];
};
Outbox Pending = {-1, 0, {0}};

// Sends what the box holds for sock. Failed bytes are dropped: the
// connection is then lost anyway.
int flushOutbox(int sock)
{
    size_t n = Pending.used;
    if (Pending.sock != sock || n == 0)
        return 0;
    Pending.used = 0;
    return writeAll(sock, Pending.data, n);
}

int sendBytes(int sock, const char* data, size_t n)
{
    // Every exchange ends with a flush, so bytes for the other relay are not
    // expected here; should there be any, they go first.
    if (Pending.sock != sock && flushOutbox(Pending.sock) < 0)
        return -1;
    Pending.sock = sock;
    if (n > sizeof Pending.data - Pending.used && flushOutbox(sock) < 0)
        return -1;
    if (n > sizeof Pending.data)
        return writeAll(sock, data, n);
    memcpy(Pending.data + Pending.used, data, n);
    Pending.used += n;
    return 0;
}

// Reads what the relay has sent, until the deadline. The first read of a
// reply waits in the kernel, bounded by the socket's receive limit
// (REPLY_TIMEOUT, never beyond the deadline); any other wait, and the wait
// after a signal, polls with the time left.
ssize_t readSome(int sock, char* buf, size_t n, long long deadline, int first)
{
    for (;;) {
        if (!first && waitReady(sock, POLLIN, deadline) <= 0)
            return -1;
        ssize_t r = recv(sock, buf, n, 0);
        if (r >= 0)
            return r;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        first = 0;
    }
}

// Where a reply read so far stands: the line being read (its length so far
// and whether its fourth byte is '-'), how many continuation lines it has,
// how many bytes it has taken, and whether its final line has ended.
struct ReplyScan {
    size_t column;
    int dash;
    int lines;
    size_t taken;
    int done;
};

// Follows the bytes of one read. Those after the final line are dropped.
void scanReply(ReplyScan* scan, const char* p, size_t n)
{
    for (size_t i = 0; i < n && !scan->done; i++) {
        if (p[i] != '\n') {
            if (scan->column == 3)
                scan->dash = p[i] == '-';
            scan->column++;
        } else if (scan->column > 3 && scan->dash) {
            scan->lines++;  // "250-...": more lines follow
            scan->column = 0;
            scan->dash = 0;
        } else {
            scan->done = 1;
        }
    }
    scan->taken += n;
}

// Whether a reply is visibly unfinished: its last line so far is a
// continuation line, or has no line feed yet although the reply is already
// multi-line or has filled a whole read.
int replyUnfinished(const ReplyScan* scan)
{
    if (scan->done)
        return 0;
    if (scan->column == 0 || (scan->column > 3 && scan->dash))
        return 1;
    return scan->lines > 0 || scan->taken >= static_cast<size_t>(REPLY_READ);
}

// Why a connection was lost, for the report line.
void writeFailed(Verdict* v)
{
    sayVerdict(v, errno == ETIMEDOUT ? "write timed out" : strerror(errno));
}

void readFailed(Verdict* v, ssize_t r)
{
    sayVerdict(v, r == 0 ? "closed by relay" : strerror(errno));
}

// Reads one reply within the given seconds and returns its class (first byte
// of its first read minus '0'), or NO_REPLY when nothing could be read: a
// first byte that is not a digit gives a class that fits no step, not a lost
// connection. A short
// single-line reply is one read; a multi-line or long one is read to its
// final line, keeping only its first read.
int readReply(int sock, int seconds, Verdict* v)
{
    if (flushOutbox(sock) < 0) {
        writeFailed(v);
        return NO_REPLY;
    }
    long long deadline = nowMillis() + seconds * 1000LL;
    char head[REPLY_READ];
    ssize_t r = readSome(sock, head, sizeof head, deadline, seconds >= REPLY_TIMEOUT);
    if (r <= 0) {
        readFailed(v, r);
        return NO_REPLY;
    }
    keepVerdict(v, head, static_cast<size_t>(r));
    ReplyScan scan = {0, 0, 0, 0, 0};
    scanReply(&scan, head, static_cast<size_t>(r));
    while (replyUnfinished(&scan)) {
        char more[REPLY_READ];
        r = scan.taken < REPLY_LIMIT ? readSome(sock, more, sizeof more, deadline, 0) : 0;
        if (r <= 0) {
            readFailed(v, r);
            if (scan.taken >= REPLY_LIMIT)
                sayVerdict(v, "reply too long");  // no relay's reply is this long
            return NO_REPLY;
        }
        scanReply(&scan, more, static_cast<size_t>(r));
    }
    return static_cast<signed char>(head[0]) - '0';
}

int isClosing(const Verdict* v)
{
    return strncmp(v->text, "421", 3) == 0;
}

// Sends one command and reads its reply. Returns MAIL_SENT when the reply
// has the expected class, MAIL_REFUSED for any other class, and MAIL_LOST
// when the command cannot be written, nothing comes back, or the relay
// announces that it is closing the channel.
int askRelay(int sock, const char* request, int expect, int seconds, Verdict* v)
{
    if (sendBytes(sock, request, strlen(request)) < 0) {
        writeFailed(v);
        return MAIL_LOST;
    }
    int c = readReply(sock, seconds, v);  // sends the command first
    if (c == NO_REPLY || isClosing(v))
        return MAIL_LOST;
    return c == expect ? MAIL_SENT : MAIL_REFUSED;
}

// After a refusal inside an open transaction the relay must forget it, or it
// refuses every later "mail from" on this connection. Returns 0, or -1 when
// the reset fails and the connection is no longer usable.
int resetTransaction(int sock)
{
    Verdict v = {};
    return askRelay(sock, "rset" LINE_END, 2, REPLY_TIMEOUT, &v) == MAIL_SENT ? 0 : -1;
}

int hasLineBreak(const char* s)
{
    return strpbrk(s, "\r\n") != nullptr;
}

// A body file read in blocks. Pieces are cut from the block as a line reader
// would return them: up to and including a line feed, at most TEXT_SIZE - 1
// characters; where a piece ends decides where dot-stuffing applies.
struct BodyReader {
    int fd;
    size_t pos;
    size_t len;
    int atEnd;
    char block[BODY_BLOCK];
};

// Points *piece at the next piece and returns its length; 0 at the end of
// the file. A read error ends the body as the end of the file does.
size_t nextPiece(BodyReader* r, const char** piece)
{
    const size_t most = TEXT_SIZE - 1;
    if (r->len - r->pos < most && !r->atEnd) {
        r->len -= r->pos;
        memmove(r->block, r->block + r->pos, r->len);
        r->pos = 0;
        ssize_t got;
        do {
            got = read(r->fd, r->block + r->len, sizeof r->block - r->len);
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            r->len += static_cast<size_t>(got);
        r->atEnd = got <= 0;
    }
    size_t avail = r->len - r->pos;
    const char* p = r->block + r->pos;
    const void* lf = memchr(p, '\n', avail < most ? avail : most);
    size_t n = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1
                             : (avail < most ? avail : most);
    r->pos += n;
    *piece = p;
    return n;
}

void wakeup(int s)
{
    (void)s;
}

void usage()
{
    fputs("usage: larkpost [-qh]\n", stderr);
}

}  // namespace

// ---- Process title ------------------------------------------------------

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
    memcpy(Argv[0], title, k);
    memset(Argv[0] + k, 0, static_cast<size_t>(area) - k);
    Argv[1] = nullptr;
}

// ---- Relay connection ---------------------------------------------------

int waitReply(int sock)
{
    Verdict v = {};
    int c = readReply(sock, REPLY_TIMEOUT, &v);
    return c == NO_REPLY ? -1 : c;
}

int sendRequest(int sock, const char* request)
{
    return sendBytes(sock, request, strlen(request));
}

// Connects within CONNECT_TIMEOUT. Every later wait on the socket has its
// limit too: see readSome and writeAll.
int openSocket(const char* host)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        diagnose("socket");
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(SMTP_PORT);
    sin.sin_addr.s_addr = inet_addr(host);

    int one = 1;
    int flags = fcntl(sock, F_GETFL);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);  // a connect bounded by poll
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    if (r < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (waitReady(sock, POLLOUT, nowMillis() + CONNECT_TIMEOUT * 1000LL) > 0 &&
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0)
            errno = err;
        r = errno == 0 ? 0 : -1;
    }
    if (r < 0) {
        diagnose(host);
        close(sock);
        return -1;
    }
    // Reads block, bounded by REPLY_TIMEOUT (see readSome); writes never do.
    // Without that bound the socket stays non-blocking and every read polls.
    struct timeval limit = {REPLY_TIMEOUT, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0)
        fcntl(sock, F_SETFL, flags);
    return sock;
}

int connectMailServer(const char* host)
{
    int sock = openSocket(host);
    if (sock < 0)
        return -1;
    if (waitReply(sock) != 2 || sendRequest(sock, "helo " MAIL_DOMAIN LINE_END) < 0 ||
        waitReply(sock) != 2) {
        close(sock);
        return -1;
    }
    return sock;
}

void disconnectMailServer(int sock)
{
    sendRequest(sock, "quit" LINE_END);
    flushOutbox(sock);
    close(sock);
}

// ---- Message transaction ------------------------------------------------

// Writes the header block and the body. Returns 1 when the data sent ends
// with a line end, 0 when it does not, and -1 at the first write that fails,
// since a message cut short must not be ended with the data mark.
int doSendBody(int sock, int body, const char* from, const char* to, const char* subject)
{
    // The subject's line breaks become spaces: the header block is always
    // exactly three lines and an empty line, and no line of it can begin
    // with a period, so it needs no dot-stuffing.
    char clean[sizeof(MailQueue::subject) + 1];
    snprintf(clean, sizeof clean, "%s", subject);
    for (char* p = clean; (p = strpbrk(p, "\r\n")) != nullptr;)
        *p = ' ';

    char text[TEXT_SIZE];
    int n = snprintf(text, sizeof text,
                     "From: %s" LINE_END "To: %s" LINE_END "Subject: %s" LINE_END LINE_END, from,
                     to, clean);
    if (n >= TEXT_SIZE)
        n = TEXT_SIZE - 1;
    if (sendBytes(sock, text, static_cast<size_t>(n)) < 0)
        return -1;

    static BodyReader reader;  // kept off the stack
    reader.fd = body;
    reader.pos = reader.len = 0;
    reader.atEnd = 0;
    // A period is doubled where it starts a line on the wire: after a line
    // feed that was sent. A line feed that a NUL cut away does not count, or
    // a body could end the data early and smuggle commands in after it.
    char last = text[n - 1];  // the last byte sent
    const char* piece;
    size_t len;
    while ((len = nextPiece(&reader, &piece)) > 0) {
        size_t out = strnlen(piece, len);  // a NUL cuts the piece short
        // Standard framing sends each bare LF as CR LF.
        int crlf = STANDARD_SMTP && out == len && piece[len - 1] == '\n' &&
                   (len > 1 ? piece[len - 2] : last) != '\r';
        if (last == '\n' && piece[0] == '.' && sendBytes(sock, ".", 1) < 0)
            return -1;
        // cppcheck-suppress knownConditionTrueFalse ; crlf is 0 in the LF dialect
        if (sendBytes(sock, piece, crlf ? out - 1 : out) < 0)
            return -1;
        // cppcheck-suppress knownConditionTrueFalse
        if (crlf && sendBytes(sock, "\r\n", 2) < 0)
            return -1;
        if (out > 0)
            last = piece[out - 1];
    }
    return last == '\n';
}

int doSendMail(int sock, int body, const char* from, const char* to, const char* subject,
               Verdict* v)
{
    if (hasLineBreak(from) || hasLineBreak(to)) {
        sayVerdict(v, "address holds a line break");
        return MAIL_UNSENDABLE;
    }
    char mail[REQUEST_SIZE];
    char rcpt[REQUEST_SIZE];
    if (snprintf(mail, sizeof mail, MAIL_FROM, from) >= REQUEST_SIZE ||
        snprintf(rcpt, sizeof rcpt, RCPT_TO, to) >= REQUEST_SIZE) {
        sayVerdict(v, "address too long");  // a cut command would lose its line end
        return MAIL_UNSENDABLE;
    }
    int r = askRelay(sock, mail, 2, REPLY_TIMEOUT, v);
    if (r != MAIL_SENT)
        return r;
    r = askRelay(sock, rcpt, 2, REPLY_TIMEOUT, v);
    if (r == MAIL_SENT)
        r = askRelay(sock, "data" LINE_END, 3, REPLY_TIMEOUT, v);
    if (r == MAIL_REFUSED)
        return resetTransaction(sock) == 0 ? MAIL_REFUSED : MAIL_REFUSED_LOST;
    if (r != MAIL_SENT)
        return r;
    int endsLine = doSendBody(sock, body, from, to, subject);
    // After a line end, standard framing needs only ".\r\n"; the relays'
    // dialect always sends "\n.\n".
    const char* mark = STANDARD_SMTP && endsLine == 1 ? "." LINE_END : LINE_END "." LINE_END;
    if (endsLine < 0 || sendRequest(sock, mark) < 0) {
        writeFailed(v);
        return MAIL_LOST;
    }
    int c = readReply(sock, DATA_END_TIMEOUT, v);
    if (c == NO_REPLY || isClosing(v))
        return MAIL_LOST;
    return c == 2 ? MAIL_SENT : MAIL_REFUSED;
}

// ---- Queue files --------------------------------------------------------

void lockWait(int fd, int how)
{
    while (flock(fd, how) < 0 && errno == EINTR) {
    }
}

// A queue file read a block of records at a time; each record is copied out
// whole, so no field is ever taken from the record before it.
struct RecordReader {
    int fd;
    size_t pos;
    size_t len;
    char block[RECORD_BLOCK * sizeof(MailQueue)];
};

// Reads the next whole record into *mq. Returns 1, 0 at the end of the file,
// or -1 when a read fails (errno set). A torn last record is reported and
// ignored.
int readRecord(RecordReader* r, MailQueue* mq, const char* name)
{
    if (r->len - r->pos < sizeof *mq) {
        r->len -= r->pos;
        memmove(r->block, r->block + r->pos, r->len);
        r->pos = 0;
        for (;;) {
            ssize_t got = read(r->fd, r->block + r->len, sizeof r->block - r->len);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return -1;
            r->len += static_cast<size_t>(got);
            if (got == 0 || r->len >= sizeof *mq)
                break;
        }
    }
    size_t left = r->len - r->pos;
    if (left >= sizeof *mq) {
        memcpy(mq, r->block + r->pos, sizeof *mq);
        r->pos += sizeof *mq;
        return 1;
    }
    if (left > 0)
        fprintf(stderr, "%s: torn record of %zu bytes ignored\n", name, left);
    r->pos = r->len;
    return 0;
}

void listQueue()
{
    int fd = open(QUEUE_INDEX, O_RDONLY);
    if (fd < 0) {
        diagnose(QUEUE_INDEX);
        return;
    }
    lockWait(fd, LOCK_EX);
    int counter = 0;
    MailQueue mq;
    static RecordReader index;
    index.fd = fd;
    index.pos = index.len = 0;
    while (readRecord(&index, &mq, QUEUE_INDEX) > 0) {
        printf("%.*s:%.*s -> %.*s:%.*s\n", static_cast<int>(sizeof mq.filepath), mq.filepath,
               static_cast<int>(sizeof mq.username), mq.username,
               static_cast<int>(sizeof mq.rcpt), mq.rcpt, static_cast<int>(sizeof mq.subject),
               mq.subject);
        counter++;
    }
    lockWait(fd, LOCK_UN);
    close(fd);
    printf("\nTotal: %d mails in queue\n", counter);
}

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

// ---- Delivery run -------------------------------------------------------

// 0 for a regular file, else the error a directory or another kind of file
// is reported with.
int bodyFileError(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return errno;
    if (S_ISREG(st.st_mode))
        return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
}

// Opens a body file for reading without ever blocking: anything but a
// regular file (a FIFO, a device, a directory) fails like a file that cannot
// be opened.
int openBody(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    int err = fd < 0 ? 0 : bodyFileError(fd);
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int isPrimaryRoute(const char* rcpt)
{
    static const char* const routes[] = PRIMARY_ROUTES;
    for (const char* route : routes) {
        if (strstr(rcpt, route) != nullptr)
            return 1;
    }
    return 0;
}

// Handles one record. Returns 0 to go on with the next record, -1 when the
// connection was lost and the run must stop with the batch kept.
int sendRecord(const MailQueue* mq, int primary, int secondary)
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

    int body = openBody(path);
    if (body < 0) {
        diagnose(path);
        return 0;
    }
    setproctitle("larkpost: sending %s", path);

    int sock = primary;
    const char* host = PRIMARY_RELAY;
    if (isPrimaryRoute(rcpt)) {
        printf("relay server: %s, to %s\n", PRIMARY_LABEL, rcpt);
    } else {
        printf("relay server: %s, to %s\n", SECONDARY_LABEL, rcpt);
        if (secondary > 0) {
            sock = secondary;
            host = SECONDARY_RELAY;
        }
    }
    Verdict v = {};
    int r = doSendMail(sock, body, from, rcpt, subject, &v);
    close(body);

    if (r == MAIL_LOST) {
        fprintf(stderr, "%s: connection lost: %s\n", host, v.text);
        return -1;
    }
    if (unlink(path) < 0)
        diagnose(path);  // left behind: the operator must remove it
    if (r == MAIL_UNSENDABLE)
        fprintf(stderr, "%s: not sent to %s: %s\n", path, host, v.text);
    else if (r != MAIL_SENT)
        fprintf(stderr, "%s: refused by %s: %s\n", path, host, v.text);
    if (r == MAIL_REFUSED_LOST) {
        fprintf(stderr, "%s: connection lost: no reset after a refusal\n", host);
        return -1;
    }
    return 0;
}

// Sends every record of the open batch. Returns 0 when the batch was read to
// its end, -1 when it must be kept for the next run.
int sendBatch(int fd, int primary, int secondary)
{
    MailQueue mq;
    static RecordReader batch;
    batch.fd = fd;
    batch.pos = batch.len = 0;
    int r;
    while ((r = readRecord(&batch, &mq, QUEUE_BATCH)) > 0) {
        if (sendRecord(&mq, primary, secondary) < 0)
            return -1;
    }
    if (r < 0)
        diagnose(QUEUE_BATCH);
    return r;
}

void sendMail()
{
    if (claimBatch() < 0)
        return;
    // A batch that cannot be removed afterwards would be sent again at every
    // run: leave it pending, and say why, until the directory is put right.
    if (access(QUEUE_DIR, W_OK | X_OK) < 0) {
        diagnose(QUEUE_DIR);
        return;
    }
    int primary = connectMailServer(PRIMARY_RELAY);
    if (primary < 0) {
        fputs("connect server failed...\n", stderr);
        return;
    }
    int secondary = connectMailServer(SECONDARY_RELAY);

    int fd = open(QUEUE_BATCH, O_RDONLY);
    if (fd < 0) {
        diagnose(QUEUE_BATCH);
    } else {
        lockWait(fd, LOCK_EX);
        int done = sendBatch(fd, primary, secondary);
        lockWait(fd, LOCK_UN);
        close(fd);
        if (done == 0 && unlink(QUEUE_BATCH) < 0)
            diagnose(QUEUE_BATCH);
    }
    if (secondary > 0)
        disconnectMailServer(secondary);
    disconnectMailServer(primary);
}

// ---- Entry --------------------------------------------------------------

namespace {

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
    for (;;) {
        sendMail();
        setproctitle("larkpost: sleeping");
        sleep(SEND_INTERVAL);
    }
}
