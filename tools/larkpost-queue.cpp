// larkpost-queue: queues outgoing mail for larkpost the way the BBS does.
//
//   larkpost-queue [-w] [-H home] [-f filepath] [-s subject] [-u sender]
//                  [-n username] [-m method] [-t mailtime] [-c count] rcpt
//
// For each message it writes the body (read from standard input) into a new
// file "out/M.<time>.<pid>.<k>" under the home directory, then appends one
// 216-byte MailQueue record to "<home>/out/.DIR". With -f the record names
// that path instead and no body file is written (the caller provides it, or
// leaves it missing on purpose).
//
// The append follows the queue writer's protocol in include/queue_append.h,
// which larkpost itself uses when it queues a message again.
//
// Nothing is said to be queued before it is on the disk: the body and its
// name are synced before the record is appended, and the record (with the
// index's name, when the index is new) before the writer exits 0. A record
// that reached the disk without its body would be dropped, and a message
// the BBS was told was queued would be lost, in a power cut.
//
// With -w, once every record is on the disk, it sends SIGUSR1 to the daemon
// that holds the home's lock (include/lock_holder.h), which cuts its sleep
// short: the mail goes now, not at the end of the interval. One that comes
// during a run is remembered: the next run starts as soon as that one ends.
// When no daemon holds the home, nothing is said; a daemon that cannot be
// signalled, or a /proc/locks that cannot be read, gets a line. Either way
// what was queued stays queued and the exit status stays 0.
//
// Exit status: 0 when every record was appended, 1 on failure (with a line on
// standard error), 2 for a usage error.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "lock_holder.h"
#include "queue_append.h"
#include "records.h"

namespace {

const char* Program = "larkpost-queue";

void usage()
{
    fprintf(stderr,
            "usage: %s [-w] [-H home] [-f filepath] [-s subject] [-u sender] [-n username]\n"
            "       [-m text|uuencode|justify] [-t mailtime] [-c count] rcpt\n",
            Program);
}

int fail(const std::string& what)
{
    fprintf(stderr, "%s: %s\n", Program, what.c_str());
    return 1;
}

int failErrno(const std::string& what)
{
    return fail(what + ": " + strerror(errno));
}

// Copies value into a text field of the record, NUL-padded; refuses a value
// that leaves no room for the terminating NUL rather than cutting it, and a
// line break, which no field may hold (the listing would show the record on
// two lines, and an address could not go into a command).
bool setField(char* field, size_t width, const std::string& value, const char* name)
{
    if (value.find_first_of("\r\n") != std::string::npos) {
        fprintf(stderr, "%s: %s holds a line break\n", Program, name);
        return false;
    }
    if (value.size() >= width || value.find('\0') != std::string::npos) {
        fprintf(stderr, "%s: %s \"%s\" is too long (at most %zu bytes)\n", Program, name,
                value.c_str(), width - 1);
        return false;
    }
    memset(field, 0, width);
    memcpy(field, value.data(), value.size());
    return true;
}

// The record's bytes as the reference host lays them out: little-endian
// integers, gaps and padding zero.
void putLe32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void serialize(const MailQueue& mq, unsigned char out[sizeof(MailQueue)])
{
    memset(out, 0, sizeof(MailQueue));
    memcpy(out + offsetof(MailQueue, filepath), mq.filepath, sizeof mq.filepath);
    memcpy(out + offsetof(MailQueue, subject), mq.subject, sizeof mq.subject);
    putLe32(out + offsetof(MailQueue, mailtime), static_cast<std::uint32_t>(mq.mailtime));
    memcpy(out + offsetof(MailQueue, sender), mq.sender, sizeof mq.sender);
    memcpy(out + offsetof(MailQueue, username), mq.username, sizeof mq.username);
    memcpy(out + offsetof(MailQueue, rcpt), mq.rcpt, sizeof mq.rcpt);
    putLe32(out + offsetof(MailQueue, method), static_cast<std::uint32_t>(mq.method));
    putLe32(out + offsetof(MailQueue, niamod), 0);
}

// fsyncs the directory, so that the names made in it last. Returns 0, or 1
// after printing why not.
int syncDirectory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failErrno(dir);
    int r = fsync(fd) == 0 ? 0 : failErrno(dir + ": fsync");
    close(fd);
    return r;
}

const int APPEND_FAILED = 1;    // the record is not in the index
const int APPEND_UNSYNCED = 2;  // it is, but may not last a power cut

// Appends one record to the queue index in dir and syncs it and dir (the
// index's name may be new: made by this writer, or by another one that has
// not synced it yet), saying so when a torn record had to be cut off first.
// Returns 0, or APPEND_FAILED or APPEND_UNSYNCED after printing why.
int appendRecord(const std::string& dir, const std::string& index, const unsigned char* rec)
{
    char why[160];
    QueueAppendNote note;
    int r = appendQueueRecord(index.c_str(), rec, QUEUE_APPEND_SYNCED, &note, why, sizeof why);
    if (note.cut > 0)
        fprintf(stderr, "%s: %s: torn record of %zu bytes cut off\n", Program, index.c_str(), note.cut);
    if (r != 0) {
        fail(index + ": " + why);
        return note.written ? APPEND_UNSYNCED : APPEND_FAILED;
    }
    return syncDirectory(dir) == 0 ? 0 : APPEND_UNSYNCED;
}

// Writes the body into the new file at path and puts it on the disk.
// Returns 0, or 1 after printing why not.
int fillBody(int fd, const std::string& path, const std::string& body)
{
    size_t done = 0;
    while (done < body.size()) {
        ssize_t w = write(fd, body.data() + done, body.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return failErrno(path);
        done += static_cast<size_t>(w);
    }
    return fsync(fd) == 0 ? 0 : failErrno(path + ": fsync");
}

// Writes the body to a new file under out/, synced with its name, and
// returns its path relative to the home directory, or an empty string after
// printing why not.
std::string writeBody(const std::string& home, const std::string& body, long stamp, int k)
{
    // At most 6 + 10 + 1 + 7 + 1 + 6 + 1 = 32 characters: fits filepath.
    for (int n = 0; n <= 26; n++) {
        std::string rel = "out/M." + std::to_string(stamp) + "." + std::to_string(getpid()) +
                          "." + std::to_string(k);
        if (n > 0)
            rel += static_cast<char>('a' + n - 1);
        std::string path = home + "/" + rel;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            failErrno(path);
            return "";
        }
        int r = fillBody(fd, path, body);
        if (close(fd) < 0 && r == 0)
            r = failErrno(path);
        if (r == 0)
            r = syncDirectory(home + "/out");
        if (r != 0) {
            unlink(path.c_str());
            return "";
        }
        return rel;
    }
    fail(home + "/out: no free body file name");
    return "";
}

bool parseNumber(const char* s, long long low, long long high, long long* out)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < low || v > high)
        return false;
    *out = v;
    return true;
}

bool parseMethod(const char* s, std::int32_t* out)
{
    static const char* const names[] = {"text", "uuencode", "justify"};
    for (int i = 0; i < 3; i++) {
        if (strcmp(s, names[i]) == 0) {
            *out = i;
            return true;
        }
    }
    long long v = 0;
    if (!parseNumber(s, MQ_TEXT, MQ_JUSTIFY, &v))
        return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// SIGUSR1 to the daemon that holds the lock on the home directory, so that
// it runs now, or right after the run under way. No holder: no daemon runs, and the mail waits for its
// start; unless /proc/locks, where the holder is listed, cannot be read,
// which is said, as is a daemon that cannot be signalled.
void wakeDaemon(const std::string& home)
{
    struct stat st;
    if (stat(home.c_str(), &st) < 0) {
        fprintf(stderr, "%s: cannot wake larkpost: %s: %s\n", Program, home.c_str(), strerror(errno));
        return;
    }
    long pid = lockHolder(&st);
    if (pid == 0) {
        if (access("/proc/locks", R_OK) < 0)
            fprintf(stderr, "%s: cannot wake larkpost: /proc/locks: %s\n", Program, strerror(errno));
        return;
    }
    if (kill(static_cast<pid_t>(pid), SIGUSR1) < 0)
        fprintf(stderr, "%s: cannot wake larkpost (pid %ld): %s\n", Program, pid, strerror(errno));
}

// What the command line asks for.
struct Options {
    std::string home = HOME_DIR;
    std::string filepath;
    bool haveFilepath = false;
    std::string subject;
    std::string sender = "SYSOP";
    std::string username = "SYSOP";
    std::int32_t method = MQ_TEXT;
    long long mailtime = static_cast<long long>(time(nullptr));
    long long count = 1;
    bool wake = false;
    std::string rcpt;
};

// One option's value into *o. Returns 0, or 2 (bad usage) after saying why.
int takeOption(int c, Options* o)
{
    switch (c) {
    case 'w':
        o->wake = true;
        return 0;
    case 'H':
        o->home = optarg;
        return 0;
    case 'f':
        o->filepath = optarg;
        o->haveFilepath = true;
        return 0;
    case 's':
        o->subject = optarg;
        return 0;
    case 'u':
        o->sender = optarg;
        return 0;
    case 'n':
        o->username = optarg;
        return 0;
    case 'm':
        if (parseMethod(optarg, &o->method))
            return 0;
        fprintf(stderr, "%s: bad method \"%s\"\n", Program, optarg);
        return 2;
    case 't':
        if (parseNumber(optarg, INT32_MIN, INT32_MAX, &o->mailtime))
            return 0;
        fprintf(stderr, "%s: bad mail time \"%s\"\n", Program, optarg);
        return 2;
    case 'c':
        if (parseNumber(optarg, 1, 999999, &o->count))
            return 0;
        fprintf(stderr, "%s: bad count \"%s\"\n", Program, optarg);
        return 2;
    default:
        usage();
        return 2;
    }
}

// The command line into *o. Returns 0, or 2 for bad usage.
int parseOptions(int argc, char** argv, Options* o)
{
    int c;
    while ((c = getopt(argc, argv, "+wH:f:s:u:n:m:t:c:h")) != -1) {
        if (takeOption(c, o) != 0)
            return 2;
    }
    if (argc - optind != 1) {
        usage();
        return 2;
    }
    o->rcpt = argv[optind];
    while (o->home.size() > 1 && o->home.back() == '/')
        o->home.pop_back();
    return 0;
}

// The record's fields, each checked once, before anything is written.
// Returns false after saying which does not fit.
bool fillRecord(const Options& o, MailQueue* mq)
{
    memset(mq, 0, sizeof *mq);
    std::string numbered = o.count > 1 ? o.subject + " #" + std::to_string(o.count) : o.subject;
    if (!setField(mq->rcpt, sizeof mq->rcpt, o.rcpt, "recipient") ||
        !setField(mq->sender, sizeof mq->sender, o.sender, "sender") ||
        !setField(mq->username, sizeof mq->username, o.username, "user name") ||
        !setField(mq->subject, sizeof mq->subject, numbered, "subject") ||
        (o.haveFilepath && !setField(mq->filepath, sizeof mq->filepath, o.filepath, "file path")))
        return false;
    mq->mailtime = static_cast<std::int32_t>(o.mailtime);
    mq->method = o.method;
    return true;
}

// Standard input whole. Returns false after saying why it could not be read.
bool readBody(std::string* body)
{
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
        body->append(buf, n);
    return !ferror(stdin);
}

// Queues copy k: its body file (unless -f named one) and its record.
// Returns 0, or 1 after saying why.
int queueCopy(const Options& o, MailQueue* mq, const std::string& body, long long k)
{
    if (o.count > 1)
        setField(mq->subject, sizeof mq->subject, o.subject + " #" + std::to_string(k), "subject");
    if (!o.haveFilepath) {
        std::string rel = writeBody(o.home, body, static_cast<long>(time(nullptr)), static_cast<int>(k));
        if (rel.empty())
            return 1;
        if (!setField(mq->filepath, sizeof mq->filepath, rel, "file path")) {
            unlink((o.home + "/" + rel).c_str());
            return 1;
        }
    }
    unsigned char rec[sizeof(MailQueue)];
    serialize(*mq, rec);
    int appended = appendRecord(o.home + "/out", o.home + "/out/.DIR", rec);
    if (appended == 0)
        return 0;
    // A record in the index keeps its body: the daemon may send it.
    if (!o.haveFilepath && appended == APPEND_FAILED)
        unlink((o.home + "/" + mq->filepath).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (parseOptions(argc, argv, &o) != 0)
        return 2;
    MailQueue mq;
    if (!fillRecord(o, &mq))
        return 2;
    std::string body;
    if (!o.haveFilepath && !readBody(&body))
        return failErrno("standard input");
    for (long long k = 1; k <= o.count; k++) {
        if (queueCopy(o, &mq, body, k) != 0)
            return 1;
    }
    if (o.wake)
        wakeDaemon(o.home);
    return 0;
}
