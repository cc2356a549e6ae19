// One delivery run of one contender, and how its bytes on the wire compare
// with the floor's (see runs.h).
//
// Its wall time runs from the end of the exec stop to the moment the sink
// sees its last connection close: for the daemon that is the end of its
// delivery run (the batch is gone, both connections are closed, the title
// says "larkpost: sleeping"); it is then stopped with SIGTERM. A limit is
// timed from the end of its prelude instead, as it says at its exit.
#include "runs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>

#include "config.h"
#include "driver.h"
#include "traced.h"

const char* const KIND_NAME[] = {"larkpost", "floor",      "smtplib",    "limit",
                                 "limit B",  "limit push", "limit read", "larkpost by name"};

bool isLimit(int kind)
{
    return kind == LIMIT_RUN || kind == LIMIT_B_RUN || kind == LIMIT_PUSH_RUN || kind == LIMIT_READ_RUN;
}

bool isDaemon(int kind)
{
    return kind == DAEMON_RUN || kind == BY_NAME_RUN;
}

bool runsOn(Kind k, const SetDef& s)
{
    if (k == BY_NAME_RUN)
        return s.refuseEvery == 0 && s.tls == SINK_CLEAR;
    if (k == SMTPLIB_RUN && s.tls != SINK_CLEAR)
        return false;
    return k != LIMIT_PUSH_RUN || (STANDARD_SMTP && !s.lockStep);
}

namespace {

const char* const LOG_NAME[] = {"larkpost", "floor",      "smtplib",    "limit",
                                "limit-b",  "limit-push", "limit-read", "larkpost-by-name"};

const char* limitOption(int kind)
{
    return kind == LIMIT_PUSH_RUN ? "--limit-push" : kind == LIMIT_READ_RUN ? "--limit-read" : "--limit";
}

// The site's Message-ID: key as 32 hex digits, for the smtplib client.
std::string messageIdKey()
{
    std::string key;
    for (unsigned char b : std::initializer_list<unsigned char>MESSAGE_ID_KEY) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        key += hex;
    }
    return key;
}

// The contender's command line, the wrapper's words before it: for a TLS
// set the daemon built for it, the floor and the limits told so.
std::vector<std::string> commandOf(Kind kind, const RunSetup& setup, const SetDef& s)
{
    std::vector<std::string> args;
    const char* tls = s.tls == SINK_STARTTLS ? "--tls=starttls" : "--tls=tls";
    if (kind == DAEMON_RUN) {
        args = {s.tls == SINK_CLEAR ? DAEMON : s.tls == SINK_STARTTLS ? DAEMON_STARTTLS : DAEMON_TLS};
    } else if (kind == BY_NAME_RUN) {
        args = {DAEMON_BY_NAME};
    } else if (kind == FLOOR_RUN) {
        args = {FLOOR};
    } else if (isLimit(kind)) {
        args = {FLOOR, limitOption(kind)};
    } else {
        std::string routes;
        for (const char* r : std::initializer_list<const char*>PRIMARY_ROUTES)
            routes += std::string(r) + ";";
        args = {PYTHON, SMTPLIB_CLIENT, HOME_DIR, PRIMARY_RELAY, SECONDARY_RELAY,
                std::to_string(SMTP_PORT), MAIL_DOMAIN, routes, STANDARD_SMTP ? "standard" : "dialect",
                messageIdKey()};
    }
    if ((kind == FLOOR_RUN || isLimit(kind)) && s.tls != SINK_CLEAR)
        args.push_back(tls);
    args.insert(args.begin(), setup.wrapper.begin(), setup.wrapper.end());
    return args;
}

// Waits until the sink has seen both connections opened and closed again,
// at most `limit` from the contender's start; the reason when the run did
// not end so.
std::string awaitRun(Sink& sink, Proc& p, Kind kind, std::chrono::seconds limit)
{
    const int connections = 2;
    auto deadline = p.start + limit;
    while (!sink.closedAll(connections, std::chrono::milliseconds(2))) {
        if (reap(p, false)) {
            if (!sink.closedAll(connections, std::chrono::milliseconds(1000)))
                return std::string(KIND_NAME[kind]) + " ended before its run did";
            break;
        }
        if (Clock::now() > deadline)
            return "no end of the run within " + std::to_string(limit.count()) + " s";
    }
    return "";
}

void saveSmaps(pid_t pid, const std::string& dir, const std::string& set)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(dir + "/larkpost-" + set + "-" + std::to_string(pid) + ".smaps");
    out << in.rdbuf();
}

// The run is over when the daemon's title says so; then the daemon sleeps,
// its memory map is saved where asked, and it is sent SIGTERM. Under a
// wrapper the daemon is the wrapper's child. The reason when the title
// never said so.
std::string stopDaemon(const Proc& p, const RunSetup& setup, const std::string& set)
{
    pid_t daemon = p.pid;
    if (!setup.wrapper.empty()) {
        std::ifstream c("/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(p.pid) + "/children");
        c >> daemon;
    }
    std::string title;
    for (int i = 0; i < 5000 && (title = readCmdline(daemon)) != "larkpost: sleeping"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string why;
    if (title != "larkpost: sleeping")
        why = "title is \"" + title + "\", not \"larkpost: sleeping\"";
    if (!setup.smapsDir.empty())
        saveSmaps(daemon, setup.smapsDir, set);
    kill(daemon, SIGTERM);
    return why;
}

Sample sampleOf(const RunStats& st, const Proc& p, const Queue& q, bool counting)
{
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
    return out;
}

// A limit is timed from the end of its prelude, as it says at its exit
// ("ready NANOSECONDS CPU_MICROSECONDS"); the reason when it did not say.
std::string timeLimit(const std::string& log, const RunStats& st, Sample& out)
{
    long long readyNs = -1, preludeUs = -1;
    std::ifstream f(log + ".out");
    std::string word;
    f >> word >> readyNs >> preludeUs;
    if (word != "ready" || readyNs < 0 || preludeUs < 0)
        return "no ready line: " + fileText(log + ".out");
    Clock::time_point ready{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(readyNs))};
    out.wall = seconds(st.lastClose - ready);
    out.cpu -= static_cast<double>(preludeUs) / 1e6;
    return "";
}

// What is wrong with the delivery, if anything: at the sink every message
// intact (or counted) and every refusal as queued; in the home, but for the
// limit, which does no file work, no batch, no index and no body left.
std::string deliveryProblem(const RunStats& st, const SetDef& s, const Queue& q, Kind kind)
{
    long delivered = s.count - static_cast<long>(q.refused.size());
    if (!st.firstProblem.empty())
        return st.firstProblem;
    if (st.matched != delivered || st.messages != delivered)
        return std::to_string(st.matched) + " of " + std::to_string(delivered) + " messages arrived intact (" +
               std::to_string(st.messages) + " received)";
    if (st.refused != static_cast<long>(q.refused.size()))
        return std::to_string(st.refused) + " recipients refused, " + std::to_string(q.refused.size()) +
               " expected";
    if (isLimit(kind))
        return "";
    if (access(QUEUE_BATCH, F_OK) == 0)
        return "the batch is still there";
    if (access(QUEUE_INDEX, F_OK) == 0)
        return "the queue index is still there";
    long left = countBodies();
    return left > 0 ? std::to_string(left) + " body files were not deleted" : "";
}

// Standard error holds a report for every refusal, in queue order, and
// nothing else; the limit reports nothing. The first line that does not
// belong there, or how many reports there were against how many expected.
std::string strayLine(const std::string& log, Kind kind, const Queue& q)
{
    std::istringstream lines(fileText(log + ".err", std::string::npos));
    std::string line;
    std::size_t n = 0;
    const std::size_t want = isLimit(kind) ? 0 : q.refused.size();
    while (std::getline(lines, line)) {
        // An empty line is counted, not quoted.
        if ((n >= want || line.compare(0, q.refused[n].size(), q.refused[n]) != 0) && !line.empty())
            return line;
        n++;
    }
    if (n != want)
        return std::to_string(n) + " refusals reported, " + std::to_string(want) + " expected";
    return "";
}

// The daemon ends by the SIGTERM it was sent (under a wrapper, whatever the
// wrapper says), every other contender with status 0.
bool exitedWell(Kind kind, const Proc& p, bool wrapped)
{
    if (isDaemon(kind))
        return wrapped || (WIFSIGNALED(p.status) && WTERMSIG(p.status) == SIGTERM);
    return WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0;
}

}  // namespace

Sample runOne(Sink& sink, const RunSetup& setup, Kind kind, const SetDef& s, Queue& q, bool counting,
              std::string* failure)
{
    queueSet(s, q);
    sink.pin(kind == LIMIT_B_RUN ? setup.sinkCpusB : setup.sinkCpus);
    counting = counting && !(kind == LIMIT_B_RUN && setup.checkingB);
    sink.beginRun(&q.byRcpt, &q.expected, s.multiline, STANDARD_SMTP && !s.lockStep, counting, s.tls);
    const std::string log = std::string(WORK_DIR) + "/logs/" + LOG_NAME[kind] + "-" + s.name;
    Proc p;
    spawn(commandOf(kind, setup, s), isLimit(kind) ? log + ".out" : "/dev/null", log + ".err", setup.wrapper.empty(),
          p);
    auto limit = std::chrono::seconds(60 + s.count / 200 + static_cast<long>(q.contentBytes >> 20) / 5);
    std::string why = awaitRun(sink, p, kind, limit);
    RunStats st = sink.stats();
    if (isDaemon(kind) && why.empty())
        why = stopDaemon(p, setup, s.name);
    finish(p, std::chrono::seconds(30));
    Sample out = sampleOf(st, p, q, counting);
    std::string late = isLimit(kind) ? timeLimit(log, st, out) : "";
    if (!late.empty())
        why = late;
    if (why.empty())
        why = deliveryProblem(st, s, q, kind);
    const std::string stray = strayLine(log, kind, q);
    if (why.empty() && !stray.empty())
        why = "standard error: " + stray.substr(0, 400);
    if (why.empty() && !exitedWell(kind, p, !setup.wrapper.empty()))
        why = "unexpected exit status " + std::to_string(p.status);
    if (!why.empty())
        why = std::string(KIND_NAME[kind]) + " on set " + s.name + ": " + why + " (log " + log + ".err)";
    if (failure != nullptr)
        *failure = why;
    else if (!why.empty())
        die(why);
    return out;
}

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
