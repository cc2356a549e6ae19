// Beside other mail software (see peers.h): the messages for another
// program, and one timed delivery by it or by the daemon.
#include "peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "driver.h"
#include "sets.h"
#include "sink.h"
#include "traced.h"

namespace {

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

// The counting sink of a peer run, offering PIPELINING: on 127.0.0.1 at the
// run's port for a command, on both relay addresses at the site's port for
// the daemon, which greets both.
void startPeerSink(Sink& sink, const PeerRun& r, Queue& q)
{
    std::string why;
    std::vector<std::string> addresses = {PRIMARY_RELAY};
    if (r.command.empty())
        addresses.push_back(SECONDARY_RELAY);
    if (!sink.start(addresses, r.command.empty() ? SMTP_PORT : r.port, &why))
        die("sink: " + why);
    sink.beginRun(&q.byRcpt, &q.expected, false, true, true);
}

// One timed delivery on its own sink: the daemon's, on the set queued
// afresh, or the command's. Wall time runs from just before the start to
// the end of data of the last message the sink counted; CPU is that of
// every descendant (the driver, a subreaper, reaps them all) and of the
// tree given. Prints "WALL_MS CPU_MS WIRE_BYTES CONNECTIONS" and exits 0,
// or says what went wrong and exits 1.
[[noreturn]] void peerTime(const PeerRun& r, const SetDef& s)
{
    Queue q;
    if (r.command.empty())
        queueSet(s, q);
    else
        expectPeerSet(s, q);
    Sink sink;
    startPeerSink(sink, r, q);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        die(std::string("prctl: ") + strerror(errno));
    Clock::time_point start;
    double treeCpu = 0;
    int status = 0;
    std::string why = deliver(r, sink, s.count, &start, &treeCpu, &status);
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

// The options of --peer-time after its set, from argv[3].
PeerRun parsePeerRun(int argc, char** argv, const SetDef& s)
{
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
    return r;
}

}  // namespace

void peerMode(int argc, char** argv)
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
    const PeerRun r = parsePeerRun(argc, argv, s);
    enterHome();
    peerTime(r, s);
}
