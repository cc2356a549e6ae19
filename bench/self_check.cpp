// The benchmark's own check (see self_check.h).
//
// The mixed set routes half its mail to the secondary relay, has every
// fifth refused and replies in several lines. In standard framing the sink
// offers PIPELINING, which the floor takes and the daemon may ignore, and a
// lock-step copy of the mixed set does not; the mixed sets' records then
// hold time stamps the Date: line must not take and body names whose
// bytes the Message-ID:'s hash takes as they stand. The mixed set alternates its relays, so nothing
// there goes behind an end-of-data mark: the refusals set, all on the
// primary, has the daemon and the push limit meet refusals among the
// replies to an envelope sent behind the mark.
#include "self_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"

namespace {

struct Tally {
    int passed = 0, failed = 0;
    void count(bool ok) { (ok ? passed : failed)++; }
};

// A set of the check, the floor's faults on the checking sink, and those
// the counting sink must catch too.
struct CheckSet {
    SetDef set;
    std::vector<const char*> faults, countedFaults;
};

std::vector<CheckSet> checkSets()
{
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
    return sets;
}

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
void faultRuns(Sink& sink, const RunSetup& setup, const SetDef& s, const std::vector<const char*>& faults,
               bool counting, Queue& q, Tally& t)
{
    for (const char* fault : faults) {
        setenv("LARKPOST_BENCH_FAULT", fault, 1);
        std::string why;
        runOne(sink, setup, FLOOR_RUN, s, q, counting, &why);
        bool caught = !why.empty();
        printf("%s: floor with fault %s on %s%s: %s\n", caught ? "ok" : "FAIL", fault, s.name.c_str(),
               sinkNote(counting), caught ? why.c_str() : "passed unnoticed");
        t.count(caught);
    }
    unsetenv("LARKPOST_BENCH_FAULT");
}

// The daemon and the limits must put the floor's bytes on the wire
// (counted: as many of them); the limits pipeline where the floor does,
// the daemon may not yet.
void wireCheck(Kind k, const SetDef& s, bool counting, const Sample& x, const Sample& floor, Tally& t)
{
    Wire w = compareWire(x, floor);
    bool same = w == WIRE_SAME || (w == WIRE_SAME_BUT_VOIDED && k == DAEMON_RUN);
    printf("%s: %s on %s%s: %s bytes on the wire as the floor%s\n", same ? "ok" : "FAIL", KIND_NAME[k],
           s.name.c_str(), sinkNote(counting),
           same ? (counting ? "as many" : "the same") : (counting ? "not as many" : "not the same"),
           w == WIRE_SAME_BUT_VOIDED ? (" " + voidedNote(x, floor)).c_str() : "");
    t.count(same);
}

// The floor writing a byte at a time: small sets only, and none where a
// pipelined group's refused recipient voids its "data", which the sink
// tells by the read that brought both. The run must pass.
void dribbleRun(Sink& sink, const RunSetup& setup, const SetDef& s, bool counting, Queue& q, Tally& t)
{
    if (s.bytes * static_cast<std::size_t>(s.count) > 100000 || (STANDARD_SMTP && !s.lockStep && s.refuseEvery > 0))
        return;
    setenv("LARKPOST_BENCH_FAULT", "dribble", 1);
    std::string why;
    runOne(sink, setup, FLOOR_RUN, s, q, counting, &why);
    unsetenv("LARKPOST_BENCH_FAULT");
    printf("%s: floor writing a byte at a time on %s%s%s%s\n", why.empty() ? "ok" : "FAIL", s.name.c_str(),
           sinkNote(counting), why.empty() ? delivered(counting) : ": ", why.c_str());
    t.count(why.empty());
}

// The honest contenders, then the floor writing a byte at a time: every
// run must pass.
void honestRuns(Sink& sink, const RunSetup& setup, const SetDef& s, bool counting, bool smtplib, Queue& q,
                Tally& t)
{
    std::vector<Kind> honest = {FLOOR_RUN, DAEMON_RUN, LIMIT_RUN, LIMIT_READ_RUN};
    if (runsOn(LIMIT_PUSH_RUN, s))
        honest.push_back(LIMIT_PUSH_RUN);
    if (smtplib)
        honest.push_back(SMTPLIB_RUN);
    Sample floor;
    for (Kind k : honest) {
        std::string why;
        Sample x = runOne(sink, setup, k, s, q, counting, &why);
        printf("%s: %s on %s%s%s%s\n", why.empty() ? "ok" : "FAIL", KIND_NAME[k], s.name.c_str(),
               sinkNote(counting), why.empty() ? delivered(counting) : ": ", why.c_str());
        t.count(why.empty());
        if (k == FLOOR_RUN)
            floor = x;
        if (k == DAEMON_RUN || isLimit(k))
            wireCheck(k, s, counting, x, floor, t);
    }
    dribbleRun(sink, setup, s, counting, q, t);
}

}  // namespace

int selfCheck(Sink& sink, const RunSetup& setup, bool smtplib)
{
    const std::vector<CheckSet> sets = checkSets();
    Tally t;
    Queue q;
    for (bool counting : {false, true}) {
        for (const CheckSet& c : sets) {
            faultRuns(sink, setup, c.set, counting ? c.countedFaults : c.faults, counting, q, t);
            honestRuns(sink, setup, c.set, counting, smtplib, q, t);
        }
    }
    clearQueue();
    printf("%d passed, %d failed\n", t.passed, t.failed);
    return t.failed == 0 ? 0 : 1;
}
