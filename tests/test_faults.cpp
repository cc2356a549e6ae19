// Nothing lost, nothing hangs: every relay fault at every step of the
// dialogue, against a small batch, and the promise checked after the faulty
// run and after the run that follows it on healthy relays:
//   - the daemon is still running, and each run ends within its time limits;
//   - a body file is deleted only when a relay accepted its message or the
//     daemon reported a verdict against it ("refused by", "not sent");
//   - every message a relay receives is one of the batch, whole, with its own
//     record's fields (no field from another record);
//   - a message reaches a relay twice only when a connection died after its
//     end-of-data mark (no reply, a reset, a close, a late reply, "421", a
//     reply of a class the end of data cannot have or whose lines disagree,
//     or one more reply than was asked for), or the relay deferred it there
//     ("4xx"): it is sent again later.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "faults.h"
#include "site.h"

namespace lp {
namespace {

// Where the fault strikes. InData: after 1000 bytes of the first message's
// data; Rset: the reset after the second message's refused recipient.
enum class At { Greeting, Helo, Mail, Rcpt, Data, InData, DataEnd, Rset, Quit };

const char* atName(At a) {
    switch (a) {
    case At::Greeting: return "Greeting";
    case At::Helo: return "Helo";
    case At::Mail: return "Mail";
    case At::Rcpt: return "Rcpt";
    case At::Data: return "Data";
    case At::InData: return "InData";
    case At::DataEnd: return "DataEnd";
    case At::Rset: return "Rset";
    case At::Quit: return "Quit";
    }
    return "?";
}

// The step whose reply the fault replaces; in the data the fault is shaped
// as the answer to it would be.
Step stepOf(At a) {
    switch (a) {
    case At::Greeting: return Step::Greeting;
    case At::Helo: return Step::Helo;
    case At::Mail: return Step::Mail;
    case At::Rcpt: return Step::Rcpt;
    case At::Data: return Step::Data;
    case At::InData:
    case At::DataEnd: return Step::DataEnd;
    case At::Rset: return Step::Rset;
    case At::Quit: return Step::Quit;
    }
    return Step::Other;
}

// The relay accepted the message: a 2xx answer within the time limit.
bool accepts(const Reply& v) {
    return v.action == Reply::Action::Send && v.delayMs < DATA_END_TIMEOUT * 1000 && !v.chunks.empty() &&
           !v.chunks[0].empty() && v.chunks[0][0] == '2';
}

struct Msg {
    QueueRecord rec;
    std::string body;
    std::string data() const { return storedMessage(rec, body); }
};

// Four messages: two for the primary, one refused there at its recipient
// (so that a reset follows), one for the secondary. The first body is long
// enough for a fault in the middle of its data.
std::vector<Msg> smallBatch() {
    std::string big;
    for (int i = 0; big.size() < 100000; i++) big += "line " + std::to_string(i) + " of the first body\n";
    return {
        {{.filepath = "out/M.1", .subject = "first", .sender = "alice", .rcpt = "ann@bbs.example.org"}, big},
        {{.filepath = "out/M.2", .subject = "second", .sender = "bob", .rcpt = "refuse@bbs.example.org"},
         "second body\n"},
        {{.filepath = "out/M.3", .subject = "third", .sender = "carol", .rcpt = "cid@mail.example.com"},
         "third body\n"},
        {{.filepath = "out/M.4", .subject = "fourth", .sender = "dave", .rcpt = "dan@sister.example.net"},
         "fourth body\n"},
    };
}

struct FaultCase {
    bool onPrimary;
    At at;
    Fault fault;
};

std::string caseName(const FaultCase& c) {
    return std::string(c.onPrimary ? "Primary" : "Secondary") + "_" + atName(c.at) + "_" + faultName(c.fault);
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << caseName(c); }

class RelayFaultTest : public SiteTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    std::vector<Msg> batch = smallBatch();

    void inject(FakeRelay& relay, At at, Fault f) {
        const Reply r = faultReply(stepOf(at), f);
        if (at == At::InData)
            relay.on(Step::Data, {Reply("354 go ahead\r\n").duringData(1000, r)});
        else
            relay.on(stepOf(at), {r});
    }

    // "refuse@" is refused at its recipient by whichever relay gets it.
    static Reply refuser(Step s, const std::string& text, const Reply& planned) {
        if (s == Step::Rcpt && text.find("refuse@") != std::string::npos &&
            planned.action == Reply::Action::Send && planned.chunks.size() == 1 &&
            planned.chunks[0] == "250 ok\r\n")
            return "550 5.1.1 no such user\r\n";
        return planned;
    }

    bool reported(const Msg& m) const {
        const std::string err = daemon->err();
        return err.find(m.rec.filepath + ": refused by ") != std::string::npos ||
               err.find(m.rec.filepath + ": not sent") != std::string::npos;
    }

    int said(const std::string& line) const {
        const std::string err = daemon->err();
        int k = 0;
        for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) k++;
        return k;
    }

    // How often the daemon reported the message deferred: each time it is
    // kept and sent again, so the relay may see it once more.
    int deferrals(const Msg& m) const { return said(m.rec.filepath + ": deferred by "); }

    // Copies of the message on both relays, and how many of them the relay
    // accepted, or left without an answer the daemon could see; a copy the
    // daemon saw deferred counts with the latter.
    // A copy whose verdict was sent but came after another reply that
    // nobody asked for is one the daemon said may arrive twice.
    void copies(const Msg& m, int& n, int& accepted, int& died) const {
        n = accepted = 0;
        int lost = 0;
        for (const FakeRelay* r : {&primary, &secondary}) {
            const auto msgs = r->messages();
            const auto verdicts = r->verdicts();
            for (std::size_t i = 0; i < msgs.size(); i++) {
                if (msgs[i] != m.data()) continue;
                n++;
                if (i < verdicts.size() && accepts(verdicts[i])) accepted++;
                if (i >= verdicts.size() || diedAfterMark(verdicts[i])) lost++;
            }
        }
        died = deferrals(m) + std::max(lost, said("; " + m.rec.filepath + " may arrive twice"));
    }

    // The promise, after a run; `final` after the healthy run.
    void checkPromise(const std::string& when, bool final) {
        SCOPED_TRACE(caseName(GetParam()) + ", " + when + "\nstderr:\n" + daemon->err());
        EXPECT_TRUE(daemon->running()) << "the daemon ended";
        for (const FakeRelay* r : {&primary, &secondary}) {
            for (const std::string& got : r->messages()) {
                bool known = false;
                for (const Msg& m : batch) known = known || got == m.data();
                EXPECT_TRUE(known) << r->address() << " received a message that was not queued:\n"
                                   << got.substr(0, 300);
            }
        }
        for (const Msg& m : batch) {
            int n, accepted, died;
            copies(m, n, accepted, died);
            const bool gone = !exists(m.rec.filepath);
            if (gone) {
                EXPECT_TRUE(accepted > 0 || reported(m))
                    << m.rec.filepath << " deleted, but no relay accepted it and no refusal was reported";
            }
            if (final) {
                EXPECT_TRUE(gone) << m.rec.filepath << " still queued after a healthy run";
            }
            EXPECT_LE(n - 1, died) << m.rec.filepath << " received " << n
                                   << " times, more than connections that died or deferred it after its data";
        }
        if (final) {
            EXPECT_FALSE(exists(queueBatch()));
            EXPECT_FALSE(exists(queueIndex()));
        }
    }
};

TEST_P(RelayFaultTest, NothingLostNothingHangs) {
    const FaultCase& c = GetParam();
    primary.intercept(refuser);
    secondary.intercept(refuser);
    inject(c.onPrimary ? primary : secondary, c.at, c.fault);
    startRelays();
    for (const Msg& m : batch) queueMessage(m.rec, m.body);

    firstRun();  // bounded: the run ends within its time limits or this fails
    checkPromise("after the faulty run", false);
    if (exists(queueBatch()) || exists(queueIndex())) {
        nextRun(primary.connections() + 1, secondary.connections() + 1);
        ASSERT_TRUE(daemon->waitTitle(kSleeping, 15000)) << caseName(c) << ": second run did not end";
    }
    checkPromise("after the healthy run", true);
}

std::vector<FaultCase> faultCases() {
    std::vector<Fault> all;
    for (Fault f : kFaults)
        if (f != Fault::Late) all.push_back(f);
    std::vector<FaultCase> cases;
    for (At at : {At::Greeting, At::Helo, At::Mail, At::Rcpt, At::Data, At::InData, At::DataEnd, At::Rset,
                  At::Quit})
        for (Fault f : all) cases.push_back({true, at, f});
    // A reply after the time limit matters where the relay may act on it.
    cases.push_back({true, At::Greeting, Fault::Late});
    cases.push_back({true, At::DataEnd, Fault::Late});
    // The secondary: at its greeting the run falls back to the primary.
    for (At at : {At::Greeting, At::DataEnd})
        for (Fault f : all) cases.push_back({false, at, f});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RelayFaultTest, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
}  // namespace lp
