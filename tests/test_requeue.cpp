// Messages that do not go in this run: a temporary refusal queues the message
// again, a lost connection queues what the run did not handle, and a message
// older than the queue lifetime is given up; and replies that reach the
// daemon in pieces.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <sys/time.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "on_disk.h"
#include "site.h"

namespace lp {
namespace {

static_assert(QUEUE_LIFETIME == 432000, "the ages below are set around the default lifetime of 5 days");

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// Message n: body out/M.<n>, subject "m<n>", from alice, to `rcpt`.
QueueRecord msg(int n, const std::string& rcpt = "a@bbs.example.org") {
    return {.filepath = "out/M." + std::to_string(n), .subject = "m" + std::to_string(n), .sender = "alice",
            .username = "Alice", .rcpt = rcpt};
}

std::string bodyOf(const QueueRecord& r) {
    return "body of " + r.subject + "\n";
}

// The data of a message as the relay stores it (its body is one line).
std::string stored(const QueueRecord& r) {
    const std::string b = bodyOf(r);
    return header(r.sender, r.rcpt, r.subject) + (STANDARD_SMTP ? b.substr(0, b.size() - 1) + "\r\n" : b + "\n");
}

// Every command of a message the relay accepts, its data and the mark.
std::string wire(const QueueRecord& r) {
    return accepted(r.sender, r.rcpt, stored(r) + "." + EOL);
}

std::string senderOf(const QueueRecord& r) {
    return r.sender + ".bbs@" MAIL_DOMAIN;
}

// The commands of a message up to and including the one whose reply is at `s`.
std::string upTo(const QueueRecord& r, Step s) {
    switch (s) {
    case Step::Mail: return mailFrom(senderOf(r));
    case Step::Rcpt: return mailFrom(senderOf(r)) + rcptTo(r.rcpt);
    case Step::Data: return mailFrom(senderOf(r)) + rcptTo(r.rcpt) + DATA;
    default: return wire(r);
    }
}

void queue(const QueueRecord& r) {
    queueMessage(r, bodyOf(r));
}

// How many copies of the message the relay has stored.
int copies(const FakeRelay& relay, const QueueRecord& r) {
    int n = 0;
    for (const std::string& m : relay.messages()) n += m == stored(r);
    return n;
}

std::optional<std::string> index() {
    return readFile(queueIndex());
}

void setModified(const std::string& path, long age) {
    const time_t t = std::time(nullptr) - age;
    const struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(homePath(path).c_str(), tv), 0);
}

const std::string kLater = "451 4.7.1 try again later";

std::string deferred(const QueueRecord& r, const std::string& reply, const char* relay = PRIMARY_RELAY) {
    return r.filepath + ": deferred by " + relay + ": " + reply + "\n";
}

// --- a temporary refusal ---------------------------------------------------------

struct RefusalCase {
    const char* name;
    Step step;
    std::string reply;  // the relay's reply to message 1 at the step
    std::string line;   // its first line, as quoted
    bool temporary;
    bool rset;  // whether the transaction is reset after it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DeferralTest : public SiteTest, public ::testing::WithParamInterface<RefusalCase> {};

// Message 1 is refused, message 2 goes on the same connection. A temporary
// refusal keeps message 1: its record, byte for byte, goes to the end of the
// index and the run after sends it. A permanent one deletes it.
TEST_P(DeferralTest, TemporaryKeepsTheMessagePermanentDeletesIt) {
    const RefusalCase& c = GetParam();
    QueueRecord one = msg(1);
    // Every byte of the record is the writer's: integers, gaps, the pointer slot.
    one.mailtime = static_cast<std::int32_t>(std::time(nullptr) - 60);
    one.method = 2;
    one.niamod = 0xdeadbeef;
    one.gap = '!';
    const QueueRecord two = msg(2, "b@bbs.example.org");
    primary.on(c.step, {c.reply});
    startRelays();
    queue(one);
    queue(two);
    firstRun();

    EXPECT_EQ(primary.transcript(0), HELO + upTo(one, c.step) + (c.rset ? RSET : "") + wire(two) + QUIT);
    EXPECT_EQ(copies(primary, two), 1);
    EXPECT_FALSE(exists(two.filepath));
    EXPECT_FALSE(exists(queueBatch()));
    if (!c.temporary) {
        EXPECT_EQ(daemon->err(), one.filepath + ": refused by 127.0.0.1: " + c.line + "\n");
        EXPECT_FALSE(exists(one.filepath));
        EXPECT_FALSE(exists(queueIndex()));
        return;
    }
    EXPECT_EQ(daemon->err(), deferred(one, c.line));
    EXPECT_TRUE(exists(one.filepath));
    EXPECT_EQ(index(), layoutRecord(one));

    nextRun(2, 2);  // the relay accepts it now
    EXPECT_EQ(primary.transcript(1), HELO + wire(one) + QUIT);
    EXPECT_FALSE(exists(one.filepath));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(daemon->err(), deferred(one, c.line));
}

// No transaction is open after a refused "mail from", and the reply to the
// end of the data closes one: neither is followed by "rset".
INSTANTIATE_TEST_SUITE_P(
    Steps, DeferralTest,
    ::testing::Values(
        RefusalCase{"TemporaryAtMailFrom", Step::Mail, kLater + "\r\n", kLater, true, false},
        RefusalCase{"TemporaryAtRcptTo", Step::Rcpt, kLater + "\r\n", kLater, true, true},
        RefusalCase{"TemporaryAtData", Step::Data, "452 4.3.1 out of memory\r\n", "452 4.3.1 out of memory", true,
                    true},
        RefusalCase{"TemporaryAtEndOfData", Step::DataEnd, kLater + "\r\n", kLater, true, false},
        RefusalCase{"TemporaryMultiLine", Step::Rcpt, "450-4.2.0 mailbox busy\r\n450 4.2.0 come back later\r\n",
                    "450-4.2.0 mailbox busy", true, true},
        RefusalCase{"PermanentAtMailFrom", Step::Mail, "553 5.1.8 bad sender\r\n", "553 5.1.8 bad sender", false,
                    false},
        RefusalCase{"PermanentAtRcptTo", Step::Rcpt, "550 5.1.1 no such user\r\n", "550 5.1.1 no such user", false,
                    true},
        RefusalCase{"PermanentAtEndOfData", Step::DataEnd, "554 5.7.1 rejected\r\n", "554 5.7.1 rejected", false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteTest, TemporaryRefusalBySecondaryNamesIt) {
    secondary.on(Step::Rcpt, {kLater + "\r\n"});
    startRelays();
    const QueueRecord one = msg(1, "carol@mail.example.com");
    queue(one);
    firstRun();
    EXPECT_EQ(daemon->err(), deferred(one, kLater, SECONDARY_RELAY));
    EXPECT_TRUE(exists(one.filepath));
    EXPECT_EQ(index(), layoutRecord(one));
}

// --- a refusal in place of a relay that is down ----------------------------------

// The secondary is down, and the primary, standing in for it, refuses what is
// not its own to relay: no verdict on the message, which its relay never saw.
// It waits as a deferred one does (rset after the refusal, the record at the
// end of the index) and goes to its relay once that is back. The primary's
// refusal of its own mail, and an address that cannot be sent, stay as they
// are.
TEST_F(SiteTest, RefusalInPlaceOfARelayThatIsDownDefersTheMessage) {
    const QueueRecord own = msg(1, "nobody@bbs.example.org"), outside = msg(4, "carol@mail.example.com");
    const QueueRecord broken = msg(5, "dave\n@mail.example.com");
    primary.intercept([](Step s, const std::string& text, const Reply& planned) {
        if (s != Step::Rcpt) return planned;
        if (text.find("nobody@") != std::string::npos) return Reply("550 5.1.1 no such user\r\n");
        return text.find("@mail.example.com") != std::string::npos ? Reply("554 5.7.1 Relay access denied\r\n")
                                                                  : planned;
    });
    ASSERT_TRUE(primary.start());
    for (const QueueRecord& r : {own, outside, broken}) queue(r);
    firstRun();
    const std::string err =
        "127.0.0.2: Connection refused\n"
        "out/M.1: refused by 127.0.0.1: 550 5.1.1 no such user\n"
        "out/M.4: deferred: refused by 127.0.0.1 in place of 127.0.0.2: 554 5.7.1 Relay access denied\n"
        "out/M.5: not sent to 127.0.0.1: address holds a line break\n";
    EXPECT_EQ(daemon->err(), err);
    EXPECT_EQ(primary.transcript(0), HELO + upTo(own, Step::Rcpt) + RSET + upTo(outside, Step::Rcpt) + RSET + QUIT);
    EXPECT_FALSE(exists(own.filepath));
    EXPECT_TRUE(exists(outside.filepath));
    EXPECT_FALSE(exists(broken.filepath));
    EXPECT_EQ(index(), layoutRecord(outside));

    ASSERT_TRUE(secondary.start());
    nextRun(2, 1);
    EXPECT_EQ(copies(secondary, outside), 1);
    EXPECT_EQ(copies(primary, outside), 0);
    EXPECT_FALSE(exists(outside.filepath));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_EQ(daemon->err(), err);  // nothing more
}

// Past the lifetime such a message is given up, as a deferred one is, and
// the line says whose refusal it met.
TEST_F(SiteTest, OldMessageRefusedInPlaceOfItsRelayIsGivenUp) {
    QueueRecord old = msg(4, "carol@mail.example.com");
    old.mailtime = static_cast<std::int32_t>(std::time(nullptr) - 6 * kDay - kHour);
    primary.on(Step::Rcpt, {"554 5.7.1 Relay access denied\r\n"});
    ASSERT_TRUE(primary.start());
    queue(old);
    firstRun();
    EXPECT_EQ(daemon->err(), "127.0.0.2: Connection refused\n"
                             "out/M.4: gave up after 6 days: refused by 127.0.0.1 in place of 127.0.0.2: "
                             "554 5.7.1 Relay access denied\n");
    EXPECT_FALSE(exists(old.filepath));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
}

// --- a lost connection --------------------------------------------------------------

struct LostCase {
    const char* name;
    Step step;
    Reply reply;      // the relay's doing at the step of message 2
    std::string err;  // the whole of stderr; empty: one "connection lost" line
    bool twice;       // message 2 may have reached the relay before the loss
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostRequeueTest : public SiteTest, public ::testing::WithParamInterface<LostCase> {};

// Messages 1 to 3, the connection lost at message 2, and a message the BBS
// queues during the run: the batch goes, and the index holds the new message,
// then message 3, then message 2. The run after sends each once and names
// no body that is gone.
TEST_P(LostRequeueTest, UnhandledRecordsThenTheLostOneGoToTheIndex) {
    const LostCase& c = GetParam();
    const QueueRecord one = msg(1), two = msg(2, "b@bbs.example.org"), three = msg(3, "c@bbs.example.org");
    const QueueRecord late = msg(9, "late@bbs.example.org");
    primary.on(c.step, {defaultReply(c.step), c.reply});
    primary.intercept([one, late](Step s, const std::string& text, const Reply& planned) {
        if (s == Step::DataEnd && text == stored(one)) queue(late);
        return planned;
    });
    startRelays();
    queue(one);
    queue(two);
    queue(three);
    firstRun();

    const std::string err = daemon->err();
    if (c.err.empty()) {
        EXPECT_EQ(err.rfind("127.0.0.1: connection lost ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
        EXPECT_EQ(err, c.err);
    }
    EXPECT_FALSE(exists(one.filepath));
    EXPECT_TRUE(exists(two.filepath));
    EXPECT_TRUE(exists(three.filepath));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(index(), layoutRecords({late, three, two}));
    EXPECT_EQ(secondary.transcript(0), HELO + QUIT);

    nextRun(2, 2);
    EXPECT_EQ(daemon->err(), err);  // nothing more: no line for message 1
    for (const QueueRecord& r : {one, three, late}) {
        EXPECT_EQ(copies(primary, r), 1) << r.subject;
        EXPECT_FALSE(exists(r.filepath)) << r.subject;
    }
    EXPECT_EQ(copies(primary, two), c.twice ? 2 : 1);
    EXPECT_FALSE(exists(two.filepath));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LostRequeueTest,
    ::testing::Values(
        LostCase{"ClosedAtMailFrom", Step::Mail, Reply::close(),
                 "127.0.0.1: connection lost at mail from: closed by relay; out/M.2 kept for the next run\n", false},
        LostCase{"ResetAtRcptTo", Step::Rcpt, Reply::reset(),
                 "127.0.0.1: connection lost at rcpt to: Connection reset by peer; out/M.2 kept for the next run\n", false},
        LostCase{"StalledAtData", Step::Data, Reply::stall(), "127.0.0.1: connection lost at data: Connection timed out; out/M.2 kept for the next run\n",
                 false},
        LostCase{"ClosedDuringTheData", Step::Data, Reply("354 go ahead\r\n").closeDataAfter(10), "", false},
        LostCase{"ClosingAnnouncedWith421", Step::Rcpt, Reply("421 4.3.2 shutting down\r\n").thenClose(),
                 "127.0.0.1: connection lost at rcpt to: 421 4.3.2 shutting down; out/M.2 kept for the next run\n", false},
        LostCase{"StalledAfterTheData", Step::DataEnd, Reply::stall(),
                 "127.0.0.1: connection lost after end of data: Connection timed out; out/M.2 may arrive twice\n",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A message at which the relay always drops the connection holds up no
// other: those queued with it and after it go within two runs, each once.
TEST_F(SiteTest, MessageThatAlwaysLosesTheConnectionHoldsUpNoOther) {
    const QueueRecord poison = msg(2, "poison@bbs.example.org");
    primary.intercept([](Step s, const std::string& text, const Reply& planned) {
        return s == Step::Rcpt && text.find("poison@") != std::string::npos ? Reply::close() : planned;
    });
    startRelays();
    const std::vector<QueueRecord> first = {msg(1), poison, msg(3, "c@bbs.example.org"), msg(4, "d@bbs.example.org")};
    for (const QueueRecord& r : first) queue(r);
    firstRun();
    const std::string lost = "127.0.0.1: connection lost at rcpt to: closed by relay; out/M.2 kept for the next run\n";
    EXPECT_EQ(daemon->err(), lost);
    EXPECT_EQ(index(), layoutRecords({first[2], first[3], poison}));

    const QueueRecord later = msg(5, "e@bbs.example.org");
    queue(later);  // the index now: 3, 4, the poison, 5
    nextRun(2, 2);
    EXPECT_EQ(daemon->err(), lost + lost);
    for (const QueueRecord& r : {first[0], first[2], first[3]}) EXPECT_EQ(copies(primary, r), 1) << r.subject;
    EXPECT_EQ(index(), layoutRecords({later, poison}));

    nextRun(3, 3);
    EXPECT_EQ(daemon->err(), lost + lost + lost);
    for (const QueueRecord& r : {first[0], first[2], first[3], later}) {
        EXPECT_EQ(copies(primary, r), 1) << r.subject;
        EXPECT_FALSE(exists(r.filepath)) << r.subject;
    }
    EXPECT_EQ(copies(primary, poison), 0);
    EXPECT_TRUE(exists(poison.filepath));
    EXPECT_EQ(index(), layoutRecord(poison));
    EXPECT_FALSE(exists(queueBatch()));
}

// Nothing was tried: the batch stays as it is, and nothing is queued again.
TEST_F(SiteTest, PrimaryDownLeavesTheBatchAsItIs) {
    ASSERT_TRUE(secondary.start());
    const std::vector<QueueRecord> rs = {msg(1), msg(2, "carol@mail.example.com")};
    for (const QueueRecord& r : rs) queue(r);
    firstRun();
    EXPECT_EQ(daemon->err(), "127.0.0.1: Connection refused\nconnect server failed...\n");
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_EQ(readFile(queueBatch()), layoutRecords(rs));
    EXPECT_FALSE(exists(queueIndex()));

    ASSERT_TRUE(primary.start());
    nextRun(1, 1);
    EXPECT_EQ(copies(primary, rs[0]), 1);
    EXPECT_EQ(copies(secondary, rs[1]), 1);
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_EQ(daemon->err(), "127.0.0.1: Connection refused\nconnect server failed...\n");
}

// A pending batch that is the index under its second name as well: a record
// queued again lands in the very file being sent. It waits for the next run;
// the run does not read it again and again.
TEST_F(SiteTest, RecordQueuedAgainIntoItsOwnBatchWaitsForTheNextRun) {
    const QueueRecord one = msg(1), two = msg(2, "b@bbs.example.org");
    primary.on(Step::Rcpt, {kLater + "\r\n"});
    startRelays();
    queue(one);
    queue(two);
    ASSERT_EQ(::link(queueIndex().c_str(), queueBatch().c_str()), 0);
    firstRun();
    EXPECT_EQ(daemon->err(), deferred(one, kLater));
    EXPECT_EQ(primary.count(Step::Rcpt), 2u);
    EXPECT_EQ(copies(primary, two), 1);
    EXPECT_TRUE(exists(one.filepath));

    nextRun(2, 2);  // accepted now; message 2, gone already, does not go again
    EXPECT_EQ(copies(primary, one), 1);
    EXPECT_EQ(copies(primary, two), 1);
    EXPECT_FALSE(exists(one.filepath));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_FALSE(exists(queueIndex()));
}

// --- a torn record at the end of the index ----------------------------------------------

struct TornCase {
    const char* name;
    bool pending;  // the fragment was there before the run, beside a pending batch
};

void PrintTo(const TornCase& c, std::ostream* os) { *os << c.name; }

class TornIndexTest : public SiteTest, public ::testing::WithParamInterface<TornCase> {};

// A writer queued message 7, then died 100 bytes into the record of message
// 8; the relay defers all six messages of the batch. The first of them to be
// queued again cuts the fragment off and says so, once; all six follow
// message 7 whole, and the next run sends each of the seven once.
TEST_P(TornIndexTest, RecordsQueuedAgainAfterATornRecordAreWhole) {
    const TornCase& c = GetParam();
    std::vector<QueueRecord> six;
    for (int i = 1; i <= 6; i++) six.push_back(msg(i, "u" + std::to_string(i) + "@bbs.example.org"));
    const QueueRecord early = msg(7, "early@bbs.example.org"), dead = msg(8, "dead@bbs.example.org");
    const auto writerDies = [early, dead] {
        queue(early);
        appendTorn(queueIndex(), dead, 100);
    };
    primary.on(Step::Rcpt, std::vector<Reply>(six.size(), kLater + "\r\n"));
    if (c.pending) {
        for (const QueueRecord& r : six) writeFile(r.filepath, bodyOf(r), 0666);
        writeQueue(queueBatch(), six);
        writerDies();
    } else {
        for (const QueueRecord& r : six) queue(r);
        auto once = std::make_shared<bool>(false);
        primary.intercept([once, writerDies](Step s, const std::string&, const Reply& planned) {
            if (s == Step::Rcpt && !*once) {
                *once = true;
                writerDies();  // into the index the claim left empty
            }
            return planned;
        });
    }
    startRelays();
    firstRun();

    std::string err = deferred(six[0], kLater) + queueIndex() + ": torn record of 100 bytes cut off\n";
    for (std::size_t i = 1; i < six.size(); i++) err += deferred(six[i], kLater);
    EXPECT_EQ(daemon->err(), err);
    std::vector<QueueRecord> queued = {early};
    queued.insert(queued.end(), six.begin(), six.end());
    EXPECT_EQ(index(), layoutRecords(queued));
    EXPECT_FALSE(exists(queueBatch()));

    nextRun(2, 2);
    EXPECT_EQ(daemon->err(), err);
    for (const QueueRecord& r : queued) {
        EXPECT_EQ(copies(primary, r), 1) << r.subject;
        EXPECT_FALSE(exists(r.filepath)) << r.subject;
    }
    EXPECT_FALSE(exists(queueIndex()));
}

INSTANTIATE_TEST_SUITE_P(Writers, TornIndexTest,
                         ::testing::Values(TornCase{"DiedDuringTheRun", false},
                                           TornCase{"DiedBeforeTheRunBesideAPendingBatch", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- records queued again are on the disk before the batch goes ------------------------

struct DurableCase {
    const char* name;
    Step step;      // where the relay does `reply` to every message from `from` on
    Reply reply;
    std::size_t from;
    std::vector<int> queued;  // the messages whose records are in the index after the run
};

void PrintTo(const DurableCase& c, std::ostream* os) { *os << c.name; }

class DurableRequeueTest : public SiteTest, public ::testing::WithParamInterface<DurableCase> {};

// The claim left no index: the run's own appends make a new one. Once the
// run is over its records are on the disk, not waiting for the kernel to
// write them back, and the batch is gone.
TEST_P(DurableRequeueTest, RecordsQueuedAgainAreOnTheDisk) {
    const DurableCase& c = GetParam();
    if (const std::string why = unsyncedDataUnseen(queueDir()); !why.empty()) GTEST_SKIP() << why;
    const std::vector<QueueRecord> rs = {msg(1), msg(2, "b@bbs.example.org"), msg(3, "c@bbs.example.org")};
    std::vector<Reply> replies(rs.size(), defaultReply(c.step));
    for (std::size_t i = c.from; i < rs.size(); i++) replies[i] = c.reply;
    primary.on(c.step, replies);
    startRelays();
    for (const QueueRecord& r : rs) queue(r);
    firstRun();

    std::vector<QueueRecord> want;
    for (int n : c.queued) want.push_back(rs[n - 1]);
    EXPECT_EQ(index(), layoutRecords(want));
    EXPECT_EQ(placement(queueIndex()), Placement::OnDisk);
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(
    Requeues, DurableRequeueTest,
    ::testing::Values(DurableCase{"EveryMessageDeferred", Step::Rcpt, kLater + "\r\n", 0, {1, 2, 3}},
                      DurableCase{"ConnectionLostAtTheSecond", Step::Rcpt, Reply::close(), 1, {3, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the queue lifetime -----------------------------------------------------------------

enum class Fate { Delivered, Refused, Deferred, GivenUp, GivenUpAfterLoss };

struct LifetimeCase {
    const char* name;
    std::optional<long> mailAge;  // the record's mailtime, seconds before now (< 0: ahead); none: 0
    std::optional<long> fileAge;  // the body's modification time, seconds before now; none: just written
    Step step;                    // where the relay does `reply` to message 1; Other: nowhere
    Reply reply;
    std::string err;
    Fate fate;
};

void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }

class LifetimeTest : public SiteTest, public ::testing::WithParamInterface<LifetimeCase> {};

// Message 1 meets the case's relay, message 2 comes after it.
TEST_P(LifetimeTest, OldMessageThatCannotGoIsGivenUp) {
    const LifetimeCase& c = GetParam();
    QueueRecord one = msg(1);
    if (c.mailAge) one.mailtime = static_cast<std::int32_t>(std::time(nullptr) - *c.mailAge);
    const QueueRecord two = msg(2, "b@bbs.example.org");
    if (c.step != Step::Other) primary.on(c.step, {c.reply});
    startRelays();
    writeFile(one.filepath, bodyOf(one), 0666);
    if (c.fileAge) setModified(one.filepath, *c.fileAge);
    appendQueue(queueIndex(), one);
    queue(two);
    firstRun();

    EXPECT_EQ(daemon->err(), c.err);
    EXPECT_FALSE(exists(queueBatch()));
    switch (c.fate) {
    case Fate::Delivered:
    case Fate::Refused:
    case Fate::GivenUp:
        EXPECT_FALSE(exists(one.filepath));
        EXPECT_FALSE(exists(queueIndex()));
        EXPECT_EQ(copies(primary, two), 1);
        break;
    case Fate::Deferred:
        EXPECT_TRUE(exists(one.filepath));
        EXPECT_EQ(index(), layoutRecord(one));
        EXPECT_EQ(copies(primary, two), 1);
        break;
    case Fate::GivenUpAfterLoss:
        EXPECT_FALSE(exists(one.filepath));
        EXPECT_TRUE(exists(two.filepath));
        EXPECT_EQ(index(), layoutRecord(two));  // the run stopped before it
        break;
    }
}

const std::string kGaveUp = "out/M.1: gave up after ";
// Given up, the loss names the message only: the gave-up line tells its end.
const std::string kClosed = "127.0.0.1: connection lost at rcpt to: closed by relay (out/M.1)\n";

INSTANTIATE_TEST_SUITE_P(
    Ages, LifetimeTest,
    ::testing::Values(
        LifetimeCase{"OldMailtime", 6 * kDay + kHour, {}, Step::Rcpt, kLater + "\r\n",
                     kGaveUp + "6 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"AgeRoundsDownToWholeDays", 6 * kDay + 23 * kHour, {}, Step::Rcpt, kLater + "\r\n",
                     kGaveUp + "6 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"JustPastTheLifetime", 5 * kDay + kHour, {}, Step::Rcpt, kLater + "\r\n",
                     kGaveUp + "5 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"LongPastTheLifetime", 400 * kDay, {}, Step::Rcpt, kLater + "\r\n",
                     kGaveUp + "400 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"WithinTheLifetime", 4 * kDay + 23 * kHour, {}, Step::Rcpt, kLater + "\r\n",
                     deferred(msg(1), kLater), Fate::Deferred},
        LifetimeCase{"NoMailtimeOldFile", {}, 6 * kDay + kHour, Step::Rcpt, kLater + "\r\n",
                     kGaveUp + "6 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"NoMailtimeFreshFile", {}, {}, Step::Rcpt, kLater + "\r\n", deferred(msg(1), kLater),
                     Fate::Deferred},
        LifetimeCase{"FutureMailtimeFreshFile", -kDay, {}, Step::Rcpt, kLater + "\r\n", deferred(msg(1), kLater),
                     Fate::Deferred},
        LifetimeCase{"FutureMailtimeOldFile", -kDay, 9 * kDay + kHour, Step::Rcpt, kLater + "\r\n",
                     kGaveUp + "9 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"FreshMailtimeOldFile", 60, 30 * kDay, Step::Rcpt, kLater + "\r\n", deferred(msg(1), kLater),
                     Fate::Deferred},
        LifetimeCase{"OldDeferredAtMailFrom", 6 * kDay + kHour, {}, Step::Mail, kLater + "\r\n",
                     kGaveUp + "6 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"OldDeferredAtEndOfData", 6 * kDay + kHour, {}, Step::DataEnd, kLater + "\r\n",
                     kGaveUp + "6 days: " + kLater + "\n", Fate::GivenUp},
        LifetimeCase{"OldLostAtRcptTo", 6 * kDay + kHour, {}, Step::Rcpt, Reply::close(),
                     kClosed + kGaveUp + "6 days: closed by relay\n", Fate::GivenUpAfterLoss},
        LifetimeCase{"OldLostTo421", 6 * kDay + kHour, {}, Step::Rcpt, Reply("421 4.3.2 shutting down\r\n").thenClose(),
                     "127.0.0.1: connection lost at rcpt to: 421 4.3.2 shutting down (out/M.1)\n" + kGaveUp +
                         "6 days: 421 4.3.2 shutting down\n",
                     Fate::GivenUpAfterLoss},
        LifetimeCase{"OldLostAfterTheData", 6 * kDay + kHour, {}, Step::DataEnd, Reply::stall(),
                     "127.0.0.1: connection lost after end of data: Connection timed out; out/M.1 may arrive twice\n" +
                         kGaveUp + "6 days: Connection timed out\n",
                     Fate::GivenUpAfterLoss},
        LifetimeCase{"OldButAccepted", 6 * kDay + kHour, {}, Step::Other, Reply(), "", Fate::Delivered},
        LifetimeCase{"OldAndRefused", 6 * kDay + kHour, {}, Step::Rcpt, "550 5.1.1 no such user\r\n",
                     "out/M.1: refused by 127.0.0.1: 550 5.1.1 no such user\n", Fate::Refused}),
    [](const auto& info) { return std::string(info.param.name); });

// --- replies in pieces ---------------------------------------------------------------------

// Where every reply of both relays is cut: a byte position from its start,
// or (negative) from its end; 0: one byte per write.
struct CutCase {
    const char* name;
    int at;
    bool multiLine;  // each reply with a continuation line in front
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

Reply cutReply(const Reply& planned, const CutCase& c) {
    if (planned.action != Reply::Action::Send || planned.chunks.size() != 1) return planned;
    std::string text = planned.chunks[0];
    if (c.multiLine) text = text.substr(0, 3) + "-first line\r\n" + text;
    Reply r = planned;
    if (c.at == 0) {
        r.chunks = Reply::bytewise(text, 3).chunks;
        r.gapMs = 3;
    } else {
        const std::size_t k = c.at > 0 ? static_cast<std::size_t>(c.at) : text.size() - static_cast<std::size_t>(-c.at);
        r.chunks = {text.substr(0, k), text.substr(k)};
        r.gapMs = 40;
    }
    return r;
}

class CutReplyTest : public SiteTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutReplyTest, ReplyInPiecesIsTheSameReply) {
    const CutCase c = GetParam();
    const auto hook = [c](Step, const std::string&, const Reply& planned) { return cutReply(planned, c); };
    primary.intercept(hook);
    secondary.intercept(hook);
    startRelays();
    const QueueRecord one = msg(1), two = msg(2, "carol@mail.example.com"), three = msg(3, "c@bbs.example.org");
    for (const QueueRecord& r : {one, two, three}) queue(r);
    firstRun();
    EXPECT_EQ(daemon->err(), "");
    EXPECT_EQ(primary.transcript(0), HELO + wire(one) + wire(three) + QUIT);
    EXPECT_EQ(secondary.transcript(0), HELO + wire(two) + QUIT);
    for (const QueueRecord& r : {one, two, three}) EXPECT_FALSE(exists(r.filepath)) << r.subject;
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_FALSE(exists(queueIndex()));
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutReplyTest,
                         ::testing::Values(CutCase{"AfterTheFirstDigit", 1, false}, CutCase{"AfterTwoDigits", 2, false},
                                           CutCase{"AfterTheCode", 3, false}, CutCase{"AfterTheSpace", 4, false},
                                           CutCase{"InTheText", 5, false}, CutCase{"BeforeTheCr", -2, false},
                                           CutCase{"BeforeTheLineFeed", -1, false},
                                           CutCase{"EveryByte", 0, false},
                                           CutCase{"MultiLineAfterTheDash", 4, true},
                                           CutCase{"MultiLineBetweenTheLines", 16, true},
                                           CutCase{"MultiLineAfterTheFinalCode", 19, true},
                                           CutCase{"MultiLineBeforeTheLastLineFeed", -1, true},
                                           CutCase{"MultiLineEveryByte", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal in pieces: quoted whole, and the next reply is not read from
// what is left of it.
TEST_F(SiteTest, RefusalInPiecesIsQuotedWhole) {
    primary.on(Step::Rcpt, {defaultReply(Step::Rcpt), Reply::split({"55", "0 5.1.1 no such user\r\n"}, 40)});
    startRelays();
    const QueueRecord one = msg(1), two = msg(2, "b@bbs.example.org"), three = msg(3, "c@bbs.example.org");
    for (const QueueRecord& r : {one, two, three}) queue(r);
    firstRun();
    EXPECT_EQ(daemon->err(), "out/M.2: refused by 127.0.0.1: 550 5.1.1 no such user\n");
    EXPECT_EQ(primary.transcript(0), HELO + wire(one) + upTo(two, Step::Rcpt) + RSET + wire(three) + QUIT);
    for (const QueueRecord& r : {one, two, three}) EXPECT_FALSE(exists(r.filepath)) << r.subject;
    EXPECT_FALSE(exists(queueIndex()));
}

}  // namespace
}  // namespace lp
