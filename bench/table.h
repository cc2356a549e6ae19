// The figures of a timed run, as the one table it prints (Markdown, also
// written to last-results.md): per set and contender the wall time, the
// rates, the CPU and the peak RSS as medians with their spread; the ratios
// pair by pair (round i of a contender against round i of the floor and of
// each limit); then the lines under them (how busy the sink was, its
// processors, scaling, what PIPELINING saves), the listing runs and what
// the sink checked.
#ifndef LARKPOST_BENCH_TABLE_H
#define LARKPOST_BENCH_TABLE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runs.h"
#include "sets.h"

// Each set's samples, by contender, in the order of their rounds.
using Results = std::map<std::string, std::map<Kind, std::vector<Sample>>>;
// The listing runs: the number of records and the runs' samples.
using ListResults = std::vector<std::pair<long, std::vector<Sample>>>;

// What the lines under the tables say of the run beyond its samples.
struct TableNotes {
    bool checkingSink;  // the timed runs on the checking sink
    bool quick;         // the smoke run's sets: scaling from scale-100
    bool limitB;        // a second limit in every round (--b-sink-cpus, --b-checking-sink)
    RunSetup setup;
    double wholeRun;  // seconds
};

std::string resultTable(const std::vector<SetDef>& sets, const std::vector<Kind>& kinds, Results& results,
                        const ListResults& lists, const TableNotes& notes);

#endif
