// larkpost benchmark driver: one run measures the daemon beside its floor,
// the limit below the floor and Python's smtplib on the same queued sets,
// checks every message each of them delivered, and prints one table. See
// bench/README.md.
//
// Each contender is started as a child under ptrace, stopped only at its exec
// and at its exit: its peak RSS is VmHWM of its own address space read at the
// exit stop (wait4's ru_maxrss would carry the driver's own size over the
// fork), its CPU is user+system from wait4. Its wall time runs from the end
// of the exec stop to the moment the sink sees its last connection close:
// for the daemon that is the end of its delivery run (the batch is gone,
// both connections are closed, the title says "larkpost: sleeping"); it is
// then stopped with SIGTERM.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "records.h"
#include "sink.h"
#include "standard_headers.h"
#include "stream_hash.h"

using Clock = std::chrono::steady_clock;

namespace {

const char* const DAEMON = LARKPOST_BENCH_DAEMON;
const char* const FLOOR = LARKPOST_BENCH_FLOOR;
const char* const PYTHON = LARKPOST_BENCH_PYTHON;  // empty: no smtplib contender
const char* const SMTPLIB_CLIENT = LARKPOST_BENCH_SMTPLIB;
const char* const WORK_DIR = LARKPOST_BENCH_DIR;

const std::string BODY_DIR = "out/b";  // relative to HOME_DIR, as the records name it

// LIMIT_B_RUN is the limit again, on a sink run otherwise (--b-sink-cpus,
// --b-checking-sink), so that its ratio to the limit shows what that
// changes. LIMIT_PUSH_RUN is the limit of the daemon's pipelined dialogue,
// the next envelope behind each end-of-data mark (floor --limit-push); it
// runs only where the sink offers PIPELINING (see runsOn). LIMIT_READ_RUN
// is the limit with every body file read in the timed part (floor
// --limit-read): what reading the bodies costs any client.
enum Kind { DAEMON_RUN, FLOOR_RUN, SMTPLIB_RUN, LIMIT_RUN, LIMIT_B_RUN, LIMIT_PUSH_RUN, LIMIT_READ_RUN };
const char* const KIND_NAME[] = {"larkpost", "floor", "smtplib", "limit", "limit B", "limit push", "limit read"};
const char* const LOG_NAME[] = {"larkpost", "floor", "smtplib", "limit", "limit-b", "limit-push", "limit-read"};

bool isLimit(int kind)
{
    return kind == LIMIT_RUN || kind == LIMIT_B_RUN || kind == LIMIT_PUSH_RUN || kind == LIMIT_READ_RUN;
}

const char* limitOption(int kind)
{
    return kind == LIMIT_PUSH_RUN ? "--limit-push" : kind == LIMIT_READ_RUN ? "--limit-read" : "--limit";
}

// The sink's processors for every run but LIMIT_B_RUN, and for those; and
// whether those check every message.
std::vector<int> SinkCpus, SinkCpusB;
bool CheckingB = false;

struct SetDef {
    std::string name;
    long count;
    std::size_t bytes;  // of each body
    int lines;          // > 0: the body in this many lines
    int width;          // otherwise: lines of this many characters
    int reps;
    bool written = true;     // bodies written back to the disk before the run
    int secondaryEvery = 0;  // > 0: every this many-th recipient goes to the secondary relay
    int refuseEvery = 0;     // > 0: the sink refuses every this many-th recipient
    bool multiline = false;  // the sink answers some steps in two lines
    bool lockStep = false;   // the sink does not offer PIPELINING (offered only in standard framing)
    bool oddRecords = false; // some time stamps 0 or ahead of now, some body names a message id could not hold
};

// Whether the contender runs on the set: the push limit only where the
// sink offers PIPELINING; without it the push limit is the limit.
bool runsOn(Kind k, const SetDef& s)
{
    return k != LIMIT_PUSH_RUN || (STANDARD_SMTP && !s.lockStep);
}

const std::size_t KiB = 1024, MiB = 1024 * 1024;

std::vector<SetDef> fullSets(int reps, int hugeReps)
{
    return {{"S-fresh", 2000, KiB, 20, 0, reps, false},
            {"S", 2000, KiB, 20, 0, reps},
            {"L-fresh", 20, 4 * MiB, 0, 72, reps, false},
            {"L", 20, 4 * MiB, 0, 72, reps},
            {"routes", 2000, KiB, 20, 0, reps, true, 2},
            {"refusals", 2000, KiB, 20, 0, reps, true, 0, 10, true},
            {"scale-100", 100, KiB, 20, 0, reps},
            {"scale-1000", 1000, KiB, 20, 0, reps},
            {"scale-10000", 10000, KiB, 20, 0, reps},
            {"scale-100000", 100000, KiB, 20, 0, hugeReps},
            {"body-100MiB", 1, 100 * MiB, 0, 72, hugeReps}};
}

struct Sample {
    double wall = 0, cpu = 0;
    long rssKiB = 0;
    std::uint64_t wireHash = 0, wireBytes = 0, contentBytes = 0;
    std::uint64_t lockStepHash = 0, lockStepBytes = 0;  // without the voided "data" commands
    long voidedData = 0;
    double sinkCpu = 0;  // the sink's connection threads, seconds
    bool counted = false;  // on the counting sink: its hashes are of lengths only
};

struct Queue {
    std::vector<Expected> expected;
    std::unordered_map<std::string, std::size_t> byRcpt;
    std::uint64_t contentBytes = 0;
    std::vector<std::string> refused;  // "PATH: refused by ADDRESS: 550 ", in queue order
};

[[noreturn]] void die(const std::string& why)
{
    fprintf(stderr, "bench: %s\n", why.c_str());
    exit(2);
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// ---- Queued sets ---------------------------------------------------------

// Bodies are lines of printable text, different for every message, with
// lines that need dot-stuffing: some start with a period, some are a single
// period (which must never end the data early).
const std::string ALPHABET = [] {
    std::string a;
    for (int i = 0; i < 256; i++)
        a += static_cast<char>('!' + 1 + (i * 37) % 93);  // no leading-period trouble of its own
    return a;
}();

void putLine(std::string& out, long msg, long line, std::size_t len, bool periodOnly)
{
    // len counts the line feed
    if (periodOnly) {
        out += ".\n";
        return;
    }
    std::size_t text = len - 1;
    std::size_t start = out.size();
    std::size_t off = static_cast<std::size_t>(msg * 7 + line * 13) % 128;
    while (out.size() - start < text) {
        std::size_t n = std::min(text - (out.size() - start), ALPHABET.size() - off);
        out.append(ALPHABET, off, n);
        off = 0;
    }
    if (line == 1 && text > 12) {
        char id[32];
        snprintf(id, sizeof id, "id %08ld ", msg);
        memcpy(&out[start], id, 12);
    }
    if (text > 0 && (line % 17 == 3 || line % 50 == 0))
        out[start] = '.';
    if (text > 1 && line % 41 == 5)
        out[start + 1] = '.';
    out += '\n';
}

void makeBody(const SetDef& s, long msg, std::string& out)
{
    out.clear();
    if (s.lines > 0) {
        std::vector<std::size_t> len(static_cast<std::size_t>(s.lines));
        for (std::size_t i = 0; i < len.size(); i++)
            len[i] = s.bytes * (i + 1) / len.size() - s.bytes * i / len.size();
        bool period = len.size() > 8 && len[7] > 2;  // line 7 is a lone period
        if (period) {
            len[8] += len[7] - 2;
            len[7] = 2;
        }
        for (std::size_t i = 0; i < len.size(); i++)
            putLine(out, msg, static_cast<long>(i), len[i], period && i == 7);
    } else {
        long line = 0;
        while (out.size() < s.bytes) {
            std::size_t left = s.bytes - out.size();
            bool period = line % 997 == 7 && left > 2;
            putLine(out, msg, line, std::min<std::size_t>(left, static_cast<std::size_t>(s.width) + 1), period);
            line++;
        }
    }
}

void writeFile(const std::string& path, const char* data, std::size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path + ": " + strerror(errno));
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w <= 0)
            die(path + ": " + strerror(errno));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    close(fd);
}

long countBodies()
{
    DIR* d = opendir(BODY_DIR.c_str());
    if (d == nullptr)
        die(BODY_DIR + ": " + strerror(errno));
    long n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n;
}

void clearQueue()
{
    unlink(QUEUE_INDEX);
    unlink(QUEUE_BATCH);
    DIR* d = opendir(BODY_DIR.c_str());
    if (d == nullptr)
        die(BODY_DIR + ": " + strerror(errno));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            unlink((BODY_DIR + "/" + e->d_name).c_str());
    }
    closedir(d);
}

void setField(char* field, std::size_t width, const std::string& text)
{
    memset(field, 0, width);
    memcpy(field, text.data(), std::min(width - 1, text.size()));
}

std::uint32_t hostOrder(const char* address)
{
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    return ntohl(a.s_addr);
}

// The relay the daemon's routes choose for a recipient.
const char* relayOf(const std::string& rcpt)
{
    static const char* const routes[] = PRIMARY_ROUTES;
    for (const char* route : routes) {
        if (rcpt.find(route) != std::string::npos)
            return PRIMARY_RELAY;
    }
    return SECONDARY_RELAY;
}

// What the i-th message of a set is called: its body file, its recipient,
// the account that sent it and its subject.
struct Names {
    char path[40], rcpt[64], sender[16], subject[80];
};

Names namesOf(const SetDef& s, long i)
{
    Names n;
    bool odd = s.oddRecords && i % 7 == 6;  // a period doubled and last, a space, an at sign
    snprintf(n.path, sizeof n.path, odd ? "%s/%07ld..a b@c." : "%s/%07ld", BODY_DIR.c_str(), i);
    bool secondary = s.secondaryEvery > 0 && i % s.secondaryEvery == s.secondaryEvery - 1;
    snprintf(n.rcpt, sizeof n.rcpt, "r%07ld@%s", i, secondary ? "elsewhere.example" : MAIL_DOMAIN);
    snprintf(n.sender, sizeof n.sender, "u%07ld", i % 100000);
    snprintf(n.subject, sizeof n.subject, "bench %s message %ld", s.name.c_str(), i);
    return n;
}

// The envelope sender of a message from that account.
std::string envelopeFrom(const char* sender)
{
    return std::string(sender) + ".bbs@" + MAIL_DOMAIN;
}

// The header block the daemon writes before a body, but for the standard
// framing's Date: and Message-ID: lines.
std::string plainHeader(const Names& n)
{
    return "From: " + envelopeFrom(n.sender) + "\nTo: " + n.rcpt + "\nSubject: " + n.subject + "\n";
}

// Writes the set's body files and its queue index; fills in what the sink
// must receive for each recipient. A set written back has its files on the
// disk before the run (syncfs of the home's file system), as a BBS's bodies
// are minutes after it wrote them: deleting such a file costs several times
// what deleting one still dirty in the page cache costs.
void queueSet(const SetDef& s, Queue& q)
{
    clearQueue();
    q = Queue();
    q.expected.reserve(static_cast<std::size_t>(s.count));
    std::vector<MailQueue> records(static_cast<std::size_t>(s.count));
    std::string body;
    const time_t now = time(nullptr);
    for (long i = 0; i < s.count; i++) {
        const Names n = namesOf(s, i);
        const char *path = n.path, *rcpt = n.rcpt, *sender = n.sender, *subject = n.subject;
        makeBody(s, i, body);
        writeFile(path, body.data(), body.size());

        MailQueue& mq = records[static_cast<std::size_t>(i)];
        memset(&mq, 0, sizeof mq);
        setField(mq.filepath, sizeof mq.filepath, path);
        setField(mq.subject, sizeof mq.subject, subject);
        setField(mq.sender, sizeof mq.sender, sender);
        setField(mq.username, sizeof mq.username, std::string("User ") + sender);
        setField(mq.rcpt, sizeof mq.rcpt, rcpt);
        mq.mailtime = 1700000000;
        if (s.oddRecords && i % 7 == 3)
            mq.mailtime = 0;
        if (s.oddRecords && i % 7 == 5)
            mq.mailtime = static_cast<std::int32_t>(now + 86400);
        mq.method = MQ_TEXT;
        // Such a record's Date: line comes from its body's time, and every
        // contender's run queues the set afresh: a time of its own in each
        // would give the contenders different bytes whenever a second
        // turned between two queueings.
        if (needsBodyTime(mq.mailtime, now)) {
            const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
            if (utimensat(AT_FDCWD, path, fixed, 0) < 0)
                die(std::string(path) + ": " + strerror(errno));
        }

        Expected e;
        e.from = envelopeFrom(sender);
        std::string header = plainHeader(n);
        if (STANDARD_SMTP) {
            struct stat st {};
            if (needsBodyTime(mq.mailtime, now) && stat(path, &st) < 0)
                die(std::string(path) + ": " + strerror(errno));
            char lines[256];
            header.append(lines, putDateAndId(lines, sizeof lines, queuedTime(mq.mailtime, st.st_mtime, now),
                                              path, "\n"));
        }
        header += "\n";
        StreamHash h;
        h.update(header.data(), header.size());
        h.update(body.data(), body.size());
        e.hash = h.digest();
        e.bytes = h.len;
        e.relay = hostOrder(relayOf(rcpt));
        e.refuse = s.refuseEvery > 0 && i % s.refuseEvery == s.refuseEvery - 1;
        if (e.refuse)
            q.refused.push_back(std::string(path) + ": refused by " + relayOf(rcpt) + ": 550 ");
        else
            q.contentBytes += e.bytes;
        q.byRcpt[rcpt] = q.expected.size();
        q.expected.push_back(e);
    }
    writeFile(QUEUE_INDEX, reinterpret_cast<const char*>(records.data()),
              records.size() * sizeof(MailQueue));
    if (s.written) {
        int d = open(".", O_RDONLY | O_DIRECTORY);
        if (d < 0 || syncfs(d) < 0)
            die(std::string("syncfs: ") + strerror(errno));
        close(d);
    }
}

// Words put before every contender's command line (--wrap), for profiling
// runs such as --wrap "strace -c -f -o /tmp/trace": figures are then the
// wrapper's, and the daemon's title is not checked.
std::vector<std::string> Wrapper;

// Where the daemon's memory map goes (--smaps DIR): /proc/PID/smaps, read
// when its run is over and before it is stopped, a file a run, named by
// the set and the daemon's process id.
std::string SmapsDir;

// ---- Traced children -----------------------------------------------------

struct Proc {
    pid_t pid = -1;
    Clock::time_point start{}, exitEvent{};
    bool done = false;
    int status = 0;
    long hwmKiB = -1;
    struct rusage ru {};
};

long readHwm(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string readCmdline(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.substr(0, s.find('\0'));
}

void spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
           Proc& p)
{
    p = Proc();
    pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int i = open("/dev/null", O_RDONLY);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (Wrapper.empty())  // a wrapper such as strace traces on its own
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    p.pid = pid;
    if (!Wrapper.empty()) {
        p.start = Clock::now();
        return;
    }
    int st;
    if (waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st))
        die("could not start " + args[0]);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    p.start = Clock::now();
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
}

// One look at the child: passes on its signals, takes its VmHWM at the exit
// stop. Returns true once it has ended.
bool reap(Proc& p, bool block)
{
    for (int step = 0; step < 64 && !p.done; step++) {
        int st;
        pid_t r = wait4(p.pid, &st, __WALL | (block ? 0 : WNOHANG), &p.ru);
        if (r == 0)
            return false;
        if (r < 0)
            die(std::string("wait4: ") + strerror(errno));
        if (WIFSTOPPED(st)) {
            if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                p.exitEvent = Clock::now();
                p.hwmKiB = readHwm(p.pid);
                ptrace(PTRACE_CONT, p.pid, nullptr, nullptr);
                block = true;
            } else {
                int sig = WSTOPSIG(st) == SIGTRAP ? 0 : WSTOPSIG(st);
                ptrace(PTRACE_CONT, p.pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
            }
            continue;
        }
        p.done = true;
        p.status = st;
    }
    return p.done;
}

// Waits for the child to end, at most `limit`; then kills it.
void finish(Proc& p, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!reap(p, false)) {
        if (Clock::now() > deadline) {
            kill(p.pid, SIGKILL);
            reap(p, true);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double cpuSeconds(const struct rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string fileText(const std::string& path, std::size_t most = 400)
{
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.size() > most ? s.substr(0, most) + "..." : s;
}

// ---- One delivery run ------------------------------------------------------

void saveSmaps(pid_t pid, const std::string& set)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(SmapsDir + "/larkpost-" + set + "-" + std::to_string(pid) + ".smaps");
    out << in.rdbuf();
}

// One delivery run of one contender on a freshly queued set, on a sink that
// checks every message or only counts them. A run that is wrong in any way
// ends the benchmark, unless `failure` is given: then it receives the reason.
Sample runOne(Sink& sink, Kind kind, const SetDef& s, Queue& q, bool counting,
              std::string* failure = nullptr)
{
    queueSet(s, q);
    sink.pin(kind == LIMIT_B_RUN ? SinkCpusB : SinkCpus);
    counting = counting && !(kind == LIMIT_B_RUN && CheckingB);
    sink.beginRun(&q.byRcpt, &q.expected, s.multiline, STANDARD_SMTP && !s.lockStep, counting);
    std::string log = std::string(WORK_DIR) + "/logs/" + LOG_NAME[kind] + "-" + s.name;
    std::vector<std::string> args;
    const int connections = 2;
    if (kind == DAEMON_RUN) {
        args = {DAEMON};
    } else if (kind == FLOOR_RUN) {
        args = {FLOOR};
    } else if (isLimit(kind)) {
        args = {FLOOR, limitOption(kind)};
    } else {
        std::string routes;
        for (const char* r : std::initializer_list<const char*>PRIMARY_ROUTES)
            routes += std::string(r) + ";";
        std::string key;
        for (unsigned char b : std::initializer_list<unsigned char>MESSAGE_ID_KEY) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", b);
            key += hex;
        }
        args = {PYTHON, SMTPLIB_CLIENT, HOME_DIR, PRIMARY_RELAY, SECONDARY_RELAY,
                std::to_string(SMTP_PORT), MAIL_DOMAIN, routes, STANDARD_SMTP ? "standard" : "dialect", key};
    }
    args.insert(args.begin(), Wrapper.begin(), Wrapper.end());
    Proc p;
    spawn(args, isLimit(kind) ? log + ".out" : "/dev/null", log + ".err", p);

    auto limit = std::chrono::seconds(60 + s.count / 200 +
                                      static_cast<long>(q.contentBytes >> 20) / 5);
    auto deadline = p.start + limit;
    std::string why;
    while (!sink.closedAll(connections, std::chrono::milliseconds(2))) {
        if (reap(p, false)) {
            if (!sink.closedAll(connections, std::chrono::milliseconds(1000)))
                why = std::string(KIND_NAME[kind]) + " ended before its run did";
            break;
        }
        if (Clock::now() > deadline) {
            why = "no end of the run within " + std::to_string(limit.count()) + " s";
            break;
        }
    }
    RunStats st = sink.stats();
    if (kind == DAEMON_RUN && why.empty()) {
        // The run is over when the title says so; then the daemon sleeps.
        // Under a wrapper the daemon is the wrapper's child.
        pid_t daemon = p.pid;
        if (!Wrapper.empty()) {
            std::ifstream c("/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(p.pid) + "/children");
            c >> daemon;
        }
        std::string title;
        for (int i = 0; i < 5000 && (title = readCmdline(daemon)) != "larkpost: sleeping"; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (title != "larkpost: sleeping")
            why = "title is \"" + title + "\", not \"larkpost: sleeping\"";
        if (!SmapsDir.empty())
            saveSmaps(daemon, s.name);
        kill(daemon, SIGTERM);
    }
    finish(p, std::chrono::seconds(30));

    Sample out;
    out.wall = seconds(st.lastClose - p.start);
    out.cpu = cpuSeconds(p.ru);
    out.rssKiB = p.hwmKiB;
    out.wireHash = st.wireHash;
    out.wireBytes = st.wireBytes;
    out.lockStepHash = st.lockStepHash;
    out.lockStepBytes = st.lockStepBytes;
    out.voidedData = st.voidedData;
    out.contentBytes = q.contentBytes;  // what arrived, when every message did
    out.sinkCpu = st.cpu;
    out.counted = counting;

    if (isLimit(kind)) {
        // Timed from the end of its prelude, as it says at its exit.
        long long readyNs = -1, preludeUs = -1;
        std::ifstream f(log + ".out");
        std::string word;
        f >> word >> readyNs >> preludeUs;
        if (word != "ready" || readyNs < 0 || preludeUs < 0) {
            why = "no ready line: " + fileText(log + ".out");
        } else {
            Clock::time_point ready{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(readyNs))};
            out.wall = seconds(st.lastClose - ready);
            out.cpu -= static_cast<double>(preludeUs) / 1e6;
        }
    }

    long delivered = s.count - static_cast<long>(q.refused.size());
    if (why.empty() && !st.firstProblem.empty())
        why = st.firstProblem;
    if (why.empty() && (st.matched != delivered || st.messages != delivered))
        why = std::to_string(st.matched) + " of " + std::to_string(delivered) +
              " messages arrived intact (" + std::to_string(st.messages) + " received)";
    if (why.empty() && st.refused != static_cast<long>(q.refused.size()))
        why = std::to_string(st.refused) + " recipients refused, " + std::to_string(q.refused.size()) +
              " expected";
    if (!isLimit(kind)) {  // the limit does no file work
        if (why.empty() && access(QUEUE_BATCH, F_OK) == 0)
            why = "the batch is still there";
        if (why.empty() && access(QUEUE_INDEX, F_OK) == 0)
            why = "the queue index is still there";
        long left = why.empty() ? countBodies() : 0;
        if (left > 0)
            why = std::to_string(left) + " body files were not deleted";
    }
    // Standard error holds a report for every refusal, in queue order, and
    // nothing else; the limit reports nothing.
    std::string err = fileText(log + ".err", std::string::npos);
    std::string stray;
    {
        std::istringstream lines(err);
        std::string line;
        std::size_t n = 0;
        const std::size_t want = isLimit(kind) ? 0 : q.refused.size();
        while (std::getline(lines, line) && stray.empty()) {
            if (n >= want || line.compare(0, q.refused[n].size(), q.refused[n]) != 0)
                stray = line;
            n++;
        }
        if (stray.empty() && n != want)
            stray = std::to_string(n) + " refusals reported, " + std::to_string(want) + " expected";
    }
    if (why.empty() && !stray.empty())
        why = "standard error: " + stray.substr(0, 400);
    bool exitOk = kind == DAEMON_RUN && !Wrapper.empty() ? true : kind == DAEMON_RUN ? WIFSIGNALED(p.status) && WTERMSIG(p.status) == SIGTERM
                                     : WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0;
    if (why.empty() && !exitOk)
        why = "unexpected exit status " + std::to_string(p.status);
    if (!why.empty())
        why = std::string(KIND_NAME[kind]) + " on set " + s.name + ": " + why + " (log " + log + ".err)";
    if (failure != nullptr)
        *failure = why;
    else if (!why.empty())
        die(why);
    return out;
}

// How a contender's bytes on the wire compare with the floor's. Where the
// relay offers PIPELINING and one of them takes it and the other does not,
// they may differ by the "data" that a pipelined group sends after its
// recipient was refused, and by nothing else.
enum Wire { WIRE_SAME, WIRE_SAME_BUT_VOIDED, WIRE_DIFFERENT };

Wire compareWire(const Sample& x, const Sample& floor)
{
    bool hashed = !x.counted && !floor.counted;  // else the byte counts alone
    if ((x.wireHash == floor.wireHash || !hashed) && x.wireBytes == floor.wireBytes)
        return WIRE_SAME;
    if (x.voidedData != floor.voidedData && (x.lockStepHash == floor.lockStepHash || !hashed) &&
        x.lockStepBytes == floor.lockStepBytes)
        return WIRE_SAME_BUT_VOIDED;
    return WIRE_DIFFERENT;
}

std::string voidedNote(const Sample& x, const Sample& floor)
{
    return "but for the " + std::to_string(std::max(x.voidedData, floor.voidedData)) +
           " \"data\" commands that " + (x.voidedData > floor.voidedData ? "it" : "the floor") +
           " pipelined after a refused recipient";
}

// ---- Figures and the table ---------------------------------------------------

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    double m = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {m, v.front(), v.back()};
}

// x with this many decimals
std::string fmt(int decimals, double x)
{
    char b[64];
    snprintf(b, sizeof b, "%.*f", decimals, x);
    return b;
}

std::string showTime(Spread s)
{
    // milliseconds with sensible precision
    auto one = [](double x) { return x < 0.1 ? fmt(2, x * 1e3) : x < 10 ? fmt(1, x * 1e3) : fmt(0, x * 1e3); };
    return one(s.median) + " (" + one(s.min) + "–" + one(s.max) + ")";
}

std::string showRatio(Spread s)
{
    return fmt(2, s.median) + " (" + fmt(2, s.min) + "–" + fmt(2, s.max) + ")";
}

std::string showRate(double x)
{
    return x >= 100 ? fmt(0, x) : fmt(1, x);
}

struct Options {
    bool quick = false;
    bool selfCheck = false;
    bool checkingSink = false;  // timed runs check every message, as the self-check does
    std::vector<int> sinkCpus;   // the processors the sink's threads run on; empty: any
    std::vector<int> sinkCpusB;  // those of a second limit in every round, "limit B"
    bool checkingB = false;      // limit B on the checking sink
    int reps = 5;
    int hugeReps = 3;
    bool smtplib = true;
    std::vector<std::string> only;
};

void usage()
{
    fputs("usage: larkpost_bench [--quick | --self-check] [--reps N] [--huge-reps N] [--no-smtplib] [--only SET,...]\n"
          "                     [--wrap CMD] [--smaps DIR] [--checking-sink] [--sink-cpus N,...]\n"
          "                     [--b-sink-cpus N,...] [--b-checking-sink]\n"
          "  sets: S-fresh S L-fresh L routes refusals scale-100 scale-1000 scale-10000 scale-100000\n"
          "        body-100MiB list, and S-lockstep in standard framing\n",
          stderr);
    exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--self-check") {
            o.selfCheck = true;
        } else if (a == "--reps") {
            o.reps = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--huge-reps") {
            o.hugeReps = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--wrap") {
            std::stringstream ss(value());
            std::string w;
            while (ss >> w)
                Wrapper.push_back(w);
        } else if (a == "--smaps") {
            SmapsDir = value();
        } else if (a == "--checking-sink") {
            o.checkingSink = true;
        } else if (a == "--b-checking-sink") {
            o.checkingB = true;
        } else if (a == "--sink-cpus" || a == "--b-sink-cpus") {
            std::stringstream ss(value());
            std::string n;
            while (std::getline(ss, n, ','))
                (a == "--sink-cpus" ? o.sinkCpus : o.sinkCpusB).push_back(std::atoi(n.c_str()));
        } else if (a == "--no-smtplib") {
            o.smtplib = false;
        } else if (a == "--only") {
            std::stringstream ss(value());
            std::string n;
            while (std::getline(ss, n, ','))
                o.only.push_back(n);
        } else {
            usage();
        }
    }
    if (PYTHON[0] == '\0')
        o.smtplib = false;
    return o;
}

struct Tally {
    int passed = 0, failed = 0;
    void count(bool ok) { (ok ? passed : failed)++; }
};

const char* sinkNote(bool counting)
{
    return counting ? " (counting sink)" : "";
}

const char* delivered(bool counting)
{
    return counting ? " delivered every message once, from its sender, at its relay"
                    : " delivered every message intact";
}

// Each fault in its own run of the floor: every one must fail it.
void faultRuns(Sink& sink, const SetDef& s, const std::vector<const char*>& faults, bool counting,
               Queue& q, Tally& t)
{
    for (const char* fault : faults) {
        setenv("LARKPOST_BENCH_FAULT", fault, 1);
        std::string why;
        runOne(sink, FLOOR_RUN, s, q, counting, &why);
        bool caught = !why.empty();
        printf("%s: floor with fault %s on %s%s: %s\n", caught ? "ok" : "FAIL", fault, s.name.c_str(),
               sinkNote(counting), caught ? why.c_str() : "passed unnoticed");
        t.count(caught);
    }
    unsetenv("LARKPOST_BENCH_FAULT");
}

// The honest contenders, and the floor writing a byte at a time: every run
// must pass, the daemon and the limits with the floor's bytes on the wire
// (counted: as many of them).
void honestRuns(Sink& sink, const SetDef& s, bool counting, bool smtplib, Queue& q, Tally& t)
{
    std::vector<Kind> honest = {FLOOR_RUN, DAEMON_RUN, LIMIT_RUN, LIMIT_READ_RUN};
    if (runsOn(LIMIT_PUSH_RUN, s))
        honest.push_back(LIMIT_PUSH_RUN);
    if (smtplib)
        honest.push_back(SMTPLIB_RUN);
    Sample floor;
    for (Kind k : honest) {
        std::string why;
        Sample x = runOne(sink, k, s, q, counting, &why);
        printf("%s: %s on %s%s%s%s\n", why.empty() ? "ok" : "FAIL", KIND_NAME[k], s.name.c_str(),
               sinkNote(counting), why.empty() ? delivered(counting) : ": ", why.c_str());
        t.count(why.empty());
        if (k == FLOOR_RUN)
            floor = x;
        if (k == DAEMON_RUN || isLimit(k)) {
            // The limits pipeline where the floor does; the daemon may not yet.
            Wire w = compareWire(x, floor);
            bool same = w == WIRE_SAME || (w == WIRE_SAME_BUT_VOIDED && k == DAEMON_RUN);
            printf("%s: %s on %s%s: %s bytes on the wire as the floor%s\n", same ? "ok" : "FAIL",
                   KIND_NAME[k], s.name.c_str(), sinkNote(counting),
                   same ? (counting ? "as many" : "the same") : (counting ? "not as many" : "not the same"),
                   w == WIRE_SAME_BUT_VOIDED ? (" " + voidedNote(x, floor)).c_str() : "");
            t.count(same);
        }
    }
    // A byte a write: small sets only, and none where a pipelined group's
    // refused recipient voids its "data", which the sink tells by the read
    // that brought both.
    if (s.bytes * static_cast<std::size_t>(s.count) > 100000 || (STANDARD_SMTP && !s.lockStep && s.refuseEvery > 0))
        return;
    setenv("LARKPOST_BENCH_FAULT", "dribble", 1);
    std::string why;
    runOne(sink, FLOOR_RUN, s, q, counting, &why);
    unsetenv("LARKPOST_BENCH_FAULT");
    printf("%s: floor writing a byte at a time on %s%s%s%s\n", why.empty() ? "ok" : "FAIL", s.name.c_str(),
           sinkNote(counting), why.empty() ? delivered(counting) : ": ", why.c_str());
    t.count(why.empty());
}

// The benchmark's own check: a floor made wrong on purpose in one way at a
// time must fail its run, and the honest contenders must pass, the daemon
// and the limit with the floor's bytes on the wire; first on the sink that
// checks every message, then on the counting sink of the timed runs, which
// must catch every fault that shows without the messages' bytes. The mixed
// set routes half its mail to the secondary relay, has every fifth refused
// and replies in several lines. In standard framing the sink offers
// PIPELINING, which the floor takes and the daemon may ignore, and a
// lock-step copy of the mixed set does not; the mixed sets' records then
// hold time stamps the Date: line must not take and body names whose
// bytes the Message-ID:'s hash takes as they stand. The mixed set alternates its relays, so nothing
// there goes behind an end-of-data mark: the refusals set, all on the
// primary, has the daemon and the push limit meet refusals among the
// replies to an envelope sent behind the mark.
int selfCheck(Sink& sink, bool smtplib)
{
    struct CheckSet {
        SetDef set;
        std::vector<const char*> faults, countedFaults;
    };
    const std::vector<const char*> faults = {"no-stuffing", "last-byte-lost", "body-kept", "sent-twice",
                                             "wrong-sender", "byte-changed"};
    const std::vector<const char*> counted = {"no-stuffing", "sent-twice", "wrong-sender"};
    std::vector<const char*> mixedFaults = faults, mixedCounted = counted;
    for (const char* f : {"no-rset", "refused-kept", "unreported", "one-relay"})
        mixedFaults.push_back(f);
    for (const char* f : {"no-rset", "one-relay"})
        mixedCounted.push_back(f);
    std::vector<const char*> smallFaults = faults, smallCounted = counted;
    if (STANDARD_SMTP) {
        smallFaults.push_back("data-before-354");
        smallCounted.push_back("data-before-354");
    }
    std::vector<CheckSet> sets = {
        {{"check-S", 30, 1024, 20, 0, 1, false}, smallFaults, smallCounted},
        {{"check-L", 2, 300000, 0, 72, 1, false}, faults, counted},
        {{"check-mixed", 40, 1024, 20, 0, 1, true, 2, 5, true, false, STANDARD_SMTP != 0}, mixedFaults,
         mixedCounted}};
    if (STANDARD_SMTP)
        sets.push_back({{"check-mixed-lockstep", 40, 1024, 20, 0, 1, true, 2, 5, true, true, true},
                        {"pipelined-unoffered", "no-rset"},
                        {"pipelined-unoffered", "no-rset"}});
    if (STANDARD_SMTP)
        sets.push_back({{"check-refusals", 40, 1024, 20, 0, 1, true, 0, 5, true}, {}, {}});
    Tally t;
    Queue q;
    for (bool counting : {false, true}) {
        for (const CheckSet& c : sets) {
            faultRuns(sink, c.set, counting ? c.countedFaults : c.faults, counting, q, t);
            honestRuns(sink, c.set, counting, smtplib, q, t);
        }
    }
    clearQueue();
    printf("%d passed, %d failed\n", t.passed, t.failed);
    return t.failed == 0 ? 0 : 1;
}

bool wanted(const Options& o, const std::string& name)
{
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

// `larkpost -q` over an index of n records, output to /dev/null.
Sample listRun(long n)
{
    clearQueue();
    {
        std::vector<MailQueue> block(10000);
        int fd = open(QUEUE_INDEX, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            die(std::string(QUEUE_INDEX) + ": " + strerror(errno));
        for (long i = 0; i < n;) {
            std::size_t k = 0;
            for (; k < block.size() && i < n; k++, i++) {
                MailQueue& mq = block[k];
                memset(&mq, 0, sizeof mq);
                char t[64];
                snprintf(t, sizeof t, "%s/%07ld", BODY_DIR.c_str(), i);
                setField(mq.filepath, sizeof mq.filepath, t);
                snprintf(t, sizeof t, "bench listing %ld", i);
                setField(mq.subject, sizeof mq.subject, t);
                snprintf(t, sizeof t, "User u%07ld", i);
                setField(mq.username, sizeof mq.username, t);
                snprintf(t, sizeof t, "r%07ld@%s", i, MAIL_DOMAIN);
                setField(mq.rcpt, sizeof mq.rcpt, t);
            }
            ssize_t want = static_cast<ssize_t>(k * sizeof(MailQueue));
            if (write(fd, block.data(), static_cast<std::size_t>(want)) != want)
                die(std::string(QUEUE_INDEX) + ": short write");
        }
        close(fd);
    }
    std::string log = std::string(WORK_DIR) + "/logs/list";
    Proc p;
    spawn({DAEMON, "-q"}, "/dev/null", log + ".err", p);
    finish(p, std::chrono::seconds(120));
    if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0 || !fileText(log + ".err").empty())
        die("larkpost -q failed: " + fileText(log + ".err"));
    Sample s;
    s.wall = seconds(p.exitEvent - p.start);
    s.cpu = cpuSeconds(p.ru);
    s.rssKiB = p.hwmKiB;
    unlink(QUEUE_INDEX);
    return s;
}

// ---- Beside other mail software ---------------------------------------------
//
// bench/peers.sh times other mail programs delivering the same messages to
// the same counting sink. The driver writes the messages for them
// (--peer-messages) and times one delivery (--peer-time): the daemon's, on
// the set queued afresh, or a command's that flushes a program's own queue.

// The full run's set of that name, or none.
const SetDef* setNamed(const std::string& name)
{
    static const std::vector<SetDef> sets = fullSets(1, 1);
    for (const SetDef& s : sets) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

// Each message of the set as a file for another program to submit,
// DIR/NNNNNNN (the daemon's three header lines, a blank line, the body),
// and DIR/envelopes with a line "FILE SENDER RECIPIENT" a message.
void writePeerMessages(const SetDef& s, const std::string& dir)
{
    std::ofstream envelopes(dir + "/envelopes");
    std::string body;
    for (long i = 0; i < s.count; i++) {
        const Names n = namesOf(s, i);
        char file[32];
        snprintf(file, sizeof file, "/%07ld", i);
        makeBody(s, i, body);
        std::string text = plainHeader(n) + "\n" + body;
        writeFile(dir + file, text.data(), text.size());
        envelopes << dir << file << ' ' << envelopeFrom(n.sender) << ' ' << n.rcpt << '\n';
    }
    if (!envelopes.flush())
        die(dir + "/envelopes: cannot write");
}

// What the sink must count when another program delivers the set: each
// recipient once, from its sender, at either address. Lengths are the
// queued messages', without the header lines the program adds.
void expectPeerSet(const SetDef& s, Queue& q)
{
    q = Queue();
    std::string body;
    for (long i = 0; i < s.count; i++) {
        const Names n = namesOf(s, i);
        makeBody(s, i, body);
        Expected e;
        e.from = envelopeFrom(n.sender);
        e.bytes = plainHeader(n).size() + 1 + body.size();
        e.hash = 0;
        q.contentBytes += e.bytes;
        q.byRcpt[n.rcpt] = q.expected.size();
        q.expected.push_back(e);
    }
}

struct PeerRun {
    std::string set;
    int port = SMTP_PORT;
    pid_t tree = -1;                     // a process tree started before, whose CPU counts too
    std::vector<std::string> emptyDirs;  // the delivery is over when no file is left under them
    bool stop = false;                   // the command runs until it is sent SIGTERM
    int timeout = 900;                   // seconds
    std::vector<std::string> command;    // empty: the daemon
};

// CPU seconds of a process tree so far: of each live member its own time
// and that of the children it has reaped, so a member that ended counts in
// its parent's.
double treeSeconds(pid_t pid, int depth = 0)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 17 && fields >> f; i++) {
        if (i >= 14)  // utime, stime, cutime, cstime
            ticks += std::strtod(f.c_str(), nullptr);
    }
    double total = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (depth < 8 && children >> child)
        total += treeSeconds(child, depth + 1);
    return total;
}

// Regular files under dir, a few levels down.
long filesUnder(const std::string& dir, int depth = 0)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    long n = 0;
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || strcmp(e->d_name, "..") == 0))
            continue;
        if (lstat(path.c_str(), &st) < 0)
            continue;
        if (S_ISREG(st.st_mode))
            n++;
        else if (S_ISDIR(st.st_mode) && depth < 4)
            n += filesUnder(path, depth + 1);
    }
    closedir(d);
    return n;
}

pid_t launch(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);  // the route lines; problems go to standard error
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Reaps every descendant that has ended (each one left without its parent
// comes to the driver, a subreaper); notes the command's status.
void reapEnded(pid_t command, int* status, bool* ended)
{
    for (int i = 0; i < 10000; i++) {
        int st;
        pid_t r = waitpid(-1, &st, WNOHANG);
        if (r <= 0)
            return;
        if (r == command) {
            *status = st;
            *ended = true;
        }
    }
}

// Kills the driver's children; those of theirs still running come to it
// when their parents end.
void killChildren()
{
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        std::size_t close = text.rfind(')');  // then " STATE PPID"
        if (pid > 0 && close != std::string::npos && text.size() > close + 4 &&
            std::atol(text.c_str() + close + 4) == getpid())
            kill(pid, SIGKILL);
    }
    closedir(d);
}

// Reaps every descendant, killing those still running after `limit`.
// False if some had to be killed.
bool reapAll(std::chrono::seconds limit, pid_t command, int* status, bool* ended)
{
    auto deadline = Clock::now() + limit;
    bool clean = true;
    for (int i = 0; i < 100000; i++) {
        reapEnded(command, status, ended);
        if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
            return clean;
        if (Clock::now() > deadline) {
            clean = false;
            killChildren();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Waits at most `limit` for the daemon's title to say its run is over, or
// for no file to be left under the directories; false if it never came.
bool settled(const PeerRun& r, pid_t command, std::chrono::seconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        bool done = r.command.empty() ? readCmdline(command) == "larkpost: sleeping" : true;
        for (const std::string& d : r.emptyDirs)
            done = done && filesUnder(d) == 0;
        if (done)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// What was wrong with a peer run that counted every message, if anything.
std::string peerVerdict(const PeerRun& r, const RunStats& st, const Queue& q, int status)
{
    if (!st.firstProblem.empty())
        return st.firstProblem;
    if (st.wireBytes < q.contentBytes)  // a message cut short, at a lone period say
        return std::to_string(st.wireBytes) + " bytes received, less than the " + std::to_string(q.contentBytes) +
               " queued";
    if (!r.stop && !r.command.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return "the command ended with status " + std::to_string(status);
    return "";
}

// Runs the command (or the daemon) and waits until the sink has counted
// every message and the queue is empty, then stops it if it is a daemon and
// reaps every descendant. *treeCpu: the CPU the given tree used meanwhile.
std::string deliver(const PeerRun& r, Sink& sink, long count, Clock::time_point* start, double* treeCpu,
                    int* status)
{
    double treeBefore = r.tree > 0 ? treeSeconds(r.tree) : 0;
    *start = Clock::now();
    pid_t pid = launch(r.command.empty() ? std::vector<std::string>{DAEMON} : r.command);
    bool ended = false;
    auto deadline = *start + std::chrono::seconds(r.timeout);
    while (sink.stats().matched < count && sink.stats().firstProblem.empty() && Clock::now() < deadline) {
        reapEnded(pid, status, &ended);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string why;
    long matched = sink.stats().matched;
    if (matched < count)
        why = std::to_string(matched) + " of " + std::to_string(count) + " messages counted";
    else if (!settled(r, pid, std::chrono::seconds(60)))
        why = "the queue was not empty within 60 s of the last message";
    *treeCpu = r.tree > 0 ? treeSeconds(r.tree) - treeBefore : 0;
    if (!ended && (r.stop || r.command.empty() || !why.empty()))
        kill(pid, SIGTERM);
    if (!reapAll(std::chrono::seconds(why.empty() ? 60 : 5), pid, status, &ended) && why.empty())
        why = "processes still running 60 s after the last message, killed";
    return why;
}

// One timed delivery on its own sink: the daemon's, on the set queued
// afresh, or the command's. Wall time runs from just before the start to
// the end of data of the last message the sink counted; CPU is that of
// every descendant (the driver, a subreaper, reaps them all) and of the
// tree given. Prints "WALL_MS CPU_MS WIRE_BYTES CONNECTIONS" and exits 0,
// or says what went wrong and exits 1.
[[noreturn]] void peerTime(const PeerRun& r)
{
    const SetDef* s = setNamed(r.set);
    if (s == nullptr)
        die("no set " + r.set);
    Queue q;
    if (r.command.empty())
        queueSet(*s, q);
    else
        expectPeerSet(*s, q);
    Sink sink;
    std::string why;
    std::vector<std::string> addresses = {PRIMARY_RELAY};
    if (r.command.empty())
        addresses.push_back(SECONDARY_RELAY);  // the daemon greets both
    if (!sink.start(addresses, r.command.empty() ? SMTP_PORT : r.port, &why))
        die("sink: " + why);
    sink.beginRun(&q.byRcpt, &q.expected, false, true, true);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        die(std::string("prctl: ") + strerror(errno));
    Clock::time_point start;
    double treeCpu = 0;
    int status = 0;
    why = deliver(r, sink, s->count, &start, &treeCpu, &status);
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    sink.stop();  // a connection's bytes count when it closes; a program may keep one open for more
    RunStats st = sink.stats();
    if (why.empty())
        why = peerVerdict(r, st, q, status);
    if (!why.empty()) {
        fprintf(stderr, "bench: peer run on set %s: %s\n", r.set.c_str(), why.c_str());
        exit(1);
    }
    printf("%.3f %.3f %llu %d\n", seconds(st.lastMatched - start) * 1e3, (cpuSeconds(ru) + treeCpu) * 1e3,
           static_cast<unsigned long long>(st.wireBytes), st.opened);
    exit(0);
}

// The site's home as the current directory, with its queue's directories.
void enterHome()
{
    mkdir(HOME_DIR, 0755);
    if (chdir(HOME_DIR) < 0)
        die(std::string(HOME_DIR) + ": " + strerror(errno));
    mkdir("out", 0755);
    mkdir(BODY_DIR.c_str(), 0755);
    mkdir((std::string(WORK_DIR) + "/logs").c_str(), 0755);
}

// A directory named on the command line, made absolute before the driver
// moves to the site's home.
std::string absoluteDir(const char* dir)
{
    char path[PATH_MAX];
    if (realpath(dir, path) == nullptr)
        die(std::string(dir) + ": " + strerror(errno));
    return path;
}

[[noreturn]] void peerUsage()
{
    fputs("usage: larkpost_bench --peer-messages SET DIR\n"
          "       larkpost_bench --peer-time SET [--port N] [--tree PID] [--empty DIR]... [--stop]\n"
          "                      [--timeout S] [-- COMMAND...]\n"
          "  sets: those of the full run; without a command the daemon, on the set queued afresh\n",
          stderr);
    exit(2);
}

// --peer-messages and --peer-time (see "Beside other mail software" in
// bench/README.md); never returns.
[[noreturn]] void peerMode(int argc, char** argv)
{
    if (argc < 3 || setNamed(argv[2]) == nullptr)
        peerUsage();
    const SetDef& s = *setNamed(argv[2]);
    if (strcmp(argv[1], "--peer-messages") == 0) {
        if (argc != 4)
            peerUsage();
        writePeerMessages(s, absoluteDir(argv[3]));
        exit(0);
    }
    if (strcmp(argv[1], "--peer-time") != 0)
        peerUsage();
    PeerRun r;
    r.set = s.name;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        bool valued = a == "--port" || a == "--tree" || a == "--empty" || a == "--timeout";
        if (valued && i + 1 >= argc)
            peerUsage();
        if (a == "--port")
            r.port = std::atoi(argv[++i]);
        else if (a == "--tree")
            r.tree = static_cast<pid_t>(std::atol(argv[++i]));
        else if (a == "--empty")
            r.emptyDirs.push_back(absoluteDir(argv[++i]));
        else if (a == "--timeout")
            r.timeout = std::max(1, std::atoi(argv[++i]));
        else if (a == "--stop")
            r.stop = true;
        else if (a == "--")
            r.command.assign(argv + i + 1, argv + argc);
        else
            peerUsage();
        if (a == "--")
            break;
    }
    enterHome();
    peerTime(r);
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strncmp(argv[1], "--peer-", 7) == 0)
        peerMode(argc, argv);
    Options o = parse(argc, argv);
    enterHome();

    Sink sink;
    std::string why;
    SinkCpus = o.sinkCpus;
    SinkCpusB = o.sinkCpusB.empty() ? o.sinkCpus : o.sinkCpusB;
    CheckingB = o.checkingB;
    if (!sink.start({PRIMARY_RELAY, SECONDARY_RELAY}, SMTP_PORT, &why))
        die("sink: " + why);

    if (o.selfCheck) {
        int r = selfCheck(sink, o.smtplib);
        sink.stop();
        return r;
    }

    std::vector<SetDef> sets;
    if (o.quick) {
        o.reps = std::min(o.reps, 2);
        o.hugeReps = 1;
        sets = {{"S-fresh", 200, KiB, 20, 0, o.reps, false},
                {"S", 200, KiB, 20, 0, o.reps},
                {"L", 2, 4 * MiB, 0, 72, o.reps},
                {"routes", 200, KiB, 20, 0, o.reps, true, 2},
                {"refusals", 200, KiB, 20, 0, o.reps, true, 0, 10, true},
                {"scale-100", 100, KiB, 20, 0, o.reps},
                {"scale-1000", 1000, KiB, 20, 0, o.reps},
                {"body-8MiB", 1, 8 * MiB, 0, 72, 1}};
    } else {
        sets = fullSets(o.reps, o.hugeReps);
    }
    if (STANDARD_SMTP) {
        // S offers PIPELINING, as every set does in standard framing; its
        // copy beside it does not.
        auto at = std::find_if(sets.begin(), sets.end(), [](const SetDef& d) { return d.name == "S"; });
        SetDef lockStep = *at;
        lockStep.name = "S-lockstep";
        lockStep.lockStep = true;
        sets.insert(at + 1, lockStep);
    }
    std::vector<Kind> kinds = {DAEMON_RUN, FLOOR_RUN};
    if (o.smtplib)
        kinds.push_back(SMTPLIB_RUN);
    kinds.push_back(LIMIT_RUN);
    kinds.push_back(LIMIT_READ_RUN);
    if (!o.sinkCpusB.empty() || o.checkingB)
        kinds.push_back(LIMIT_B_RUN);
    if (STANDARD_SMTP)
        kinds.push_back(LIMIT_PUSH_RUN);

    auto began = Clock::now();
    std::map<std::string, std::map<Kind, std::vector<Sample>>> results;
    Queue q;
    int wireDiffers = 0;
    for (const SetDef& s : sets) {
        if (!wanted(o, s.name))
            continue;
        fprintf(stderr, "bench: set %s (%ld x %zu bytes), %d rounds\n", s.name.c_str(), s.count,
                s.bytes, s.reps);
        std::vector<Kind> here;
        for (Kind k : kinds) {
            if (runsOn(k, s))
                here.push_back(k);
        }
        for (int r = 0; r < s.reps; r++) {
            // Round r starts with the r-th contender, and so on round the
            // list: none of them always comes first after the queueing.
            for (std::size_t i = 0; i < here.size(); i++) {
                Kind k = here[(i + static_cast<std::size_t>(r)) % here.size()];
                results[s.name][k].push_back(runOne(sink, k, s, q, !o.checkingSink));
            }
            const Sample& f = results[s.name][FLOOR_RUN].back();
            for (Kind k : here) {
                if (k != DAEMON_RUN && !isLimit(k))
                    continue;
                const Sample& x = results[s.name][k].back();
                Wire w = compareWire(x, f);
                if (w == WIRE_SAME_BUT_VOIDED && k == DAEMON_RUN) {
                    if (r == 0)
                        fprintf(stderr, "bench: set %s: the daemon's bytes on the wire are the floor's %s\n",
                                s.name.c_str(), voidedNote(x, f).c_str());
                } else if (w != WIRE_SAME) {
                    fprintf(stderr, "bench: set %s: the %s's bytes on the wire (%llu) differ from the floor's (%llu)\n",
                            s.name.c_str(), KIND_NAME[k], static_cast<unsigned long long>(x.wireBytes),
                            static_cast<unsigned long long>(f.wireBytes));
                    wireDiffers++;
                }
            }
        }
    }
    clearQueue();

    std::vector<std::pair<long, std::vector<Sample>>> lists;
    if (wanted(o, "list")) {
        for (long n : o.quick ? std::vector<long>{10000, 100000} : std::vector<long>{100000, 1000000}) {
            fprintf(stderr, "bench: larkpost -q on %ld records\n", n);
            std::vector<Sample> v;
            for (int r = 0; r < (o.quick ? 1 : 3); r++)
                v.push_back(listRun(n));
            lists.emplace_back(n, v);
        }
    }
    sink.stop();

    // ---- The table
    std::ostringstream t;
    t << "| set | contender | wall ms, median (min–max) | msg/s | MiB/s | CPU ms, median (min–max) | peak RSS KiB, median (max) |\n"
      << "|---|---|---|---|---|---|---|\n";
    for (const SetDef& s : sets) {
        if (results.count(s.name) == 0)
            continue;
        for (Kind k : kinds) {
            if (results[s.name].count(k) == 0)
                continue;
            const std::vector<Sample>& v = results[s.name][k];
            std::vector<double> wall, cpu, rss;
            for (const Sample& x : v) {
                wall.push_back(x.wall);
                cpu.push_back(x.cpu);
                rss.push_back(static_cast<double>(x.rssKiB));
            }
            Spread w = spread(wall), c = spread(cpu), m = spread(rss);
            double mib = static_cast<double>(v[0].contentBytes) / static_cast<double>(MiB);
            t << "| " << s.name << " (" << s.count << " × " << (s.bytes >= MiB ? std::to_string(s.bytes / MiB) + " MiB" : std::to_string(s.bytes / KiB) + " KiB")
              << ", " << v.size() << " runs) | " << KIND_NAME[k] << " | " << showTime(w) << " | "
              << showRate(static_cast<double>(s.count) / w.median) << " | " << showRate(mib / w.median)
              << " | " << showTime(c) << " | " << fmt(0, m.median) << " (" << fmt(0, m.max)
              << ") |\n";
        }
    }
    t << "\nRatios, pair by pair (round i of a contender against round i of the floor or the limit), median (min–max):\n\n"
      << "| set | contender | wall / floor | CPU / floor | wall / limit | CPU / limit | wall / limit read | CPU / limit read |"
      << (STANDARD_SMTP ? " wall / limit push | CPU / limit push |" : "") << "\n"
      << "|---|---|---|---|---|---|---|---|" << (STANDARD_SMTP ? "---|---|" : "") << "\n";
    for (const SetDef& s : sets) {
        if (results.count(s.name) == 0)
            continue;
        for (Kind k : kinds) {
            if (k == LIMIT_RUN || results[s.name].count(k) == 0)
                continue;
            auto ratio = [&](Kind other, bool wallRatio) -> std::string {
                if (k == other || results[s.name].count(other) == 0)
                    return "–";
                std::vector<double> r;
                const auto& d = results[s.name][k];
                const auto& x = results[s.name][other];
                for (std::size_t i = 0; i < d.size(); i++)
                    r.push_back(wallRatio ? d[i].wall / x[i].wall : d[i].cpu / std::max(x[i].cpu, 1e-6));
                return showRatio(spread(r));
            };
            t << "| " << s.name << " | " << KIND_NAME[k] << " | " << ratio(FLOOR_RUN, true) << " | "
              << ratio(FLOOR_RUN, false) << " | " << ratio(LIMIT_RUN, true) << " | "
              << ratio(LIMIT_RUN, false) << " | " << ratio(LIMIT_READ_RUN, true) << " | "
              << ratio(LIMIT_READ_RUN, false) << " |";
            if (STANDARD_SMTP)
                t << " " << ratio(LIMIT_PUSH_RUN, true) << " | " << ratio(LIMIT_PUSH_RUN, false) << " |";
            t << "\n";
        }
    }
    // How busy the sink was while the limit ran: far from 1, it was not what
    // the limit waited on.
    t << "\nSink busy (its connection threads' CPU / the run's wall), median of the limit's rounds:";
    for (const SetDef& s : sets) {
        std::vector<double> busy;
        for (const Sample& x : results.count(s.name) != 0 ? results[s.name][LIMIT_RUN] : std::vector<Sample>())
            busy.push_back(x.sinkCpu / std::max(x.wall, 1e-6));
        if (!busy.empty())
            t << " " << s.name << " " << fmt(2, spread(busy).median) << ";";
    }
    t << (o.checkingSink ? " the sink checking every message\n" : " the sink counting\n");
    auto cpuList = [](const std::vector<int>& v) {
        std::string l;
        for (int c : v)
            l += (l.empty() ? "" : ",") + std::to_string(c);
        return l.empty() ? std::string("any") : l;
    };
    if (!o.sinkCpus.empty() || !o.sinkCpusB.empty() || o.checkingB)
        t << "\nThe sink's threads on processors " << cpuList(o.sinkCpus) << "; limit B: the limit again in every round, "
          << "the sink's threads on " << cpuList(SinkCpusB) << (o.checkingB ? ", the sink checking every message" : "")
          << "\n";
    auto perMessage = [&](const std::string& name, Kind k) {
        std::vector<double> w;
        for (const Sample& x : results[name][k])
            w.push_back(x.wall);
        long count = 0;
        for (const SetDef& s : sets)
            count = s.name == name ? s.count : count;
        return spread(w).median / static_cast<double>(count);
    };
    std::string small = "scale-1000", big = o.quick ? "scale-100" : "scale-100000";
    if (results.count(small) != 0 && results.count(big) != 0) {
        t << "\nScaling: time per message at " << big.substr(6) << " / at " << small.substr(6) << ": larkpost "
          << fmt(2, perMessage(big, DAEMON_RUN) / perMessage(small, DAEMON_RUN)) << " ("
          << fmt(1, perMessage(big, DAEMON_RUN) * 1e6) << " µs vs "
          << fmt(1, perMessage(small, DAEMON_RUN) * 1e6) << " µs), floor "
          << fmt(2, perMessage(big, FLOOR_RUN) / perMessage(small, FLOOR_RUN)) << "\n";
    }
    if (results.count("S") != 0 && results.count("S-lockstep") != 0) {
        auto wall = [&](const std::string& name, Kind k) {
            std::vector<double> w;
            for (const Sample& x : results[name][k])
                w.push_back(x.wall);
            return spread(w).median;
        };
        t << "\nPIPELINING: wall of S (offered) / S-lockstep (not offered), medians:";
        for (Kind k : kinds) {
            if (results["S"].count(k) == 0 || results["S-lockstep"].count(k) == 0)
                continue;
            t << (k == kinds.front() ? " " : ", ") << KIND_NAME[k] << " "
              << fmt(2, wall("S", k) / wall("S-lockstep", k)) << " (" << fmt(1, wall("S", k) * 1e3) << " ms vs "
              << fmt(1, wall("S-lockstep", k) * 1e3) << " ms)";
        }
        t << "\n";
    }
    if (!lists.empty()) {
        t << "\n| `larkpost -q`, records | wall ms, median (min–max) | µs per record | CPU ms | peak RSS KiB |\n"
          << "|---|---|---|---|---|\n";
        for (const auto& l : lists) {
            std::vector<double> wall, cpu;
            long rss = 0;
            for (const Sample& x : l.second) {
                wall.push_back(x.wall);
                cpu.push_back(x.cpu);
                rss = std::max(rss, x.rssKiB);
            }
            Spread w = spread(wall);
            t << "| " << l.first << " | " << showTime(w) << " | "
              << fmt(3, w.median / static_cast<double>(l.first) * 1e6) << " | "
              << showTime(spread(cpu)) << " | " << rss << " |\n";
        }
    }
    t << (o.checkingSink ? "\nEvery message checked at the sink (sender, length, hash of the unstuffed data); "
                         : "\nEvery message counted at the sink (its sender, its relay, each recipient once; "
                           "its bytes only with --checking-sink); ")
      << "whole run " << fmt(0, seconds(Clock::now() - began)) << " s.\n";
    std::string table = t.str();
    fputs(table.c_str(), stdout);
    std::ofstream(std::string(WORK_DIR) + "/last-results.md") << table;
    if (wireDiffers > 0) {
        fprintf(stderr, "bench: %d rounds where the daemon's wire bytes differ from the floor's\n", wireDiffers);
        return 1;
    }
    return 0;
}
