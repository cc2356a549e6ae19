// larkpost_bench_requeue: what a delivery run that queues messages again
// costs, against the tests' fake relays in a sandbox slot (built only in a
// tree that builds the tests). A benchmark, not a test: it judges nothing
// but that each run did its job.
//
//   build/bench/larkpost_bench_requeue [-n messages] [-e every] [-r rounds]
//                                      [daemon [other-daemon]]
//
// Each run queues n messages of 1 KiB (default 1000) for the primary relay,
// puts them on the disk (syncfs), and starts the daemon, whose relay answers
// every e-th "rcpt to" (default 1: all) with "451 4.7.1 try again later".
// Its wall time runs from the daemon's start to the moment the relays got
// their last "quit", which the run sends after it has queued the deferred
// messages again and removed the batch. The run must leave the batch gone,
// the deferred records in the index in order with their bodies, and no
// other body.
//
// The daemon is the slot's test build unless one is named; it must be
// built for the slot this program takes (it says which). With a second one
// the two run in turn, r rounds (default 5) of each, and the ratio of the
// first to the second is taken round by round.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "fake_relay.h"
#include "harness.h"

extern char** environ;

namespace {

using lp::FakeRelay;
using lp::QueueRecord;
using lp::Reply;
using lp::Step;

struct Options {
    int messages = 1000;
    int every = 1;
    int rounds = 5;
    std::vector<std::string> daemons;
};

struct Sample {
    double wallMs = 0, cpuMs = 0;
};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "requeue bench: %s\n", why.c_str());
    std::exit(2);
}

std::int64_t realtimeNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QueueRecord message(int i) {
    return {.filepath = "out/M." + std::to_string(i), .subject = "m" + std::to_string(i), .sender = "alice",
            .username = "Alice", .rcpt = "u" + std::to_string(i) + "@" MAIL_DOMAIN};
}

bool deferred(const Options& o, int i) { return i % o.every == o.every - 1; }

// A fresh home with the set queued and on the disk.
void queueSet(const Options& o) {
    lp::resetHome();
    std::vector<QueueRecord> rs;
    const std::string body = std::string(1023, 'x') + "\n";
    for (int i = 0; i < o.messages; i++) {
        rs.push_back(message(i));
        lp::writeFile(rs.back().filepath, body, 0666);
    }
    lp::writeQueue(lp::queueIndex(), rs, 0666);
    const int d = ::open(lp::queueDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || ::syncfs(d) < 0) die("syncfs " + lp::queueDir() + ": " + std::strerror(errno));
    ::close(d);
}

// What the run must have left: a "deferred by" line for each deferral and
// nothing else, the batch gone, the deferred records in the index in order,
// their bodies kept and every other body deleted.
std::string leftWrong(const Options& o, const std::string& errFile) {
    std::ifstream err(errFile);
    std::string line;
    int lines = 0;
    while (std::getline(err, line)) {
        if (line.find(": deferred by ") == std::string::npos) return "standard error: " + line;
        lines++;
    }
    if (lines != o.messages / o.every) return std::to_string(lines) + " deferrals reported";
    if (lp::exists(lp::queueBatch())) return "the batch is still there";
    std::vector<QueueRecord> again;
    for (int i = 0; i < o.messages; i++) {
        const QueueRecord r = message(i);
        if (deferred(o, i)) again.push_back(r);
        if (lp::exists(r.filepath) != deferred(o, i)) return r.filepath + (deferred(o, i) ? " is gone" : " is left");
    }
    const auto index = lp::readFile(lp::queueIndex());
    if (again.empty() ? index.has_value() : index != lp::layoutRecords(again))
        return "the index does not hold the deferred records in order";
    return "";
}

pid_t spawnDaemon(const std::string& path, const std::string& errFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env = lp::defaultEnv();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "larkpost";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die(path + ": " + std::strerror(rc));
    return pid;
}

Sample oneRun(const Options& o, const std::string& daemon) {
    queueSet(o);
    FakeRelay primary{PRIMARY_RELAY}, secondary{SECONDARY_RELAY};
    std::vector<Reply> rcpt;
    for (int i = 0; i < o.messages; i++)
        rcpt.push_back(deferred(o, i) ? Reply("451 4.7.1 try again later\r\n") : lp::defaultReply(Step::Rcpt));
    primary.on(Step::Rcpt, rcpt);
    if (!primary.start() || !secondary.start()) die("the fake relays cannot listen");

    const std::string errFile = lp::homePath("daemon.err");
    const std::int64_t start = realtimeNs();
    const pid_t pid = spawnDaemon(daemon, errFile);
    const bool quit = primary.waitQuits(1, 120000) && secondary.waitQuits(1, 5000);
    const std::int64_t end = std::max(primary.quitStamp(0), secondary.quitStamp(0));
    // The title says the run is over once the batch is handled and both
    // connections are closed; SIGTERM then ends the sleep.
    lp::waitFor([&] { return primary.ended(0) && secondary.ended(0); }, 5000);
    ::kill(pid, SIGTERM);
    int status = 0;
    struct rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    primary.stop();
    secondary.stop();
    if (!quit) die(daemon + ": no quit on both relays within the time limit (built for another slot?)");
    if (const std::string why = leftWrong(o, errFile); !why.empty()) die(daemon + ": " + why);

    Sample s;
    s.wallMs = static_cast<double>(end - start) / 1e6;
    s.cpuMs = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
    return s;
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

void printRow(const char* what, const std::vector<double>& v, const char* unit) {
    const Spread s = spread(v);
    std::printf("| %s | %.2f (%.2f–%.2f) %s |\n", what, s.median, s.min, s.max, unit);
}

Options parse(int argc, char** argv) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, "n:e:r:")) != -1) {
        const int v = std::atoi(optarg);
        if (v < 1) die("-" + std::string(1, static_cast<char>(c)) + " takes a whole number from 1");
        if (c == 'n') o.messages = v;
        else if (c == 'e') o.every = v;
        else if (c == 'r') o.rounds = v;
        else die("usage: larkpost_bench_requeue [-n messages] [-e every] [-r rounds] [daemon [other-daemon]]");
    }
    for (int i = optind; i < argc; i++) o.daemons.push_back(argv[i]);
    if (o.daemons.empty()) o.daemons.push_back(lp::daemonPath());
    if (o.daemons.size() > 2) die("at most two daemons");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::printf("home %s: %d messages of 1 KiB, %d of them deferred at \"rcpt to\", %d rounds after one\n",
                lp::homeDir().c_str(), o.messages, o.messages / o.every, o.rounds);
    std::vector<std::vector<Sample>> runs(o.daemons.size());
    for (int round = -1; round < o.rounds; round++) {  // round -1 warms up
        for (std::size_t d = 0; d < o.daemons.size(); d++) {
            const Sample s = oneRun(o, o.daemons[d]);
            if (round >= 0) runs[d].push_back(s);
        }
    }
    for (std::size_t d = 0; d < o.daemons.size(); d++) {
        std::vector<double> wall, cpu;
        for (const Sample& s : runs[d]) {
            wall.push_back(s.wallMs);
            cpu.push_back(s.cpuMs);
        }
        std::printf("\n%s\n", o.daemons[d].c_str());
        printRow("wall to the last quit", wall, "ms");
        printRow("CPU", cpu, "ms");
    }
    if (o.daemons.size() == 2) {
        std::vector<double> ratio;
        for (int i = 0; i < o.rounds; i++) ratio.push_back(runs[0][i].wallMs / runs[1][i].wallMs);
        std::printf("\n");
        printRow("wall, first / second, round by round", ratio, "");
    }
    lp::removeHome();
    return 0;
}
