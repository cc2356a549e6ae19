// The table of a timed run (see table.h).
#include "table.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "config.h"
#include "driver.h"

namespace {

// Turns the samples of a timed run into the Markdown text that resultTable() returns. It hands one
// string stream to a row or line writer for each section in turn, and each appends its part or,
// where its sets did not run, may leave it out. The writers gather one figure per round into a
// vector, spread() reduces that to median, minimum and maximum, and the show functions format it.
// Times are held in seconds and sizes in bytes or KiB until they are formatted. Two kinds of
// quotient appear: ratio() divides round by round and then takes the median, while the scaling,
// PIPELINING and TLS lines divide one median by another.
struct Spread {
    double median, min, max;
};

// Takes its own copy, so that sorting leaves the caller's vector in round order. The vector must
// hold at least one value, since front(), back() and the median all read elements.
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    // An even count has no middle element, so the two beside the middle are averaged: 1, 2, 3, 10
    // gives 2.5, while 1, 2, 10 gives 2.
    double m = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {m, v.front(), v.back()};
}

// x with this many decimals
std::string fmt(int decimals, double x)
{
    // snprintf cuts a text that would not fit in the buffer rather than writing past it; a
    // quotient by zero comes out as "inf" or "nan".
    char b[64];
    snprintf(b, sizeof b, "%.*f", decimals, x);
    return b;
}

// Takes seconds and shows milliseconds. The decimals are chosen for each of the three figures by
// itself, from its value in seconds: 0.01234 shows as 12.34, 2.5 as 2500.0 and 12.3 as 12300, so
// one cell may mix precisions.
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

// Drops the decimal from 100 up, where it says little: 250.4 shows as 250, 42.31 as 42.3.
std::string showRate(double x)
{
    return x >= 100 ? fmt(0, x) : fmt(1, x);
}

// "2000 × 1 KiB" and the like.
std::string sizeOf(const SetDef& s)
{
    return std::to_string(s.count) + " × " +
           (s.bytes >= MiB ? std::to_string(s.bytes / MiB) + " MiB" : std::to_string(s.bytes / KiB) + " KiB");
}

// Needs at least one sample in v, for spread() and for v[0].
void contenderRow(std::ostringstream& t, const SetDef& s, Kind k, const std::vector<Sample>& v)
{
    std::vector<double> wall, cpu, rss;
    for (const Sample& x : v) {
        wall.push_back(x.wall);
        cpu.push_back(x.cpu);
        rss.push_back(static_cast<double>(x.rssKiB));
    }
    Spread w = spread(wall), c = spread(cpu), m = spread(rss);
    // The content size is read from the first round and stands for all of them. Both rates divide
    // by the median wall time: 2000 messages with a median of 0.5 s show as 4000 msg/s.
    double mib = static_cast<double>(v[0].contentBytes) / static_cast<double>(MiB);
    t << "| " << s.name << " (" << sizeOf(s) << ", " << v.size() << " runs) | " << KIND_NAME[k] << " | "
      << showTime(w) << " | " << showRate(static_cast<double>(s.count) / w.median) << " | "
      << showRate(mib / w.median) << " | " << showTime(c) << " | " << fmt(0, m.median) << " ("
      << fmt(0, m.max) << ") |\n";
}

void contenderRows(std::ostringstream& t, const std::vector<SetDef>& sets, const std::vector<Kind>& kinds,
                   Results& results)
{
    t << "| set | contender | wall ms, median (min–max) | msg/s | MiB/s | CPU ms, median (min–max) | peak RSS KiB, median (max) |\n"
      << "|---|---|---|---|---|---|---|\n";
    for (const SetDef& s : sets) {
        // Asked before any operator[], which would add an empty entry for a set that did not run.
        if (results.count(s.name) == 0)
            continue;
        for (Kind k : kinds) {
            if (results[s.name].count(k) != 0)
                contenderRow(t, s, k, results[s.name][k]);
        }
    }
}

// The contender's wall (or CPU) over the other's, round by round, or "–".
std::string ratio(std::map<Kind, std::vector<Sample>>& set, Kind k, Kind other, bool wallRatio)
{
    // Leaves before the lookups below when there is nothing to compare with. The contender k
    // itself is not looked for, so the caller must know that it has samples.
    if (k == other || set.count(other) == 0)
        return "–";
    std::vector<double> r;
    const auto& d = set[k];
    const auto& x = set[other];
    // Sample i of one is paired with sample i of the other, so both lists must be in round order
    // and the other at least as long. Walls of 2 and 3 s against 1 and 2 s give 2.0 and 1.5, shown
    // with a median of 1.75. The CPU divisor is held at a microsecond or more, because a short run
    // may measure as zero.
    for (std::size_t i = 0; i < d.size(); i++)
        r.push_back(wallRatio ? d[i].wall / x[i].wall : d[i].cpu / std::max(x[i].cpu, 1e-6));
    return showRatio(spread(r));
}

void ratioRows(std::ostringstream& t, const std::vector<SetDef>& sets, const std::vector<Kind>& kinds,
               Results& results)
{
    // The heading, the rule under it and the rows each add the two push columns under the same
    // STANDARD_SMTP test; all three must change together, or the cells no longer line up.
    t << "\nRatios, pair by pair (round i of a contender against round i of the floor or the limit), median (min–max):\n\n"
      << "| set | contender | wall / floor | CPU / floor | wall / limit | CPU / limit | wall / limit read | CPU / limit read |"
      << (STANDARD_SMTP ? " wall / limit push | CPU / limit push |" : "") << "\n"
      << "|---|---|---|---|---|---|---|---|" << (STANDARD_SMTP ? "---|---|" : "") << "\n";
    for (const SetDef& s : sets) {
        if (results.count(s.name) == 0)
            continue;
        auto& set = results[s.name];
        for (Kind k : kinds) {
            // The limit is what the others are divided by, so it gets no row. The floor does get
            // one, with "–" in its own two columns.
            if (k == LIMIT_RUN || set.count(k) == 0)
                continue;
            t << "| " << s.name << " | " << KIND_NAME[k] << " | " << ratio(set, k, FLOOR_RUN, true) << " | "
              << ratio(set, k, FLOOR_RUN, false) << " | " << ratio(set, k, LIMIT_RUN, true) << " | "
              << ratio(set, k, LIMIT_RUN, false) << " | " << ratio(set, k, LIMIT_READ_RUN, true) << " | "
              << ratio(set, k, LIMIT_READ_RUN, false) << " |";
            if (STANDARD_SMTP)
                t << " " << ratio(set, k, LIMIT_PUSH_RUN, true) << " | " << ratio(set, k, LIMIT_PUSH_RUN, false)
                  << " |";
            t << "\n";
        }
    }
}

// How busy the sink was while the limit ran: far from 1, it was not what
// the limit waited on.
void sinkBusyLine(std::ostringstream& t, const std::vector<SetDef>& sets, Results& results, bool checkingSink)
{
    t << "\nSink busy (its connection threads' CPU / the run's wall), median of the limit's rounds:";
    for (const SetDef& s : sets) {
        std::vector<double> busy;
        for (const Sample& x : results.count(s.name) != 0 ? results[s.name][LIMIT_RUN] : std::vector<Sample>())
            busy.push_back(x.sinkCpu / std::max(x.wall, 1e-6));
        // A set without samples of the limit is left out, as spread() cannot take an empty vector.
        if (!busy.empty())
            t << " " << s.name << " " << fmt(2, spread(busy).median) << ";";
    }
    t << (checkingSink ? " the sink checking every message\n" : " the sink counting\n");
}

std::string cpuList(const std::vector<int>& v)
{
    std::string l;
    for (int c : v)
        l += (l.empty() ? "" : ",") + std::to_string(c);
    // An empty list means that the threads were not bound to processors, as in Sink::pin().
    return l.empty() ? std::string("any") : l;
}

void processorsLine(std::ostringstream& t, const TableNotes& notes)
{
    if (notes.setup.sinkCpus.empty() && !notes.limitB)
        return;
    t << "\nThe sink's threads on processors " << cpuList(notes.setup.sinkCpus)
      << "; limit B: the limit again in every round, "
      << "the sink's threads on " << cpuList(notes.setup.sinkCpusB)
      << (notes.setup.checkingB ? ", the sink checking every message" : "") << "\n";
}

// The set must hold samples of k: operator[] makes an empty list for an absent one, and spread()
// needs a value.
double medianWall(Results& results, const std::string& name, Kind k)
{
    std::vector<double> w;
    for (const Sample& x : results[name][k])
        w.push_back(x.wall);
    return spread(w).median;
}

// Seconds per message. The count comes from the set's definition, not from the samples; a name
// that is not in sets leaves it at 0 and the result infinite.
double perMessage(const std::vector<SetDef>& sets, Results& results, const std::string& name, Kind k)
{
    double wall = medianWall(results, name, k);
    long count = 0;
    for (const SetDef& s : sets)
        count = s.name == name ? s.count : count;
    return wall / static_cast<double>(count);
}

void scalingLine(std::ostringstream& t, const std::vector<SetDef>& sets, Results& results, bool quick)
{
    // The quick run compares 100 messages with 1000, so there "big" is the smaller set.
    std::string small = "scale-1000", big = quick ? "scale-100" : "scale-100000";
    if (results.count(small) == 0 || results.count(big) == 0)
        return;
    double bigDaemon = perMessage(sets, results, big, DAEMON_RUN);
    double smallDaemon = perMessage(sets, results, small, DAEMON_RUN);
    // substr(6) cuts "scale-" and leaves the number. A quotient of 1.00 means that the time per
    // message did not change with the number of messages: 200 µs against 250 µs shows as 0.80.
    t << "\nScaling: time per message at " << big.substr(6) << " / at " << small.substr(6) << ": larkpost "
      << fmt(2, bigDaemon / smallDaemon) << " (" << fmt(1, bigDaemon * 1e6) << " µs vs "
      << fmt(1, smallDaemon * 1e6) << " µs), floor "
      << fmt(2, perMessage(sets, results, big, FLOOR_RUN) / perMessage(sets, results, small, FLOOR_RUN)) << "\n";
}

void pipeliningLine(std::ostringstream& t, const std::vector<Kind>& kinds, Results& results)
{
    if (results.count("S") == 0 || results.count("S-lockstep") == 0)
        return;
    t << "\nPIPELINING: wall of S (offered) / S-lockstep (not offered), medians:";
    for (Kind k : kinds) {
        if (results["S"].count(k) == 0 || results["S-lockstep"].count(k) == 0)
            continue;
        // Below 1, offering PIPELINING saved time: 80 ms against 100 ms shows as 0.80.
        double offered = medianWall(results, "S", k), lockStep = medianWall(results, "S-lockstep", k);
        t << (k == kinds.front() ? " " : ", ") << KIND_NAME[k] << " " << fmt(2, offered / lockStep) << " ("
          << fmt(1, offered * 1e3) << " ms vs " << fmt(1, lockStep * 1e3) << " ms)";
    }
    t << "\n";
}

// What the primary by host name costs against its address: the daemon by
// name over the daemon, round by round, in each set both ran.
void byNameLine(std::ostringstream& t, const std::vector<SetDef>& sets, Results& results)
{
    std::string line;
    for (const SetDef& s : sets) {
        // Only the run by name is looked for here; where the daemon by address has no samples,
        // ratio() answers "–".
        if (results.count(s.name) == 0 || results[s.name].count(BY_NAME_RUN) == 0)
            continue;
        auto& set = results[s.name];
        line += (line.empty() ? " " : "; ") + s.name + " wall " + ratio(set, BY_NAME_RUN, DAEMON_RUN, true) +
                ", CPU " + ratio(set, BY_NAME_RUN, DAEMON_RUN, false);
    }
    // The sets' parts are gathered first so that the heading is written only when there is
    // something to put under it.
    if (!line.empty())
        t << "\nBy name (" << KIND_NAME[BY_NAME_RUN] << " / " << KIND_NAME[DAEMON_RUN]
          << ", pair by pair), median (min–max):" << line << "\n";
}

// The field is a pointer to member, so one function serves wall and CPU, which are both double.
double medianOf(Results& results, const std::string& name, Kind k, double Sample::*field)
{
    std::vector<double> v;
    for (const Sample& x : results[name][k])
        v.push_back(x.*field);
    return spread(v).median;
}

// Apart from medianOf() because rssKiB is a long, which a pointer to a double member cannot name.
// The cast drops a half: 1000 and 1001 KiB give 1000.
long medianRss(Results& results, const std::string& name, Kind k)
{
    std::vector<double> v;
    for (const Sample& x : results[name][k])
        v.push_back(static_cast<double>(x.rssKiB));
    return static_cast<long>(spread(v).median);
}

// Each TLS set against its clear-text set, medians: the daemon's and the
// limit's wall and CPU, and the daemon's peak RSS.
void tlsLines(std::ostringstream& t, const std::vector<SetDef>& sets, Results& results)
{
    bool first = true;
    for (const SetDef& s : sets) {
        const std::string clear = clearSetOf(s);
        if (s.tls == SINK_CLEAR || results.count(s.name) == 0 || results.count(clear) == 0)
            continue;
        // Written at the first set that has its clear-text counterpart, so a run without such a
        // pair gets no heading.
        if (first)
            t << "\nTLS against clear text, medians (wall, CPU; the daemon's peak RSS):\n";
        first = false;
        t << "- " << s.name << " / " << clear << ":";
        for (Kind k : {DAEMON_RUN, LIMIT_RUN}) {
            if (results[s.name].count(k) == 0 || results[clear].count(k) == 0)
                continue;
            double wall = medianOf(results, s.name, k, &Sample::wall);
            double cpu = medianOf(results, s.name, k, &Sample::cpu);
            t << (k == DAEMON_RUN ? " " : "; ") << KIND_NAME[k] << " wall "
              << fmt(2, wall / medianOf(results, clear, k, &Sample::wall)) << " (" << fmt(1, wall * 1e3)
              << " ms), CPU " << fmt(2, cpu / medianOf(results, clear, k, &Sample::cpu)) << " ("
              << fmt(1, cpu * 1e3) << " ms)";
        }
        if (results[s.name].count(DAEMON_RUN) != 0 && results[clear].count(DAEMON_RUN) != 0)
            t << "; peak RSS " << medianRss(results, s.name, DAEMON_RUN) << " KiB against "
              << medianRss(results, clear, DAEMON_RUN) << " KiB";
        t << "\n";
    }
}

void listingRows(std::ostringstream& t, const ListResults& lists)
{
    if (lists.empty())
        return;
    t << "\n| `larkpost -q`, records | wall ms, median (min–max) | µs per record | CPU ms | peak RSS KiB |\n"
      << "|---|---|---|---|---|\n";
    for (const auto& l : lists) {
        std::vector<double> wall, cpu;
        // The largest of all the runs, unlike the contenders' table, which shows the median and
        // puts the largest in brackets.
        long rss = 0;
        for (const Sample& x : l.second) {
            wall.push_back(x.wall);
            cpu.push_back(x.cpu);
            rss = std::max(rss, x.rssKiB);
        }
        Spread w = spread(wall);
        // Median seconds over records, in microseconds: 0.5 s for 10000 records shows as 50.000.
        t << "| " << l.first << " | " << showTime(w) << " | "
          << fmt(3, w.median / static_cast<double>(l.first) * 1e6) << " | " << showTime(spread(cpu)) << " | "
          << rss << " |\n";
    }
}

}  // namespace

// The results are not const because the helpers read them with operator[], which std::map offers
// only on a map it may add to.
std::string resultTable(const std::vector<SetDef>& sets, const std::vector<Kind>& kinds, Results& results,
                        const ListResults& lists, const TableNotes& notes)
{
    std::ostringstream t;
    contenderRows(t, sets, kinds, results);
    ratioRows(t, sets, kinds, results);
    sinkBusyLine(t, sets, results, notes.checkingSink);
    processorsLine(t, notes);
    scalingLine(t, sets, results, notes.quick);
    pipeliningLine(t, kinds, results);
    byNameLine(t, sets, results);
    tlsLines(t, sets, results);
    listingRows(t, lists);
    t << (notes.checkingSink ? "\nEvery message checked at the sink (sender, length, hash of the unstuffed data); "
                             : "\nEvery message counted at the sink (its sender, its relay, each recipient once; "
                               "its bytes only with --checking-sink); ")
      << "whole run " << fmt(0, notes.wholeRun) << " s.\n";
    return t.str();
}
