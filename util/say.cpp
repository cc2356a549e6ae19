// The door every output line goes through. Standard output keeps the C
// library's buffer, which the daemon never flushes (a route line comes out
// when the buffer fills or the process ends, as it always has); standard
// error stays unbuffered, and each line reaches it in one write. A line is
// made in a buffer of SAY_LINE bytes, which holds the longest line the
// daemon makes (a path as long as PATH_MAX and its cause); a longer one is
// still written whole, only its syslog copy is cut.
//
// With LARKPOST_SYSLOG each line of the run and every diagnostic is also
// sent to the system log, facility mail, ident "larkpost" with the pid, as
// an RFC 3164 datagram to LARKPOST_SYSLOG_PATH (/dev/log unless the build
// says otherwise). The listing, its note and the usage line are the
// command's answer to its caller and stay off the log. Each line opens,
// sends on and closes a socket of its own, so no descriptor outlives the
// line. A reader that lags behind is waited for, as syslog(3) waits, but
// at most LOG_WAIT for each line: one that is stopped slows a run without
// holding it; one that is gone loses the line. The deleter's threads never come here:
// their failures are said by the run's thread (deleter.h).

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config.h"
#include "say.h"

namespace {

const size_t SAY_LINE = PATH_MAX + 512;  // a path shown whole (PATH_SHOWN) and its cause
const int NOT_LOGGED = -1;
const struct timeval LOG_WAIT = {1, 0};

struct Door {
    int onStderr;  // 1: standard error; 0: standard output
    int priority;  // its syslog severity, or NOT_LOGGED
};

const Door DOORS[] = {
    {0, LOG_INFO},     // SAY_ROUTE
    {0, LOG_INFO},     // SAY_SENT
    {1, LOG_NOTICE},   // SAY_DEFERRED
    {1, LOG_WARNING},  // SAY_REFUSED
    {1, LOG_WARNING},  // SAY_LOST
    {1, LOG_WARNING},  // SAY_GAVE_UP
    {1, LOG_ERR},      // SAY_DIAGNOSTIC
    {0, NOT_LOGGED},   // SAY_LISTED
    {1, NOT_LOGGED},   // SAY_WAITING
    {1, NOT_LOGGED},   // SAY_USAGE
    {0, LOG_INFO},     // SAY_NOTICE
};
static_assert(sizeof DOORS / sizeof DOORS[0] == SAY_NOTICE + 1, "a door for every kind");

// The line as one RFC 3164 datagram, "<PRI>Mmm dd hh:mm:ss larkpost[pid]: text".
void sendToLog(int priority, const char* text, size_t n)
{
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return;
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &LOG_WAIT, sizeof LOG_WAIT);
    struct sockaddr_un to;
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "%s", SYSLOG_PATH);
    time_t now = time(nullptr);
    struct tm tm;
    char stamp[32] = "";
    if (localtime_r(&now, &tm) != nullptr)
        strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    char head[96];
    int k = snprintf(head, sizeof head, "<%d>%s larkpost[%ld]: ", LOG_MAIL | priority, stamp,
                     static_cast<long>(getpid()));
    struct iovec parts[2] = {{head, static_cast<size_t>(k)}, {const_cast<char*>(text), n}};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    sendmsg(sock, &msg, MSG_NOSIGNAL);
    close(sock);
}

// The line of n bytes at line, its break included, through its door.
void pass(int kind, const char* line, size_t n)
{
    const Door* door = &DOORS[kind];
    fwrite(line, 1, n, door->onStderr ? stderr : stdout);
    if (SYSLOG && door->priority != NOT_LOGGED)
        sendToLog(door->priority, line, n - 1);
}

}  // namespace

void say(int kind, const char* format, ...)
{
    char line[SAY_LINE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof line - 1) {
        line[n] = '\n';
        pass(kind, line, static_cast<size_t>(n) + 1);
        return;
    }
    // Longer than any line the daemon makes: the stream gets it whole.
    FILE* stream = DOORS[kind].onStderr ? stderr : stdout;
    va_start(ap, format);
    vfprintf(stream, format, ap);
    va_end(ap);
    fputc('\n', stream);
    if (SYSLOG && DOORS[kind].priority != NOT_LOGGED)
        sendToLog(DOORS[kind].priority, line, sizeof line - 2);
}

void sayText(int kind, const char* text, size_t n)
{
    char line[SAY_LINE];
    if (n + 1 > sizeof line) {
        FILE* stream = DOORS[kind].onStderr ? stderr : stdout;
        fwrite(text, 1, n, stream);
        fputc('\n', stream);
        return;
    }
    memcpy(line, text, n);
    line[n] = '\n';
    pass(kind, line, n + 1);
}
