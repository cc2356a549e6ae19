// larkpost benchmark driver: one run measures the daemon beside its floor,
// the limit below the floor and Python's smtplib on the same queued sets,
// checks every message each of them delivered, and prints one table. See
// bench/README.md; driver.h lists the driver's files.
//
// This file reads the options and runs the rounds: each set in turn, each
// round every contender once on the set queued afresh, the order turning
// from round to round; then the listing runs, then the table. With
// --self-check it runs the benchmark's own check instead, and with
// --peer-messages or --peer-time the peers mode (bench/peers.sh).

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "driver.h"
#include "list_run.h"
#include "peers.h"
#include "runs.h"
#include "self_check.h"
#include "sets.h"
#include "sink.h"
#include "table.h"

namespace {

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
    bool byName = false;  // --by-name: the daemon by name beside the daemon
    std::vector<std::string> only;
    std::vector<std::string> wrapper;  // --wrap, word by word
    std::string smapsDir;              // --smaps
};

[[noreturn]] void usage()
{
    fputs("usage: larkpost_bench [--quick | --self-check] [--reps N] [--huge-reps N] [--no-smtplib] [--only SET,...]\n"
          "                     [--by-name] [--wrap CMD] [--smaps DIR] [--checking-sink] [--sink-cpus N,...]\n"
          "                     [--b-sink-cpus N,...] [--b-checking-sink]\n"
          "  sets: S-fresh S L-fresh L routes refusals scale-100 scale-1000 scale-10000 scale-100000\n"
          "        body-100MiB list, and S-lockstep in standard framing; S-starttls L-starttls S-tls\n"
          "        L-tls where the standard variant is built with OpenSSL\n",
          stderr);
    exit(2);
}

// An option without a value, set in o; false if `a` is none.
bool setFlag(Options& o, const std::string& a)
{
    if (a == "--quick")
        o.quick = true;
    else if (a == "--self-check")
        o.selfCheck = true;
    else if (a == "--checking-sink")
        o.checkingSink = true;
    else if (a == "--b-checking-sink")
        o.checkingB = true;
    else if (a == "--no-smtplib")
        o.smtplib = false;
    else if (a == "--by-name")
        o.byName = true;
    else
        return false;
    return true;
}

// Appends the pieces of v between the separators (whitespace: words).
void appendPieces(std::vector<std::string>& to, const std::string& v, char separator)
{
    std::stringstream ss(v);
    std::string piece;
    while (separator == ' ' ? static_cast<bool>(ss >> piece) : static_cast<bool>(std::getline(ss, piece, separator)))
        to.push_back(piece);
}

void appendNumbers(std::vector<int>& to, const std::string& v)
{
    std::vector<std::string> pieces;
    appendPieces(pieces, v, ',');
    for (const std::string& n : pieces)
        to.push_back(std::atoi(n.c_str()));
}

// An option with the value v, set in o; false if `a` is none.
bool setValued(Options& o, const std::string& a, const std::string& v)
{
    if (a == "--reps")
        o.reps = std::max(1, std::atoi(v.c_str()));
    else if (a == "--huge-reps")
        o.hugeReps = std::max(1, std::atoi(v.c_str()));
    else if (a == "--wrap")
        appendPieces(o.wrapper, v, ' ');
    else if (a == "--smaps")
        o.smapsDir = v;
    else if (a == "--sink-cpus")
        appendNumbers(o.sinkCpus, v);
    else if (a == "--b-sink-cpus")
        appendNumbers(o.sinkCpusB, v);
    else if (a == "--only")
        appendPieces(o.only, v, ',');
    else
        return false;
    return true;
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (setFlag(o, a))
            continue;
        if (i + 1 >= argc || !setValued(o, a, argv[i + 1]))
            usage();
        i++;
    }
    if (PYTHON[0] == '\0')
        o.smtplib = false;
    return o;
}

RunSetup setupOf(const Options& o)
{
    RunSetup setup;
    setup.wrapper = o.wrapper;
    setup.smapsDir = o.smapsDir;
    setup.sinkCpus = o.sinkCpus;
    setup.sinkCpusB = o.sinkCpusB.empty() ? o.sinkCpus : o.sinkCpusB;
    setup.checkingB = o.checkingB;
    return setup;
}

bool wanted(const Options& o, const std::string& name)
{
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

// The sets of the run; the smoke run keeps at most two rounds a set.
std::vector<SetDef> timedSets(Options& o)
{
    std::vector<SetDef> sets;
    if (o.quick) {
        o.reps = std::min(o.reps, 2);
        o.hugeReps = 1;
        sets = quickSets(o.reps);
    } else {
        sets = fullSets(o.reps, o.hugeReps);
    }
    addLockStep(sets);
    addTlsSets(sets);
    return sets;
}

bool limitB(const Options& o)
{
    return !o.sinkCpusB.empty() || o.checkingB;
}

std::vector<Kind> contenders(const Options& o)
{
    std::vector<Kind> kinds = {DAEMON_RUN, FLOOR_RUN};
    if (o.byName)
        kinds.push_back(BY_NAME_RUN);
    if (o.smtplib)
        kinds.push_back(SMTPLIB_RUN);
    kinds.push_back(LIMIT_RUN);
    kinds.push_back(LIMIT_READ_RUN);
    if (limitB(o))
        kinds.push_back(LIMIT_B_RUN);
    if (STANDARD_SMTP)
        kinds.push_back(LIMIT_PUSH_RUN);
    return kinds;
}

// The round's daemon and limits against its floor: 1 for a round where one
// of them put other bytes on the wire. The daemon may be lock-step where
// the floor pipelines, which the first round says.
int wireDifferences(const SetDef& s, const std::vector<Kind>& here, int round,
                    std::map<Kind, std::vector<Sample>>& results)
{
    int differs = 0;
    const Sample& f = results[FLOOR_RUN].back();
    for (Kind k : here) {
        if (!isDaemon(k) && !isLimit(k))
            continue;
        const Sample& x = results[k].back();
        Wire w = compareWire(x, f);
        if (w == WIRE_SAME_BUT_VOIDED && isDaemon(k)) {
            if (round == 0)
                fprintf(stderr, "bench: set %s: the daemon's bytes on the wire are the floor's %s\n",
                        s.name.c_str(), voidedNote(x, f).c_str());
        } else if (w != WIRE_SAME) {
            fprintf(stderr, "bench: set %s: the %s's bytes on the wire (%llu) differ from the floor's (%llu)\n",
                    s.name.c_str(), KIND_NAME[k], static_cast<unsigned long long>(x.wireBytes),
                    static_cast<unsigned long long>(f.wireBytes));
            differs++;
        }
    }
    return differs;
}

// Every round of the set; the rounds where bytes on the wire differed.
int runRounds(Sink& sink, const RunSetup& setup, const SetDef& s, const std::vector<Kind>& kinds, bool counting,
              std::map<Kind, std::vector<Sample>>& results)
{
    fprintf(stderr, "bench: set %s (%ld x %zu bytes), %d rounds\n", s.name.c_str(), s.count, s.bytes, s.reps);
    std::vector<Kind> here;
    for (Kind k : kinds) {
        if (runsOn(k, s))
            here.push_back(k);
    }
    Queue q;
    int differs = 0;
    for (int r = 0; r < s.reps; r++) {
        // Round r starts with the r-th contender, and so on round the
        // list: none of them always comes first after the queueing.
        for (std::size_t i = 0; i < here.size(); i++) {
            Kind k = here[(i + static_cast<std::size_t>(r)) % here.size()];
            results[k].push_back(runOne(sink, setup, k, s, q, counting));
        }
        differs += wireDifferences(s, here, r, results);
    }
    return differs;
}

ListResults listRuns(const Options& o, const RunSetup& setup)
{
    ListResults lists;
    if (!wanted(o, "list"))
        return lists;
    for (long n : o.quick ? std::vector<long>{10000, 100000} : std::vector<long>{100000, 1000000}) {
        fprintf(stderr, "bench: larkpost -q on %ld records\n", n);
        std::vector<Sample> v;
        for (int r = 0; r < (o.quick ? 1 : 3); r++)
            v.push_back(listRun(n, setup.wrapper.empty()));
        lists.emplace_back(n, v);
    }
    return lists;
}

// The timed runs and their table; 1 when some round's bytes on the wire
// differed from the floor's.
int timedRuns(Sink& sink, const RunSetup& setup, Options& o)
{
    const std::vector<SetDef> sets = timedSets(o);
    const std::vector<Kind> kinds = contenders(o);
    auto began = Clock::now();
    Results results;
    int wireDiffers = 0;
    for (const SetDef& s : sets) {
        if (wanted(o, s.name))
            wireDiffers += runRounds(sink, setup, s, kinds, !o.checkingSink, results[s.name]);
    }
    clearQueue();
    const ListResults lists = listRuns(o, setup);
    sink.stop();
    const TableNotes notes = {o.checkingSink, o.quick, limitB(o), setup, seconds(Clock::now() - began)};
    std::string table = resultTable(sets, kinds, results, lists, notes);
    fputs(table.c_str(), stdout);
    std::ofstream(std::string(WORK_DIR) + "/last-results.md") << table;
    if (wireDiffers > 0) {
        fprintf(stderr, "bench: %d rounds where the daemon's wire bytes differ from the floor's\n", wireDiffers);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strncmp(argv[1], "--peer-", 7) == 0)
        peerMode(argc, argv);
    Options o = parse(argc, argv);
    enterHome();
    const RunSetup setup = setupOf(o);
    Sink sink;
    std::string why;
    if (!sink.start({PRIMARY_RELAY, SECONDARY_RELAY}, SMTP_PORT, &why))
        die("sink: " + why);
    if (DAEMON_STARTTLS[0] != '\0' && (mkdir(TLS_CA_DIR, 0755) < 0 && errno != EEXIST))
        die(std::string(TLS_CA_DIR) + ": " + strerror(errno));
    if (DAEMON_STARTTLS[0] != '\0' && !sink.makeTls(TLS_CA_DIR, &why))
        die("sink: " + why);
    if (o.selfCheck) {
        int r = selfCheck(sink, setup, o.smtplib);
        sink.stop();
        return r;
    }
    return timedRuns(sink, setup, o);
}
