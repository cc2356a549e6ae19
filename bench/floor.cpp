// The floor: the least a client can do for one delivery run of the daemon's
// job, to measure the daemon against. It puts the same bytes on the wire in
// the same order as the daemon (both connections greeted, every message over
// the relay its recipient selects, "quit" on both), does the same file work
// (claims the batch, reads and deletes every body file, deletes the batch,
// prints the route lines), and writes as cheaply as it can: each command in
// one write, each message's data (header block, stuffed body, end-of-data
// mark) gathered into as few writes as the buffer allows, on a socket with
// TCP_NODELAY, and nothing else. Built with the benchmark's site config.
//
// For the benchmark's self-check only, LARKPOST_BENCH_FAULT makes it wrong
// on purpose in one way (see faults below); the driver must then fail it.
//
// It trusts the sink (single-line replies in one read), takes no time limits
// and handles no failure beyond stopping with a message and exit status 1:
// it is a yardstick, not a mail client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "records.h"

#if STANDARD_SMTP
#define LINE_END "\r\n"
#define MAIL_FROM "mail from:<%s>\r\n"
#define RCPT_TO "rcpt to:<%s>\r\n"
#else
#define LINE_END "\n"
#define MAIL_FROM "mail from: %s\n"
#define RCPT_TO "rcpt to: %s\n"
#endif

namespace {

const size_t BLOCK = 64 * 1024;          // reads of a body file
const size_t FLUSH_AT = 128 * 1024;      // gathered data written in pieces of this
const size_t OUT_SIZE = FLUSH_AT + 2 * BLOCK + 4096;  // stuffing can double a block
const size_t RECORDS = 256;              // batch records per read

// Deliberate faults for the driver's self-check.
enum Fault { NONE, NO_STUFFING, LAST_BYTE_LOST, BODY_KEPT, SENT_TWICE, WRONG_SENDER, BYTE_CHANGED };
Fault Injected = NONE;

char Out[OUT_SIZE];
size_t OutUsed = 0;
char Block[BLOCK];

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

void writeAll(int sock, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(sock, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail("write");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void flushOut(int sock)
{
    writeAll(sock, Out, OutUsed);
    OutUsed = 0;
}

void put(const char* p, size_t n)
{
    memcpy(Out + OutUsed, p, n);
    OutUsed += n;
}

int replyClass(int sock)
{
    char reply[512];
    ssize_t r;
    while ((r = read(sock, reply, sizeof reply)) < 0 && errno == EINTR) {
    }
    if (r <= 0)
        fail("reply");
    return reply[0] - '0';
}

void command(int sock, const char* text, int expect)
{
    writeAll(sock, text, strlen(text));
    if (replyClass(sock) != expect) {
        errno = EPROTO;
        fail(text);
    }
}

int connectRelay(const char* host)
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
    if (replyClass(sock) != 2)
        fail("greeting");
    command(sock, "helo " MAIL_DOMAIN LINE_END, 2);
    return sock;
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

// Header block, stuffed body and end-of-data mark, gathered.
void sendData(int sock, int body, const char* from, const char* to, const char* subject)
{
    char clean[sizeof(MailQueue::subject) + 1];
    snprintf(clean, sizeof clean, "%s", subject);
    for (char* p = clean; (p = strpbrk(p, "\r\n")) != nullptr;)
        *p = ' ';
    OutUsed = static_cast<size_t>(snprintf(Out, OUT_SIZE,
                                           "From: %s" LINE_END "To: %s" LINE_END
                                           "Subject: %s" LINE_END LINE_END,
                                           from, to, clean));
    bool lineStart = true;
    char last = '\n';
    for (;;) {
        ssize_t r = read(body, Block, sizeof Block);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("read");
        if (r == 0)
            break;
        const char* p = Block;
        const char* end = Block + r;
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
        if (Injected == LAST_BYTE_LOST && r < static_cast<ssize_t>(sizeof Block))
            OutUsed--;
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
    if (replyClass(sock) != 2) {
        errno = EPROTO;
        fail("end of data");
    }
}

}  // namespace

int main()
{
    static const char* const faults[] = {"", "no-stuffing", "last-byte-lost", "body-kept",
                                         "sent-twice", "wrong-sender", "byte-changed"};
    const char* fault = getenv("LARKPOST_BENCH_FAULT");
    for (int i = 0; fault != nullptr && i < static_cast<int>(sizeof faults / sizeof faults[0]); i++) {
        if (strcmp(fault, faults[i]) == 0)
            Injected = static_cast<Fault>(i);
    }
    signal(SIGPIPE, SIG_IGN);
    if (chdir(HOME_DIR) < 0)
        fail(HOME_DIR);
    if (access(QUEUE_BATCH, R_OK | W_OK) != 0 &&
        (link(QUEUE_INDEX, QUEUE_BATCH) < 0 || unlink(QUEUE_INDEX) < 0))
        fail("claim");
    int primary = connectRelay(PRIMARY_RELAY);
    int secondary = connectRelay(SECONDARY_RELAY);

    int fd = open(QUEUE_BATCH, O_RDONLY);
    if (fd < 0)
        fail(QUEUE_BATCH);
    flock(fd, LOCK_EX);
    static MailQueue records[RECORDS];
    size_t have = 0;  // bytes in records
    for (;;) {
        ssize_t r = read(fd, reinterpret_cast<char*>(records) + have, sizeof records - have);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("batch");
        have += static_cast<size_t>(r);
        size_t whole = have / sizeof(MailQueue);
        for (size_t i = 0; i < whole; i++) {
            const MailQueue* mq = &records[i];
            char path[sizeof mq->filepath + 1], rcpt[sizeof mq->rcpt + 1];
            char subject[sizeof mq->subject + 1], sender[sizeof mq->sender + 1];
            char from[256], cmd[300];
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
            int sock = primary;
            if (primaryRoute(rcpt)) {
                printf("relay server: %s, to %s\n", PRIMARY_LABEL, rcpt);
            } else {
                printf("relay server: %s, to %s\n", SECONDARY_LABEL, rcpt);
                sock = secondary;
            }
            snprintf(cmd, sizeof cmd, MAIL_FROM, from);
            command(sock, cmd, 2);
            snprintf(cmd, sizeof cmd, RCPT_TO, rcpt);
            command(sock, cmd, 2);
            command(sock, "data" LINE_END, 3);
            sendData(sock, body, from, rcpt, subject);
            if (Injected == SENT_TWICE && i == 0) {
                lseek(body, 0, SEEK_SET);
                snprintf(cmd, sizeof cmd, MAIL_FROM, from);
                command(sock, cmd, 2);
                snprintf(cmd, sizeof cmd, RCPT_TO, rcpt);
                command(sock, cmd, 2);
                command(sock, "data" LINE_END, 3);
                sendData(sock, body, from, rcpt, subject);
            }
            close(body);
            if (Injected != BODY_KEPT)
                unlink(path);
        }
        size_t rest = have - whole * sizeof(MailQueue);
        memmove(records, reinterpret_cast<char*>(records) + whole * sizeof(MailQueue), rest);
        have = rest;
        if (r == 0)
            break;
    }
    flock(fd, LOCK_UN);
    close(fd);
    unlink(QUEUE_BATCH);
    writeAll(secondary, "quit" LINE_END, strlen("quit" LINE_END));
    close(secondary);
    writeAll(primary, "quit" LINE_END, strlen("quit" LINE_END));
    close(primary);
    return 0;
}
