// A relay in standard framing that offers PIPELINING gets "mail from", "rcpt
// to" and "data" in one write; the daemon reads the three replies in order
// and judges them as it does one step at a time: the first reply that is not
// as expected is the verdict, and "rset" follows a refusal at "rcpt to" or
// "data". A relay that does not offer it is spoken to one step at a time.
// The next message's envelope goes in the same write as the end-of-data mark
// before it; the verdict on the first message is judged first, then the
// replies to the second's envelope, each as it would be on its own. Each
// write's replies are read whole before any counts: one that its step
// cannot have, or one more than the commands, and none is a verdict. In
// steps or pipelined, a stop while a verdict is awaited leaves no accepted
// body behind, and a body named again, under any spelling, goes once.
//
// Site build: the character-set site, standard framing and UTF-8
// (larkpost_charset_tests; tests/CMakeLists.txt).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

const char* const kPipelining = "250-relay.test\r\n250-8BITMIME\r\n250 PIPELINING\r\n";

// Whether "rcpt to" and "data" had arrived when the relay took the first
// "mail from": they were written before its reply came.
std::shared_ptr<std::atomic<int>> watchGrouping(FakeRelay& relay) {
    auto grouped = std::make_shared<std::atomic<int>>(-1);
    FakeRelay* r = &relay;
    relay.intercept([r, grouped](Step s, const std::string&, const Reply& planned) {
        if (s == Step::Mail && grouped->load() < 0) {
            const std::string t = r->transcript(0);
            const std::size_t mail = t.find("mail from:");
            grouped->store(mail != std::string::npos && t.find("rcpt to:", mail) != std::string::npos &&
                           t.find("data\r\n", mail) != std::string::npos);
        }
        return planned;
    });
    return grouped;
}

class PipeliningOfferTest : public SiteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PipeliningOfferTest, OfferedTheEnvelopeGoesInOneWriteElseStepByStep) {
    const bool offered = GetParam();
    if (offered) primary.on(Step::Helo, {kPipelining});
    auto grouped = watchGrouping(primary);
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "one\n");
    queueMessage(rec("out/M.2", "carol@bbs.example.org"), "two\n");
    firstRun();
    EXPECT_EQ(grouped->load(), offered ? 1 : 0) << primary.transcript(0);
    EXPECT_EQ(primary.messages().size(), 2u);
    EXPECT_EQ(daemon->err(), "");
    EXPECT_FALSE(exists(homePath("out/M.1")));
    EXPECT_FALSE(exists(homePath("out/M.2")));
}

INSTANTIATE_TEST_SUITE_P(Relays, PipeliningOfferTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Offered" : "NotOffered"); });

struct EnvelopeCase {
    const char* name;
    std::vector<Reply> mail, rcpt, data;  // replies for message 1
    std::string err;                      // stderr of the run
    bool rset;                            // "rset" follows message 1's replies
    bool loneMark;                        // ".\r\n" ends a "data" taken after a refusal
    bool secondSent;                      // message 2 goes in the same run
    bool firstKept;                       // message 1's body stays, its record queued again
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class PipelinedVerdictTest : public SiteTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(PipelinedVerdictTest, SameVerdictAndResetAsStepByStep) {
    const EnvelopeCase& c = GetParam();
    primary.on(Step::Helo, {kPipelining});
    primary.on(Step::Mail, c.mail).on(Step::Rcpt, c.rcpt).on(Step::Data, c.data);
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "one\n");
    queueMessage(rec("out/M.2", "carol@bbs.example.org"), "two\n");
    firstRun();
    EXPECT_EQ(daemon->err(), c.err);
    const std::string t = primary.transcript(0);
    const std::size_t second = t.find("mail from:", t.find("mail from:") + 1);
    const std::string first = t.substr(0, second);
    EXPECT_EQ(first.find("rset\r\n") != std::string::npos, c.rset) << t;
    EXPECT_EQ(first.find("data\r\n.\r\n") != std::string::npos, c.loneMark) << t;
    EXPECT_EQ(exists(homePath("out/M.1")), c.firstKept);
    EXPECT_NE(exists(homePath("out/M.2")), c.secondSent);
    std::size_t stored = 0;
    for (const std::string& m : primary.messages()) stored += m.find("two") != std::string::npos;
    EXPECT_EQ(stored, c.secondSent ? 1u : 0u) << t;
    const std::string index = readFile(queueIndex()).value_or("");
    EXPECT_EQ(index.find("out/M.1") != std::string::npos, c.firstKept);
}

const std::string kRelay = PRIMARY_RELAY;

INSTANTIATE_TEST_SUITE_P(
    Replies, PipelinedVerdictTest,
    ::testing::Values(
        EnvelopeCase{"RefusedAtMailFrom", {"550 5.7.1 sender refused\r\n"}, {"503 5.5.1 no sender\r\n"},
                     {"503 5.5.1 no recipients\r\n"},
                     "out/M.1: refused by " + kRelay + ": 550 5.7.1 sender refused\n", false, false, true, false},
        EnvelopeCase{"RefusedAtRcptTo", {}, {"550 5.1.1 no such user\r\n"}, {"554 5.5.1 no valid recipients\r\n"},
                     "out/M.1: refused by " + kRelay + ": 550 5.1.1 no such user\n", true, false, true, false},
        EnvelopeCase{"RefusedAtData", {}, {}, {"554 5.3.4 not now, not ever\r\n"},
                     "out/M.1: refused by " + kRelay + ": 554 5.3.4 not now, not ever\n", true, false, true, false},
        EnvelopeCase{"DeferredAtRcptTo", {}, {"451 4.3.0 try later\r\n"}, {"554 5.5.1 no valid recipients\r\n"},
                     "out/M.1: deferred by " + kRelay + ": 451 4.3.0 try later\n", true, false, true, true},
        // RFC 2920: "data" taken although no recipient was: the lone mark
        // ends the empty message, then the transaction is reset.
        EnvelopeCase{"DataTakenAfterARefusedRecipient", {}, {"550 5.1.1 no such user\r\n"}, {},
                     "out/M.1: refused by " + kRelay + ": 550 5.1.1 no such user\n", true, true, true, false},
        // The verdict came, then the connection went: the rest waits.
        EnvelopeCase{"ClosedAfterTheVerdict", {"550 5.7.1 sender refused\r\n"}, {Reply::close()}, {},
                     "out/M.1: refused by " + kRelay + ": 550 5.7.1 sender refused\n" + kRelay +
                         ": connection lost: no reset after a refusal\n",
                     false, false, false, false},
        EnvelopeCase{"ClosingReplyToRcptTo", {}, {"421 4.3.2 shutting down\r\n"}, {},
                     kRelay + ": connection lost at rcpt to: 421 4.3.2 shutting down; out/M.1 kept for the next run\n", false, false, false, true},
        // A reply of a class the step cannot have, or one reply too few or
        // too many in the group: the replies are out of step with the
        // commands, and none of them is taken for a verdict.
        EnvelopeCase{"UnexpectedClassAtRcptTo", {}, {"354 go ahead\r\n"}, {},
                     kRelay + ": connection lost at rcpt to: unexpected reply: 354 go ahead; out/M.1 kept for the next run\n", false, false, false,
                     true},
        EnvelopeCase{"NoReplyToMailFrom", {Reply("")}, {}, {},
                     kRelay + ": connection lost at rcpt to: unexpected reply: 354 go ahead; out/M.1 kept for the next run\n", false, false, false,
                     true},
        EnvelopeCase{"TwoRepliesToMailFrom", {"250 ok\r\n250 ok\r\n"}, {}, {"554 5.5.1 no valid recipients\r\n"},
                     kRelay + ": connection lost at data: unexpected reply: 250 ok; out/M.1 kept for the next run\n", false, false, false, true},
        EnvelopeCase{"ReplyAfterTheGroup", {}, {}, {"354 go ahead\r\n250 ok\r\n"},
                     kRelay + ": connection lost at data: reply not asked for: 250 ok; out/M.1 kept for the next run\n", false, false, false, true},
        // A stray reply at each place in the group: every reply after it
        // is one command off, so a step gets a class it cannot have, or one
        // reply more than the commands comes. The group is read whole
        // before any of it counts: the refusal or deferral in it is no
        // verdict.
        EnvelopeCase{"StrayRefusalBeforeTheSendersReply", {"550 5.7.1 stray\r\n250 2.1.0 ok\r\n"}, {}, {},
                     kRelay + ": connection lost at data: unexpected reply: 250 ok; out/M.1 kept for the next run\n", false, false, false, true},
        EnvelopeCase{"StrayDeferralBeforeTheSendersReply", {"451 4.7.1 stray\r\n250 2.1.0 ok\r\n"}, {}, {},
                     kRelay + ": connection lost at data: unexpected reply: 250 ok; out/M.1 kept for the next run\n", false, false, false, true},
        EnvelopeCase{"StrayRefusalBeforeTheRecipientsReply", {}, {"550 5.1.1 stray\r\n250 2.1.5 ok\r\n"}, {},
                     kRelay + ": connection lost at data: unexpected reply: 250 2.1.5 ok; out/M.1 kept for the next run\n", false, false,
                     false, true},
        EnvelopeCase{"StrayRefusalBeforeTheDataReply", {}, {}, {"554 5.5.1 stray\r\n354 go ahead\r\n"},
                     kRelay + ": connection lost at data: reply not asked for: 354 go ahead; out/M.1 kept for the next run\n", false,
                     false, false, true},
        EnvelopeCase{"ReplyAfterARefusedGroup", {}, {"550 5.1.1 no such user\r\n"}, {"554 5.5.1 no valid recipients\r\n250 ok\r\n"},
                     kRelay + ": connection lost at data: reply not asked for: 250 ok; out/M.1 kept for the next run\n", false, false, false, true},
        // Authentication required: about the session, not the message,
        // which waits as a deferred one does.
        EnvelopeCase{"AuthenticationRequired", {"530 5.7.0 Authentication required\r\n"}, {"530 5.7.0 Authentication required\r\n"},
                     {"530 5.7.0 Authentication required\r\n"},
                     "out/M.1: deferred by " + kRelay + ": 530 5.7.0 Authentication required\n", false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the whole envelope for `rcpt` had arrived when the relay took the
// data's end before it, one entry per message the relay stored.
std::shared_ptr<std::vector<bool>> watchFollowing(FakeRelay& relay, std::vector<std::string> rcpts) {
    auto seen = std::make_shared<std::vector<bool>>();
    FakeRelay* r = &relay;
    relay.intercept([r, seen, rcpts](Step s, const std::string&, const Reply& planned) {
        if (s == Step::DataEnd) {
            const std::string t = r->transcript(0);
            const std::size_t k = seen->size() + 1;
            const std::size_t at = k < rcpts.size() ? t.find("rcpt to:<" + rcpts[k] + ">\r\n") : std::string::npos;
            seen->push_back(at != std::string::npos && t.find("data\r\n", at) != std::string::npos);
        }
        return planned;
    });
    return seen;
}

TEST_F(SiteTest, NextEnvelopeGoesInTheWriteOfTheEndOfDataMark) {
    primary.on(Step::Helo, {kPipelining});
    const std::vector<std::string> rcpts = {"bob@bbs.example.org", "carol@bbs.example.org", "dave@bbs.example.org"};
    auto following = watchFollowing(primary, rcpts);
    startRelays();
    queueMessage(rec("out/M.1", rcpts[0]), "one\n");
    queueMessage(rec("out/M.2", rcpts[1]), "two\n");
    queueMessage(rec("out/M.3", rcpts[2]), "three\n");
    firstRun();
    EXPECT_EQ(*following, (std::vector<bool>{true, true, false})) << primary.transcript(0);
    EXPECT_EQ(primary.messages().size(), 3u);
    EXPECT_EQ(primary.count(Step::Rset), 0u);
    EXPECT_EQ(daemon->err(), "");
    for (const char* m : {"out/M.1", "out/M.2", "out/M.3"}) EXPECT_FALSE(exists(homePath(m))) << m;
}

// Two messages to the primary: the first one's end of data, and the second
// one's envelope, answered as the case says.
struct FollowingCase {
    const char* name;
    std::vector<Reply> dataEnd, mail, rcpt, data;  // one reply per message, in order
    std::string err;                               // stderr of the run
    bool rset;                                     // "rset" follows the second message's replies
    std::vector<std::string> requeued;             // in the index afterwards, in order; their bodies stay
};

void PrintTo(const FollowingCase& c, std::ostream* os) { *os << c.name; }

class FollowingVerdictTest : public SiteTest, public ::testing::WithParamInterface<FollowingCase> {};

TEST_P(FollowingVerdictTest, EachMessageJudgedByItsOwnReplies) {
    const FollowingCase& c = GetParam();
    primary.on(Step::Helo, {kPipelining});
    primary.on(Step::DataEnd, c.dataEnd).on(Step::Mail, c.mail).on(Step::Rcpt, c.rcpt).on(Step::Data, c.data);
    auto following = watchFollowing(primary, {"bob@bbs.example.org", "carol@bbs.example.org"});
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "one\n");
    queueMessage(rec("out/M.2", "carol@bbs.example.org"), "two\n");
    firstRun();
    EXPECT_EQ(daemon->err(), c.err);
    const std::string t = primary.transcript(0);
    ASSERT_FALSE(following->empty()) << t;
    EXPECT_TRUE((*following)[0]) << t;
    EXPECT_EQ(t.find("rset\r\n") != std::string::npos, c.rset) << t;
    const std::string index = readFile(queueIndex()).value_or("");
    std::vector<std::string> requeued;
    for (std::size_t at = index.find("out/M."); at != std::string::npos; at = index.find("out/M.", at + 1))
        requeued.push_back(index.substr(at, 7));
    EXPECT_EQ(requeued, c.requeued);
    for (const char* m : {"out/M.1", "out/M.2"}) {
        const bool kept = std::find(c.requeued.begin(), c.requeued.end(), m) != c.requeued.end();
        EXPECT_EQ(exists(homePath(m)), kept) << m;
    }
}

const std::string kOk = "250 ok\r\n";
const std::string kGo = "354 go ahead\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, FollowingVerdictTest,
    ::testing::Values(
        FollowingCase{"FirstRefusedAtEndOfData", {"554 5.7.1 content refused\r\n"}, {}, {}, {},
                      "out/M.1: refused by " + kRelay + ": 554 5.7.1 content refused\n", false, {}},
        FollowingCase{"FirstDeferredAtEndOfData", {"451 4.3.0 try later\r\n"}, {}, {}, {},
                      "out/M.1: deferred by " + kRelay + ": 451 4.3.0 try later\n", false, {"out/M.1"}},
        FollowingCase{"SecondRefusedAtRcptTo", {}, {}, {kOk, "550 5.1.1 no such user\r\n"},
                      {kGo, "554 5.5.1 no valid recipients\r\n"},
                      "out/M.2: refused by " + kRelay + ": 550 5.1.1 no such user\n", true, {}},
        // A relay that will not take the next sender after the first
        // message's refusal: the second is refused as at any "mail from".
        FollowingCase{"SecondSenderRefusedAfterTheFirstWas", {"554 5.7.1 content refused\r\n"},
                      {kOk, "503 5.5.1 sender already given\r\n"}, {kOk, "503 5.5.1 no sender\r\n"},
                      {kGo, "503 5.5.1 no recipients\r\n"},
                      "out/M.1: refused by " + kRelay + ": 554 5.7.1 content refused\nout/M.2: refused by " + kRelay +
                          ": 503 5.5.1 sender already given\n",
                      false, {}},
        FollowingCase{"ClosingReplyToTheSecondSender", {}, {kOk, "421 4.3.2 shutting down\r\n"}, {}, {},
                      kRelay + ": connection lost at mail from: 421 4.3.2 shutting down; out/M.2 kept for the next run\n", false, {"out/M.2"}},
        // The first message is sent; the second meets the loss at its
        // "mail from", as it would without the grouping.
        FollowingCase{"ClosedAfterTheEndOfDataReply", {Reply(kOk).thenClose()}, {}, {}, {},
                      kRelay + ": connection lost at mail from: closed by relay; out/M.2 kept for the next run\n", false, {"out/M.2"}},
        // No verdict on the first message: it may have been stored; the
        // second, not yet tried, goes back before it.
        FollowingCase{"UnexpectedClassAtEndOfData", {"600 what\r\n"}, {}, {}, {},
                      kRelay + ": connection lost after end of data: unexpected reply: 600 what; out/M.1 may arrive twice\n",
                      false, {"out/M.2", "out/M.1"}},
        FollowingCase{"ClosedAtEndOfData", {Reply::close()}, {}, {}, {},
                      kRelay + ": connection lost after end of data: closed by relay; out/M.1 may arrive twice\n", false,
                      {"out/M.2", "out/M.1"}},
        // A stray reply at each place behind the mark: the four replies are
        // read before any of them counts, and they are out of step. None is
        // a verdict, on either message: the first may have been stored, the
        // second waits before it.
        FollowingCase{"StrayRefusalBeforeTheVerdict", {"550 5.7.1 stray\r\n250 2.0.0 ok\r\n"}, {}, {}, {},
                      kRelay + ": connection lost after end of data: unexpected reply: 250 ok; out/M.1 may arrive twice\n", false,
                      {"out/M.2", "out/M.1"}},
        FollowingCase{"StrayDeferralBeforeTheVerdict", {"451 4.3.0 stray\r\n250 2.0.0 ok\r\n"}, {}, {}, {},
                      kRelay + ": connection lost after end of data: unexpected reply: 250 ok; out/M.1 may arrive twice\n", false,
                      {"out/M.2", "out/M.1"}},
        FollowingCase{"StrayRefusalAfterTheVerdict", {"250 2.0.0 ok\r\n550 5.7.1 stray\r\n"}, {}, {}, {},
                      kRelay + ": connection lost after end of data: unexpected reply: 250 ok; out/M.1 may arrive twice\n", false,
                      {"out/M.2", "out/M.1"}},
        FollowingCase{"StrayRefusalBeforeTheSecondSendersReply", {}, {kOk, "550 5.7.1 stray\r\n250 2.1.0 ok\r\n"}, {}, {},
                      kRelay + ": connection lost after end of data: unexpected reply: 250 ok; out/M.1 may arrive twice\n", false,
                      {"out/M.2", "out/M.1"}},
        FollowingCase{"StrayRefusalBeforeTheSecondRecipientsReply", {}, {}, {kOk, "550 5.1.1 stray\r\n250 2.1.5 ok\r\n"}, {},
                      kRelay + ": connection lost after end of data: unexpected reply: 250 2.1.5 ok; out/M.1 may arrive twice\n",
                      false, {"out/M.2", "out/M.1"}},
        FollowingCase{"StrayRefusalBeforeTheSecondDataReply", {}, {}, {}, {kGo, "554 5.5.1 stray\r\n354 go ahead\r\n"},
                      kRelay + ": connection lost after end of data: reply not asked for: 354 go ahead; out/M.1 may arrive twice\n",
                      false, {"out/M.2", "out/M.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The next message does not follow the mark where it goes to the other
// relay, or where its body cannot be opened: the first message ends alone,
// and the next goes as it always has.
TEST_F(SiteTest, NextToTheOtherRelayOrWithoutItsBodyDoesNotFollow) {
    primary.on(Step::Helo, {kPipelining});
    secondary.on(Step::Helo, {kPipelining});
    auto following = watchFollowing(primary, {"bob@bbs.example.org", "dave@bbs.example.org", "erin@bbs.example.org"});
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "one\n");
    queueMessage(rec("out/M.2", "carol@example.com"), "two\n");
    queueMessage(rec("out/M.3", "dave@bbs.example.org"), "three\n");
    queueMessage(rec("out/M.4", "erin@bbs.example.org"), "four\n");
    ASSERT_EQ(::unlink(homePath("out/M.4").c_str()), 0);
    firstRun();
    EXPECT_EQ(*following, (std::vector<bool>{false, false})) << primary.transcript(0);
    EXPECT_EQ(primary.transcript(0).find("erin@"), std::string::npos);
    EXPECT_EQ(primary.messages().size(), 2u);
    EXPECT_EQ(secondary.messages().size(), 1u);
    EXPECT_EQ(daemon->err(), std::string("out/M.4: ") + std::strerror(ENOENT) + "\n");
}

// A stop (SIGTERM, as systemctl stop sends) while the relay holds its
// verdict on message 2: message 1, accepted, is gone already, its deletion
// started before the run waited; the next run sends message 2 again, whose
// verdict never came, and message 3, and not message 1.
class StopDuringAVerdictTest : public SiteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopDuringAVerdictTest, LeavesNoAcceptedBodyBehind) {
    if (GetParam()) primary.on(Step::Helo, {kPipelining});
    primary.on(Step::DataEnd, {kOk, Reply::delayed(2500, kOk)});
    startRelays();
    const std::vector<std::string> words = {"one", "two", "three"};
    for (int i = 0; i < 3; i++)
        queueMessage(rec("out/M." + std::to_string(i + 1), "r" + std::to_string(i + 1) + "@bbs.example.org"), words[i] + "\n");
    daemon = std::make_unique<Daemon>(DaemonOptions{.pty = true});
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(primary.waitStep(Step::DataEnd, 2, 10000));
    EXPECT_TRUE(waitFor([] { return !exists(homePath("out/M.1")); }, 1000)) << "accepted, and still there";
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->waitExit(5000));
    EXPECT_EQ(daemon->exitStatus(), 128 + SIGTERM);
    EXPECT_TRUE(exists(homePath("out/M.2")));
    EXPECT_TRUE(exists(homePath("out/M.3")));

    ASSERT_TRUE(primary.waitEnded(1, 10000));  // the held verdict went to a closed connection
    firstRun();
    std::vector<int> stored(3, 0);
    for (const std::string& m : primary.messages())
        for (int i = 0; i < 3; i++) stored[i] += m.find("\r\n\r\n" + words[i] + "\r\n") != std::string::npos;
    EXPECT_EQ(stored, (std::vector<int>{1, 2, 1})) << primary.allTranscripts();
    EXPECT_EQ(daemon->err(), "out/M.1: No such file or directory\n");
    for (const char* m : {"out/M.1", "out/M.2", "out/M.3"}) EXPECT_FALSE(exists(homePath(m))) << m;
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(Relays, StopDuringAVerdictTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Pipelined" : "InSteps"); });

// One body file named by several records goes once, however the records
// spell its path: it never follows the mark of its own message, nor, once
// handed over for deletion, the mark of the next one.
TEST_F(SiteTest, BodyNamedAgainUnderAnotherSpellingDoesNotFollowTheMark) {
    primary.on(Step::Helo, {kPipelining});
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "one\n");
    appendQueue(queueIndex(), rec("./out/M.1", "bob@bbs.example.org"));
    appendQueue(queueIndex(), rec("out//M.1", "bob@bbs.example.org"));
    firstRun();
    EXPECT_EQ(primary.messages().size(), 1u) << primary.transcript(0);
    EXPECT_EQ(daemon->err(), "./out/M.1: No such file or directory\nout//M.1: No such file or directory\n");
    EXPECT_FALSE(exists(homePath("out/M.1")));
}

// Records A, B, A: A, handed over for deletion after its message, is not
// opened for the look-ahead while B is sent, or it would go twice. Its
// deletion starts at once, so the look-ahead may find it gone already;
// many such triples make it meet one still being deleted.
TEST_F(SiteTest, BodyBeingDeletedDoesNotFollowTheMark) {
    primary.on(Step::Helo, {kPipelining});
    startRelays();
    std::string err;
    const int triples = 5;
    for (int i = 0; i < triples; i++) {
        const QueueRecord a = rec("out/A." + std::to_string(i), "a" + std::to_string(i) + "@bbs.example.org");
        queueMessage(a, "a " + std::to_string(i) + "\n");
        queueMessage(rec("out/B." + std::to_string(i), "b" + std::to_string(i) + "@bbs.example.org"), "b\n");
        appendQueue(queueIndex(), a);
        err += a.filepath + ": No such file or directory\n";
    }
    firstRun();
    EXPECT_EQ(primary.messages().size(), 2u * triples) << primary.transcript(0);
    EXPECT_EQ(daemon->err(), err);
}

}  // namespace
}  // namespace lp
