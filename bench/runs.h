// One delivery run of one contender on a freshly queued set (runOne): the
// contenders, what a run yields (Sample), the settings every run of one
// benchmark shares (RunSetup), and how a contender's bytes on the wire
// compare with the floor's. A run is checked in full: every message at the
// sink, the home left behind, the contender's standard error and its exit.
#ifndef LARKPOST_BENCH_RUNS_H
#define LARKPOST_BENCH_RUNS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sets.h"
#include "sink.h"

// LIMIT_B_RUN is the limit again, on a sink run otherwise (--b-sink-cpus,
// --b-checking-sink), so that its ratio to the limit shows what that
// changes. LIMIT_PUSH_RUN is the limit of the daemon's pipelined dialogue,
// the next envelope behind each end-of-data mark (floor --limit-push); it
// runs only where the sink offers PIPELINING (see runsOn). LIMIT_READ_RUN
// is the limit with every body file read in the timed part (floor
// --limit-read): what reading the bodies costs any client. BY_NAME_RUN is
// the daemon built with its primary relay given by host name
// (LARKPOST_BENCH_NAME, localhost unless told), looked up at the run's
// connection (--by-name): what a name costs against the address.
enum Kind { DAEMON_RUN, FLOOR_RUN, SMTPLIB_RUN, LIMIT_RUN, LIMIT_B_RUN, LIMIT_PUSH_RUN, LIMIT_READ_RUN, BY_NAME_RUN };
extern const char* const KIND_NAME[];

bool isLimit(int kind);
// The daemon, by address or by name.
bool isDaemon(int kind);
// Whether the contender runs on the set: the push limit only where the
// sink offers PIPELINING (without it the push limit is the limit); the
// daemon by name only where nothing is refused (its refusal lines name
// the primary as it does).
bool runsOn(Kind k, const SetDef& s);

struct Sample {
    double wall = 0, cpu = 0;
    long rssKiB = 0;
    std::uint64_t wireHash = 0, wireBytes = 0, contentBytes = 0;
    std::uint64_t lockStepHash = 0, lockStepBytes = 0;  // without the voided "data" commands
    long voidedData = 0;
    double sinkCpu = 0;  // the sink's connection threads, seconds
    bool counted = false;  // on the counting sink: its hashes are of lengths only
};

struct RunSetup {
    // Words put before every contender's command line (--wrap), for
    // profiling runs such as --wrap "strace -c -f -o /tmp/trace": figures
    // are then the wrapper's, and the daemon's title is not checked.
    std::vector<std::string> wrapper;
    // Where the daemon's memory map goes (--smaps DIR): /proc/PID/smaps,
    // read when its run is over and before it is stopped, a file a run,
    // named by the set and the daemon's process id; empty: nowhere.
    std::string smapsDir;
    // The sink's processors for every run but LIMIT_B_RUN, and for those;
    // and whether those check every message.
    std::vector<int> sinkCpus, sinkCpusB;
    bool checkingB = false;
};

// One delivery run of one contender on a freshly queued set, on a sink that
// checks every message or only counts them. A run that is wrong in any way
// ends the benchmark, unless `failure` is given: then it receives the reason.
Sample runOne(Sink& sink, const RunSetup& setup, Kind kind, const SetDef& s, Queue& q, bool counting,
              std::string* failure = nullptr);

// How a contender's bytes on the wire compare with the floor's. Where the
// relay offers PIPELINING and one of them takes it and the other does not,
// they may differ by the "data" that a pipelined group sends after its
// recipient was refused, and by nothing else.
enum Wire { WIRE_SAME, WIRE_SAME_BUT_VOIDED, WIRE_DIFFERENT };

Wire compareWire(const Sample& x, const Sample& floor);
// "but for the N "data" commands that ... pipelined after a refused recipient"
std::string voidedNote(const Sample& x, const Sample& floor);

#endif
