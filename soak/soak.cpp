// larkpost soak: thousands of messages queued by concurrent writers while the
// test build of the daemon is woken by SIGHUP again and again, both fake
// relays injecting random faults. At the end every queued message is
// reconciled: delivered once, delivered more than once (each explained),
// refused with a verdict, or still queued with its body; lost must be 0.
//
//   build-faults/soak/larkpost_soak [-m messages] [-w writers] [-t seconds]
//                                   [-p fault-probability] [-s seed]
//
// Bounded in count (-m, default 3000) and time (-t, default 600 s): it stops
// by itself. Exit status 0 when nothing was lost, nothing unasked-for was
// delivered and every duplicate is explained; 1 otherwise.
//
// Writers queue through the queue writer tool (larkpost-queue), which follows
// the queue's append protocol.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_relay.h"
#include "faults.h"
#include "harness.h"

#ifndef LARKPOST_QUEUE_TOOL
#error "LARKPOST_QUEUE_TOOL must name the larkpost-queue binary"
#endif

extern char** environ;

namespace {

using lp::Fault;
using lp::Reply;
using lp::Step;

struct Options {
    int messages = 3000;
    int writers = 4;
    int seconds = 600;
    double probability = 0.01;
    unsigned seed = 1;
};

// --- faults -------------------------------------------------------------------

struct Injector {
    std::mutex mu;
    std::mt19937 rng;
    double probability;
    std::atomic<bool> on{true};
    std::map<std::string, int> counts;  // by kind
};

lp::FakeRelay::Hook hookFor(Injector& inj) {
    return [&inj](Step s, const std::string&, const Reply& planned) -> Reply {
        if (!inj.on) return planned;
        std::lock_guard<std::mutex> lock(inj.mu);
        if (std::uniform_real_distribution<double>(0, 1)(inj.rng) >= inj.probability) return planned;
        const Fault f = lp::kFaults[inj.rng() % std::size(lp::kFaults)];
        inj.counts[std::string(lp::faultLabel(f)) + " at " + lp::stepName(s)]++;
        inj.counts[std::string("kind ") + lp::faultLabel(f)]++;
        if (s == Step::Data && inj.rng() % 2 == 0) {  // in the middle of the data instead
            inj.counts["  of which in the data"]++;
            return Reply("354 go ahead\r\n").duringData(static_cast<long>(inj.rng() % 400),
                                                          lp::faultReply(Step::DataEnd, f));
        }
        return lp::faultReply(s, f);
    };
}

// --- writers ------------------------------------------------------------------

struct Queued {
    lp::QueueRecord rec;
    std::string body;
};

bool queueWithTool(const char* tool, const lp::QueueRecord& r) {
    std::vector<std::string> args = {tool, "-H", lp::homeDir(), "-f", r.filepath, "-s", r.subject,
                                     "-u", r.sender, "-n", r.username, r.rcpt};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, tool, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string bodyFor(std::mt19937& rng, const std::string& id) {
    std::string b = "soak message " + id + "\n";
    const int lines = static_cast<int>(rng() % 8);
    for (int i = 0; i < lines; i++) {
        switch (rng() % 4) {
        case 0: b += ".\n"; break;                                   // a lone period
        case 1: b += ".leading period " + id + "\n"; break;
        case 2: b += std::string(100 + rng() % 3000, 'x') + "\n"; break;  // long line
        default: b += "line " + std::to_string(i) + "\n";
        }
    }
    return b;
}

void writer(int w, int count, const char* tool, std::vector<Queued>* out, std::atomic<int>* failures, unsigned seed) {
    std::mt19937 rng(seed * 7919 + static_cast<unsigned>(w));
    for (int k = 0; k < count; k++) {
        const std::string id = std::to_string(w) + "." + std::to_string(k);
        Queued q;
        q.rec.filepath = "out/S." + id;
        q.rec.subject = "soak " + id;
        q.rec.sender = "w" + std::to_string(w);
        q.rec.username = "Writer " + std::to_string(w);
        q.rec.rcpt = "u" + id + (k % 2 == 0 ? "@bbs.example.org" : "@mail.example.com");
        q.body = bodyFor(rng, id);
        lp::writeFile(q.rec.filepath, q.body, 0666);
        if (!queueWithTool(tool, q.rec)) failures->fetch_add(1);
        out->push_back(std::move(q));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));  // ~20 a second
    }
}

// --- the daemon's resources -----------------------------------------------------

int openDescriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

long statusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// --- reconciliation --------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, "m:w:t:p:s:")) != -1) {
        switch (c) {
        case 'm': o.messages = std::atoi(optarg); break;
        case 'w': o.writers = std::atoi(optarg); break;
        case 't': o.seconds = std::atoi(optarg); break;
        case 'p': o.probability = std::atof(optarg); break;
        case 's': o.seed = static_cast<unsigned>(std::atoi(optarg)); break;
        default:
            std::fprintf(stderr, "usage: %s [-m messages] [-w writers] [-t seconds] [-p probability] [-s seed]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.messages < 1 || o.writers < 1 || o.writers > 64 || o.seconds < 10) {
        std::fprintf(stderr, "soak: bad bounds\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(o.seconds);
    const char* const tool = LARKPOST_QUEUE_TOOL;
    if (::access(tool, X_OK) != 0) {
        std::fprintf(stderr, "soak: %s: %s\n", tool, std::strerror(errno));
        return 2;
    }

    lp::resetHome();
    Injector inj;
    inj.rng.seed(o.seed);
    inj.probability = o.probability;
    lp::FakeRelay primary(PRIMARY_RELAY), secondary(SECONDARY_RELAY);
    primary.intercept(hookFor(inj));
    secondary.intercept(hookFor(inj));
    if (!primary.start() || !secondary.start()) return 1;

    lp::DaemonOptions dopts;
    dopts.pty = true;  // stdout drained as it is written
    lp::Daemon daemon(dopts);
    if (!daemon.start()) return 1;

    std::vector<std::vector<Queued>> queued(static_cast<std::size_t>(o.writers));
    std::atomic<int> appendFailures{0};
    std::vector<std::thread> writers;
    std::atomic<int> writersDone{0};
    for (int w = 0; w < o.writers; w++) {
        const int count = o.messages / o.writers + (w < o.messages % o.writers ? 1 : 0);
        writers.emplace_back([&, w, count] {
            writer(w, count, tool, &queued[static_cast<std::size_t>(w)], &appendFailures, o.seed);
            writersDone++;
        });
    }

    int runs = 0, firstFds = -1, lastFds = -1;
    long firstRss = -1, lastRss = -1, firstPeak = -1, lastPeak = -1;
    int cleanRuns = 0;
    bool hung = false;
    auto runOnce = [&]() -> bool {  // one run asked for by SIGHUP; false if none began
        const std::size_t before = primary.connections() + secondary.connections();
        bool began = false;
        for (int i = 0; i < 10 && !began; i++) {
            daemon.hup();
            began = lp::waitFor([&] { return primary.connections() + secondary.connections() > before; }, 200, 5);
        }
        if (!began) return false;
        const int bound = (CONNECT_TIMEOUT + 2 * DATA_END_TIMEOUT + 4 * REPLY_TIMEOUT) * 1000 + 5000;
        if (!daemon.waitTitle(lp::kSleeping, bound) ||
            !primary.waitEnded(primary.connections(), 10000) || !secondary.waitEnded(secondary.connections(), 10000)) {
            hung = true;
            return false;
        }
        runs++;
        lastFds = openDescriptors(daemon.pid());
        lastRss = statusKb(daemon.pid(), "VmRSS:");
        lastPeak = statusKb(daemon.pid(), "VmHWM:");
        if (firstFds < 0) {
            firstFds = lastFds;
            firstRss = lastRss;
            firstPeak = lastPeak;
        }
        return true;
    };
    daemon.waitTitle(lp::kSleeping, 15000);
    // While the writers write, and for 30 runs after, the relays inject
    // faults; then healthy relays drain what is left (at most 50 runs).
    int faultyAfter = 0;
    while (std::chrono::steady_clock::now() < deadline && !hung && daemon.running()) {
        const bool writing = writersDone < o.writers;
        const bool queuedNow = lp::exists(lp::queueIndex()) || lp::exists(lp::queueBatch());
        if (!writing && !queuedNow && !inj.on) break;
        if (!queuedNow) {
            if (!writing) inj.on = false;  // drained with faults on: the end
            lp::sleepMs(20);
            continue;
        }
        if (!writing && inj.on && ++faultyAfter > 30) inj.on = false;
        const bool ran = runOnce();
        if (!inj.on && ran && ++cleanRuns > 50) break;
    }
    for (auto& t : writers) t.join();
    const bool alive = daemon.running();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    daemon.stop();
    primary.stop();
    secondary.stop();

    // Reconcile.
    const std::string err = daemon.err();
    {
        std::ofstream log(lp::homeDir() + "-soak-stderr.log");
        log << err;
    }
    std::map<std::string, const Queued*> byData;
    int total = 0;
    for (const auto& v : queued)
        for (const Queued& q : v) {
            byData[lp::storedMessage(q.rec, q.body)] = &q;
            total++;
        }
    std::map<const Queued*, int> copies, died;
    std::map<const Queued*, std::string> answers;  // the relays' answers to its copies
    int unasked = 0;
    for (const lp::FakeRelay* r : {&primary, &secondary}) {
        const auto msgs = r->messages();
        const auto verdicts = r->verdicts();
        for (std::size_t i = 0; i < msgs.size(); i++) {
            auto it = byData.find(msgs[i]);
            if (it == byData.end()) {
                if (unasked++ < 3) std::fprintf(stderr, "soak: unasked-for message:\n%.300s\n", msgs[i].c_str());
                continue;
            }
            copies[it->second]++;
            std::string a = i >= verdicts.size() ? "none" : verdicts[i].action != Reply::Action::Send ? "no answer"
                            : verdicts[i].chunks.empty() ? "empty" : verdicts[i].chunks[0].substr(0, 12);
            for (char& ch : a) ch = (ch < 0x20 || ch >= 0x7f) ? '?' : ch;
            answers[it->second] += " [" + a + "]";
            if (i >= verdicts.size() || lp::diedAfterMark(verdicts[i])) died[it->second]++;
        }
    }
    int once = 0, more = 0, extra = 0, explained = 0, refused = 0, stillQueued = 0, lost = 0;
    for (const auto& v : queued)
        for (const Queued& q : v) {
            const int n = copies[&q];
            const bool verdict = err.find(q.rec.filepath + ": refused by ") != std::string::npos ||
                                 err.find(q.rec.filepath + ": not sent") != std::string::npos;
            if (n == 1) once++;
            if (n > 1) {
                more++;
                extra += n - 1;
                if (n - 1 <= died[&q]) explained++;
                else std::fprintf(stderr, "soak: %s delivered %d times, unexplained; answers:%s\n", q.rec.filepath.c_str(), n,
                                  answers[&q].c_str());
            }
            if (n == 0 && verdict) refused++;
            if (n == 0 && !verdict) {
                if (lp::exists(q.rec.filepath)) stillQueued++;
                else {
                    lost++;
                    std::fprintf(stderr, "soak: lost %s\n", q.rec.filepath.c_str());
                }
            }
        }

    std::printf("larkpost soak: %d messages by %d writers (larkpost-queue), seed %u, fault probability %.3f per reply\n",
                total, o.writers, o.seed, o.probability);
    std::printf("  runs              %d (%.0f s)%s%s\n", runs, seconds, hung ? ", A RUN HUNG" : "",
                alive ? "" : ", THE DAEMON ENDED");
    std::printf("  faults injected   ");
    int faults = 0;
    for (const auto& [k, n] : inj.counts)
        if (k.rfind("kind ", 0) == 0) {
            std::printf("%s %d  ", k.c_str() + 5, n);
            faults += n;
        }
    std::printf("(total %d)\n", faults);
    std::printf("  delivered         %d once, %d more than once\n", once, more);
    std::printf("  refused           %d (with a verdict on stderr)\n", refused);
    std::printf("  still queued      %d (body on disk)\n", stillQueued);
    std::printf("  duplicates        %d extra copies, %d of %d messages explained by a connection that died "
                "after the end-of-data mark\n",
                extra, explained, more);
    std::printf("  lost              %d\n", lost);
    std::printf("  unasked-for       %d\n", unasked);
    std::printf("  append failures   %d\n", appendFailures.load());
    std::printf("  descriptors       %d after the first run, %d after the last\n", firstFds, lastFds);
    std::printf("  RSS (kB)          %ld after the first run, %ld after the last; peak %ld then %ld\n", firstRss,
                lastRss, firstPeak, lastPeak);
    const bool ok = lost == 0 && unasked == 0 && explained == more && alive && !hung && appendFailures == 0 &&
                    firstFds == lastFds;
    std::printf("  result            %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
