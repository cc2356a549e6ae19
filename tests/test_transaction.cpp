// One message over an open relay connection, byte for byte on the wire:
// envelope, header block, body with dot-stuffing, end-of-data mark, and the
// relay's verdicts. Every case runs in the framing this build speaks.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <sys/time.h>

#include <string>
#include <vector>

#include "same_bytes.h"
#include "site.h"

namespace lp {
namespace {

const std::string kRcpt = "bob@bbs.example.org";  // routed to the primary relay

struct BodyCase {
    const char* name;
    std::string body;     // the body file, byte for byte
    std::string subject;  // as stored in the record
    std::string plain;    // what follows "data": bare-LF dialect
    std::string standard; // the same in standard framing
    Reply dataReply = defaultReply(Step::Data);  // the relay's answer to "data"
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::string longDotLine() {
    // 5000 characters: a period at the start and at both later piece starts.
    std::string s(5000, 'x');
    s[0] = '.';
    s[2047] = '.';
    s[4094] = '.';
    return s;
}

const std::string kHeadPlain = "From: alice.bbs@bbs.example.org\nTo: bob@bbs.example.org\nSubject: Hi\n\n";
const std::string kHeadStd =
    "From: alice.bbs@bbs.example.org\r\nTo: bob@bbs.example.org\r\nSubject: Hi\r\n\r\n";

// Eight MiB of lines of many lengths, some with a leading period, to a relay
// that stops reading for half a second after the first 512 KiB: the kernel's
// buffers fill, and the daemon's sends come back short, at any byte of a
// line or of its stuffing.
BodyCase bodyToARelayThatStopsReading() {
    BodyCase c{"EightMiBToARelayThatStopsReading", "", "Hi", kHeadPlain, kHeadStd,
               Reply("354 go ahead\r\n").duringData(512 * 1024, Reply::pause(500))};
    for (int i = 0; c.body.size() < 8 * 1024 * 1024; i++) {
        const std::string text = (i % 7 == 0 ? "." : "") + std::to_string(i) + std::string(i % 300, 'x');
        const std::string stuffed = (text[0] == '.' ? "." : "") + text;
        c.body += text + "\n";
        c.plain += stuffed + "\n";
        c.standard += stuffed + "\r\n";
    }
    c.plain += "\n.\n";
    c.standard += ".\r\n";
    return c;
}

std::vector<BodyCase> bodyCases() {
    const std::string nul("ab\0cd\nef\n", 9);
    const std::string nulFirst("\0.x\n.y\n", 7);
    const std::string dots = longDotLine();
    std::vector<BodyCase> cases = {
        {"EmptyBody", "", "Hi", kHeadPlain + "\n.\n", kHeadStd + ".\r\n"},
        {"NoFinalLineFeed", "abc", "Hi", kHeadPlain + "abc\n.\n", kHeadStd + "abc\r\n.\r\n"},
        {"FinalLineFeedGivesEmptyLine", "abc\n", "Hi", kHeadPlain + "abc\n\n.\n",
         kHeadStd + "abc\r\n.\r\n"},
        {"DotLinesAreStuffed", ".\n.x\nmid.dle\n..\n", "Hi",
         kHeadPlain + "..\n..x\nmid.dle\n...\n\n.\n",
         kHeadStd + "..\r\n..x\r\nmid.dle\r\n...\r\n.\r\n"},
        {"LastLineSinglePeriod", "a\n.", "Hi", kHeadPlain + "a\n..\n.\n",
         kHeadStd + "a\r\n..\r\n.\r\n"},
        {"NulCutsItsPiece", nul, "Hi", kHeadPlain + "abef\n\n.\n", kHeadStd + "abef\r\n.\r\n"},
        {"NulFirstStillStartsNextLine", nulFirst, "Hi", kHeadPlain + "..y\n\n.\n",
         kHeadStd + "..y\r\n.\r\n"},
        {"CrLfBodyNotDoubled", "a\r\nb\r\n", "Hi", kHeadPlain + "a\r\nb\r\n\n.\n",
         kHeadStd + "a\r\nb\r\n.\r\n"},
        {"SubjectLineBreaksBecomeSpaces", "x\n", "Hi\r\n.Bcc: e@x", 
         "From: alice.bbs@bbs.example.org\nTo: bob@bbs.example.org\nSubject: Hi  .Bcc: e@x\n\nx\n\n.\n",
         "From: alice.bbs@bbs.example.org\r\nTo: bob@bbs.example.org\r\nSubject: Hi  .Bcc: e@x\r\n\r\nx\r\n.\r\n"},
        {"SubjectBytesUnchanged", "", "\xc3\xa9t\xe9 \x1b$B", 
         "From: alice.bbs@bbs.example.org\nTo: bob@bbs.example.org\nSubject: \xc3\xa9t\xe9 \x1b$B\n\n\n.\n",
         "From: alice.bbs@bbs.example.org\r\nTo: bob@bbs.example.org\r\nSubject: \xc3\xa9t\xe9 \x1b$B\r\n\r\n.\r\n"},
        // A NUL cuts its piece short, so the line feed that ended the piece
        // is not sent: whether the next piece starts a line on the wire
        // depends on what was sent, not on where the file's pieces end.
        // Stuffing by piece boundary doubles a period in the middle of a
        // line, and leaves one at a real line start alone: a relay then sees
        // the end of the data early and reads the rest of the body as
        // commands (a BBS user smuggling SMTP commands).
        {"PeriodAfterCutLineIsMidLine", std::string("a\0b\n.\n", 6), "Hi", kHeadPlain + "a.\n\n.\n",
         kHeadStd + "a.\r\n.\r\n"},
        {"PeriodAfterCutLongPieceStartsALine",
         std::string(1, '\0') + std::string(2046, 'x') + ".\nmail from: evil@example.com\n", "Hi",
         kHeadPlain + "..\nmail from: evil@example.com\n\n.\n", kHeadStd + "..\r\nmail from: evil@example.com\r\n.\r\n"},
        bodyToARelayThatStopsReading(),
    };
    // Standard framing sends no line this long as it stands (QuotedTest).
    if (!STANDARD_SMTP)
        cases.push_back({"LongLineStuffedAtItsStartOnly", dots + "\n", "Hi", kHeadPlain + "." + dots + "\n\n.\n", ""});
    return cases;
}

class BodyTest : public SiteTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, WireBytes) {
    const BodyCase& c = GetParam();
    primary.on(Step::Data, {c.dataReply});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = c.subject, .sender = "alice", .rcpt = kRcpt},
                 c.body);
    firstRun();
    const std::string data = STANDARD_SMTP ? c.standard : c.plain;
    EXPECT_TRUE(sameBytes(primary.transcript(0), HELO + accepted("alice", kRcpt, data) + QUIT));
    // The relay saw the data end at the mark: one message, whole, and no line
    // of the body taken for a command.
    ASSERT_EQ(primary.messages().size(), 1u);
    EXPECT_TRUE(sameBytes(primary.messages()[0], data.substr(0, data.size() - line(".").size())));
    EXPECT_EQ(primary.count(Step::Mail), 1u) << "part of the body reached the relay as commands";
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_EQ(daemon->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyTest, ::testing::ValuesIn(bodyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal is the relay's verdict: the body goes, the refusal is reported,
// an open transaction is reset, and the next message still goes through.
struct RefusalCase {
    const char* name;
    Step step;
    std::string reply;
    std::string firstWire;  // what the refused message puts on the wire
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusalCase> refusalCases() {
    const std::string from = mailFrom("alice.bbs@bbs.example.org");
    const std::string rcpt = rcptTo(kRcpt);
    const std::string data = (STANDARD_SMTP ? kHeadStd + "one\r\n.\r\n" : kHeadPlain + "one\n\n.\n");
    return {
        {"AtMailFrom", Step::Mail, "550 5.7.1 sender refused\r\n", from},
        {"AtRcptTo", Step::Rcpt, "550 5.1.1 no such user\r\n", from + rcpt + RSET},
        {"DataWithClass5", Step::Data, "554 5.3.0 no data today\r\n", from + rcpt + DATA + RSET},
        {"AfterTheData", Step::DataEnd, "554 5.7.1 spam\r\n", from + rcpt + DATA + data},
    };
}

class RefusalTest : public SiteTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, BodyDeletedAndNextMessageSent) {
    const RefusalCase& c = GetParam();
    primary.on(c.step, {c.reply});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "one\n");
    queueMessage({.filepath = "out/M.2", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "two\n");
    firstRun();
    const std::string second = STANDARD_SMTP ? kHeadStd + "two\r\n.\r\n" : kHeadPlain + "two\n\n.\n";
    EXPECT_EQ(primary.transcript(0), HELO + c.firstWire + accepted("alice", kRcpt, second) + QUIT);
    std::string reply = c.reply.substr(0, c.reply.size() - 2);
    EXPECT_EQ(daemon->err(), "out/M.1: refused by 127.0.0.1: " + reply + "\n");
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(Steps, RefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// "530" (RFC 4954: authentication required) is about the session, not the
// message: at any step it defers the message, as a 4xx does, with "rset"
// where the transaction is open; the next message is tried as ever.
class AuthenticationRequiredTest : public SiteTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AuthenticationRequiredTest, MessageDeferredNeverDeleted) {
    const RefusalCase& c = GetParam();
    primary.on(c.step, {"530 5.7.0 Authentication required\r\n"});
    startRelays();
    const QueueRecord first = {.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt};
    queueMessage(first, "one\n");
    queueMessage({.filepath = "out/M.2", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "two\n");
    firstRun();
    const std::string second = STANDARD_SMTP ? kHeadStd + "two\r\n.\r\n" : kHeadPlain + "two\n\n.\n";
    EXPECT_EQ(primary.transcript(0), HELO + c.firstWire + accepted("alice", kRcpt, second) + QUIT);
    EXPECT_EQ(daemon->err(), "out/M.1: deferred by 127.0.0.1: 530 5.7.0 Authentication required\n");
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_EQ(readFile(queueIndex()), layoutRecord(first));
}

INSTANTIATE_TEST_SUITE_P(Steps, AuthenticationRequiredTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a 5xx is a verdict and only a 4xx a deferral. A reply that the step
// cannot have (another class, no code, an empty line), or one that nothing
// asked for, means the dialogue is out of step: the connection is lost, the
// message is kept and the rest of the batch queued again, and the next run
// delivers them all over a new connection.
struct UnexpectedCase {
    const char* name;
    Step step;
    Reply reply;
    std::string err;  // what the run says, after "127.0.0.1: connection lost "
    std::string body = "one\n";
    // The relay's reply still waits unread when the daemon closes in the
    // middle of the data: the kernel then resets the connection, and the
    // quit may not arrive.
    bool quitArrives = true;
};

void PrintTo(const UnexpectedCase& c, std::ostream* os) { *os << c.name; }

std::vector<UnexpectedCase> unexpectedCases() {
    const std::string twice = "; out/M.1 may arrive twice";
    const std::string kept = "; out/M.1 kept for the next run";
    std::string big;
    for (int i = 0; big.size() < 4 * 1024 * 1024; i++) big += "line " + std::to_string(i) + "\n";
    return {
        {"ClassThreeAtMailFrom", Step::Mail, "354 go ahead\r\n", "at mail from: unexpected reply: 354 go ahead" + kept},
        {"ClassThreeAtRcptTo", Step::Rcpt, "354 go ahead\r\n", "at rcpt to: unexpected reply: 354 go ahead" + kept},
        {"NoCodeAtRcptTo", Step::Rcpt, "hello there\r\n", "at rcpt to: unexpected reply: hello there" + kept},
        {"TwoDigitsAtRcptTo", Step::Rcpt, "25 ok\r\n", "at rcpt to: unexpected reply: 25 ok" + kept},
        {"ClassTwoAtData", Step::Data, "250 2.0.0 thanks anyway\r\n",
         "at data: unexpected reply: 250 2.0.0 thanks anyway" + kept},
        {"ClassOneAtData", Step::Data, "150 wait\r\n", "at data: unexpected reply: 150 wait" + kept},
        {"ClassThreeAfterTheData", Step::DataEnd, "354 again\r\n",
         "after end of data: unexpected reply: 354 again" + twice},
        {"ClassSixAfterTheData", Step::DataEnd, "600 what\r\n", "after end of data: unexpected reply: 600 what" + twice},
        {"NoCodeAfterTheData", Step::DataEnd, "ok\r\n", "after end of data: unexpected reply: ok" + twice},
        {"EmptyLineAfterTheData", Step::DataEnd, "\r\n",
         "after end of data: unexpected reply: (empty line)" + twice},
        // Replies that nobody asked for: in the same write as the one asked
        // for, or while the data is still coming.
        {"ExtraReplyWithThe354", Step::Data, "354 go ahead\r\n250 ok\r\n", "at data: reply not asked for: 250 ok" + kept},
        {"ExtraReplyDuringTheData", Step::Data, Reply("354 go ahead\r\n").duringData(1000, Reply("250 ok\r\n")),
         "at end of data: reply not asked for: 250 ok" + kept, big, false},
        {"ExtraReplyAfterTheVerdict", Step::DataEnd, "250 ok\r\n250 ok\r\n",
         "after end of data: reply not asked for: 250 ok" + twice},
        // Lines that carry different codes (RFC 5321, 4.2.1: a reply has
        // one code, on every line): no step can have such a reply, whichever
        // line would have been its verdict.
        {"LinesDisagreeAtMailFrom", Step::Mail, "250-ok\r\n550 5.7.1 not you\r\n",
         "at mail from: unexpected reply: 250-ok" + kept},
        {"LinesDisagreeAtRcptTo", Step::Rcpt, "250-ok\r\n550 5.1.1 no user\r\n", "at rcpt to: unexpected reply: 250-ok" + kept},
        {"RefusalWhoseLastLineAcceptsAtRcptTo", Step::Rcpt, "550-no user\r\n250 ok\r\n",
         "at rcpt to: unexpected reply: 550-no user" + kept},
        {"LastLineWithoutACodeAtRcptTo", Step::Rcpt, "250-ok\r\nok\r\n", "at rcpt to: unexpected reply: 250-ok" + kept},
        {"LinesDisagreeAtData", Step::Data, "354-go ahead\r\n554 5.3.0 no data\r\n",
         "at data: unexpected reply: 354-go ahead" + kept},
        {"AcceptedThenNotTakenAfterTheData", Step::DataEnd, "250-ok\r\n451 4.3.0 not taken\r\n",
         "after end of data: unexpected reply: 250-ok" + twice},
        {"DeferredThenTakenAfterTheData", Step::DataEnd, "451-later\r\n250 2.0.0 taken\r\n",
         "after end of data: unexpected reply: 451-later" + twice},
        {"ClosingThenTakenAfterTheData", Step::DataEnd, "421-closing\r\n250 2.0.0 taken\r\n",
         "after end of data: unexpected reply: 421-closing" + twice},
        {"LastLineRunsIntoItsCodeAfterTheData", Step::DataEnd, "250-ok\r\n2500 taken\r\n",
         "after end of data: unexpected reply: 250-ok" + twice},
    };
}

class UnexpectedReplyTest : public SiteTest, public ::testing::WithParamInterface<UnexpectedCase> {};

TEST_P(UnexpectedReplyTest, ConnectionLostMessageKeptAndSentNextRun) {
    const UnexpectedCase& c = GetParam();
    primary.on(c.step, {c.reply});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, c.body);
    queueMessage({.filepath = "out/M.2", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "two\n");
    firstRun();
    EXPECT_EQ(daemon->err(), "127.0.0.1: connection lost " + c.err + "\n");
    const std::string t = primary.transcript(0);
    EXPECT_EQ(t.find(rcptTo(kRcpt), t.find(rcptTo(kRcpt)) + 1), std::string::npos) << "M.2 was tried on it";
    if (c.quitArrives) {
        EXPECT_EQ(t.substr(t.size() - QUIT.size()), QUIT);
    }
    EXPECT_TRUE(primary.ended(0));
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(readFile(queueIndex()),
              layoutRecord({.filepath = "out/M.2", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}) +
                  layoutRecord({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}));

    nextRun(2, 2);
    ASSERT_TRUE(daemon->waitTitle(kSleeping, 15000));
    const std::vector<std::string> stored = primary.messages();
    ASSERT_GE(stored.size(), 2u);
    EXPECT_NE(stored[stored.size() - 2].find("two"), std::string::npos);
    EXPECT_NE(stored.back().find(c.body.substr(0, 3)), std::string::npos);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_EQ(daemon->err(), "127.0.0.1: connection lost " + c.err + "\n");
}

INSTANTIATE_TEST_SUITE_P(Replies, UnexpectedReplyTest, ::testing::ValuesIn(unexpectedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteTest, RefusalReportIsOneCleanLine) {
    std::string longReply = "550-first\x01line " + std::string(300, 'z') + "\r\n550 second\r\n";
    primary.on(Step::Rcpt, {longReply});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "x\n");
    firstRun();
    const std::string err = daemon->err();
    const std::string prefix = "out/M.1: refused by 127.0.0.1: 550-first?line zzz";
    ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_LT(err.size(), 300u);
}

// An address holding a line break, CR or LF, would end its command early and
// put the rest on the wire as a command of its own: that message is not
// sent, its body goes, and the next message is sent as usual.
struct AddressCase {
    const char* name;
    std::string sender;
    std::string rcpt;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressTest : public SiteTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressTest, LineBreakSendsNothingForThatMessage) {
    const AddressCase& c = GetParam();
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = c.sender, .rcpt = c.rcpt}, "one\n");
    queueMessage({.filepath = "out/M.2", .subject = "Hi", .sender = "carol", .rcpt = kRcpt}, "two\n");
    firstRun();
    const std::string data = header("carol", kRcpt, "Hi") + (STANDARD_SMTP ? "two\r\n.\r\n" : "two\n\n.\n");
    EXPECT_EQ(primary.transcript(0), HELO + accepted("carol", kRcpt, data) + QUIT);
    EXPECT_EQ(daemon->err(), "out/M.1: not sent to 127.0.0.1: address holds a line break\n");
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressTest,
                         ::testing::Values(AddressCase{"RecipientWithCrLf", "alice", "x@bbs.example.org\r\nrset"},
                                           AddressCase{"SenderWithLf", "al\nice", kRcpt},
                                           AddressCase{"RecipientWithBareCr", "alice", "x@bbs.example.org\rrset"},
                                           AddressCase{"SenderWithBareCr", "al\rice", kRcpt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteTest, FailedResetLosesTheConnectionForLaterMail) {
    primary.on(Step::Rcpt, {"550 no such user\r\n"}).on(Step::Rset, {"500 what rset\r\n"});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "one\n");
    queueMessage({.filepath = "out/M.2", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "two\n");
    firstRun();
    EXPECT_EQ(primary.transcript(0), HELO + mailFrom("alice.bbs@bbs.example.org") + rcptTo(kRcpt) + RSET + QUIT);
    EXPECT_EQ(daemon->err(),
              "out/M.1: refused by 127.0.0.1: 550 no such user\n"
              "127.0.0.1: connection lost: no reset after a refusal\n");
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_TRUE(exists("out/M.2"));
    // The rest of the batch is queued again, and the batch is gone.
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(readFile(queueIndex()), layoutRecord({.filepath = "out/M.2", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}));
    nextRun(2, 2);
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.2"));
}

// A reply the relay gives at one step.
struct StepReplyCase {
    const char* name;
    Step step;
    Reply reply;
};

void PrintTo(const StepReplyCase& c, std::ostream* os) { *os << c.name; }

// Replies of several lines, or split over reads, keep the dialogue in step.

std::vector<StepReplyCase> replyShapeCases() {
    const std::string banner = "220-" + std::string(300, 'b') + "\r\n220-more\r\n220 ready\r\n";
    std::string huge;
    for (int i = 0; i < 100; i++) huge += "220-" + std::string(60, 'h') + "\r\n";
    huge += "220 ready\r\n";
    return {
        {"GreetingTeaserThenFinalLine", Step::Greeting, Reply::split({"220-wait for it\r\n", "220 ready\r\n"}, 300)},
        {"GreetingLongerThanOneRead", Step::Greeting, Reply(banner)},
        {"GreetingCutMidLine", Step::Greeting, Reply::split({"220-a\r\n220 rea", "dy\r\n"}, 300)},
        {"MultiLineHeloReply", Step::Helo, Reply::split({"250-bbs\r\n250-8BITMIME\r\n", "250 HELP\r\n"}, 300)},
        {"MultiLineRcptReply", Step::Rcpt, Reply("250-one\r\n250-two\r\n250 three\r\n")},
        {"FinalLineOfItsCodeAlone", Step::Rcpt, Reply("250-one\r\n250\r\n")},
        {"MultiLineEndOfDataReplyInPieces", Step::DataEnd, Reply::split({"250-2.0.0 one\r\n25", "0 2.0.0 two\r\n"}, 300)},
        {"GreetingOfSixKilobytes", Step::Greeting, Reply(huge)},
    };
}

class ReplyShapeTest : public SiteTest, public ::testing::WithParamInterface<StepReplyCase> {};

TEST_P(ReplyShapeTest, MessageStillDelivered) {
    const StepReplyCase& c = GetParam();
    primary.on(c.step, {c.reply});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "one\n");
    queueMessage({.filepath = "out/M.2", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "two\n");
    firstRun();
    EXPECT_EQ(primary.messages().size(), 2u);
    EXPECT_EQ(primary.count(Step::Rset), 0u);
    EXPECT_EQ(daemon->err(), "");
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReplyShapeTest, ::testing::ValuesIn(replyShapeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteTest, GreetingSplitAfterFirstByteIsReadWhole) {
    // "2" alone is not a reply: the greeting ends at its line feed, and the
    // dialogue stays in step.
    primary.on(Step::Greeting, {Reply::split({"2", "20 ready\r\n"}, 300)});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "one\n");
    firstRun();
    EXPECT_EQ(daemon->err(), "");
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));
}

// A reply that never ends, streamed as fast as the daemon takes it: the run
// gives up at the daemon's bound on the length of a reply, long before the
// reply's time limit, closes the connection and keeps the message.
std::vector<StepReplyCase> endlessCases() {
    const std::string noEnd(4096, 'e');
    std::string continuation;
    for (int i = 0; i < 64; i++) continuation += "250-" + std::string(60, 'c') + "\r\n";
    return {
        {"LineWithoutEndToRcptTo", Step::Rcpt, Reply::endless("250 ", noEnd)},
        {"ContinuationLinesToRcptTo", Step::Rcpt, Reply::endless("", continuation)},
        {"LineWithoutEndAfterTheData", Step::DataEnd, Reply::endless("250 ", noEnd)},
    };
}

class EndlessReplyTest : public SiteTest, public ::testing::WithParamInterface<StepReplyCase> {};

TEST_P(EndlessReplyTest, RunEndsAtTheBoundOfAReply) {
    const StepReplyCase& c = GetParam();
    primary.on(c.step, {c.reply});
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, "one\n");
    firstRun();
    const std::string err = daemon->err();
    EXPECT_EQ(err.rfind("127.0.0.1: connection lost ", 0), 0u) << err;
    EXPECT_NE(err.find(": reply too long"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(primary.peerClosed(0)) << "the daemon left the connection open";
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists(queueBatch()) || exists(queueIndex())) << "the message's record is gone";

    nextRun(2, 2);  // the reply's fault happens once
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_FALSE(exists(queueIndex()));
}

INSTANTIATE_TEST_SUITE_P(Replies, EndlessReplyTest, ::testing::ValuesIn(endlessCases()),
                         [](const auto& info) { return std::string(info.param.name); });

#if STANDARD_SMTP
// Standard framing dates each message from its record's time stamp (or, when
// that is 0 or ahead, its body file's last change) and names it with a
// message id made of that time, SipHash-2-4 of the time and the body file's
// path under the site's key (the sandbox's is SipHash's test key, 00 to 0f),
// and the domain: nothing of the path shows, however odd its bytes.
struct HeaderCase {
    const char* name;
    std::string path;
    std::int32_t mailtime;
    long fileTime;  // the body file's modification time; 0: as written
    std::string date, id;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderTest : public SiteTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, DateAndMessageIdFollowTheSubject) {
    const HeaderCase& c = GetParam();
    startRelays();
    queueMessage({.filepath = c.path, .subject = "Hi", .sender = "alice", .rcpt = kRcpt, .mailtime = c.mailtime},
                 "one\n");
    if (c.fileTime != 0) {
        const struct timeval times[2] = {{c.fileTime, 0}, {c.fileTime, 0}};
        ASSERT_EQ(::utimes(homePath(c.path).c_str(), times), 0);
    }
    firstRun();
    ASSERT_EQ(primary.rawMessages().size(), 1u) << daemon->err();
    EXPECT_EQ(primary.rawMessages()[0], "From: alice.bbs@bbs.example.org\r\nTo: " + kRcpt +
                                            "\r\nSubject: Hi\r\nDate: " + c.date + "\r\nMessage-ID: <" + c.id +
                                            "@bbs.example.org>\r\n\r\none\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderTest,
    ::testing::Values(
        HeaderCase{"FromTheTimeStamp", "out/M.1", 1798713870, 0, "Thu, 31 Dec 2026 10:44:30 +0000",
                   "1798713870.548367d8991ae737"},
        HeaderCase{"FromTheBodyWhenTheStampIsZero", "out/M.1", 0, 1700000000, "Tue, 14 Nov 2023 22:13:20 +0000",
                   "1700000000.fa914b8e31865f5c"},
        HeaderCase{"FromTheBodyWhenTheStampIsAhead", "out/M.1", 2100000000, 1700000000,
                   "Tue, 14 Nov 2023 22:13:20 +0000", "1700000000.fa914b8e31865f5c"},
        HeaderCase{"OddName", "out/M 1..x.", 1798713870, 0, "Thu, 31 Dec 2026 10:44:30 +0000",
                   "1798713870.c0c01556619bded5"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that would send a line of more than 998 octets before its CR LF,
// which strict relays refuse, goes quoted-printable: the MIME lines after
// the message id, no encoded line over 76 characters, and the text read back
// exactly as the body goes as it stands (its line feeds as CR LF, what a NUL
// cuts away left out, the end-of-data mark's line end). The line counted is
// the one on the wire, so a NUL that joins two lines can make one too long,
// and one that cuts a line short can keep the body as it stands.
struct QuotedCase {
    const char* name;
    std::string body;
    bool quoted;       // goes quoted-printable
    std::string text;  // as its recipient reads it
};

void PrintTo(const QuotedCase& c, std::ostream* os) { *os << c.name; }

std::string words(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++) s += "word" + std::to_string(i) + (i % 9 == 8 ? "\t" : " ");
    return s.substr(0, n);
}

std::vector<QuotedCase> quotedCases() {
    const std::string a998(998, 'a'), a999(999, 'a');
    const std::string paragraph = words(5000);
    const std::string nul(1, '\0');
    // Each of the bytes that quoted-printable encodes or breaks a line at,
    // after a line that makes the body go encoded.
    const std::string encoded[] = {".leading period", ".", "..", "a=b", "trailing space ", "trailing tab\t",
                                   "bare\rCR", "K\xc3\xa4se \xff\x7f\x01", std::string(40, '='),
                                   std::string(200, '.'), "line with CR LF\r"};
    QuotedCase special{"EncodedBytesAndLineStarts", std::string(1000, 'x') + "\n", true,
                       std::string(1000, 'x') + "\r\n"};
    for (const std::string& l : encoded) {
        special.body += l + "\n";
        special.text += (l.back() == '\r' ? l.substr(0, l.size() - 1) : l) + "\r\n";
    }
    special.body += "last, no line feed, a blank ";
    special.text += "last, no line feed, a blank \r\n";
    return {
        {"ParagraphOf5000Octets", "Dear all,\n" + paragraph + "\nBye\n", true,
         "Dear all,\r\n" + paragraph + "\r\nBye\r\n"},
        {"LineOf998AsItStands", a998 + "\nb\n", false, a998 + "\r\nb\r\n"},
        {"LineOf998WithItsCrLfAsItStands", a998 + "\r\n", false, a998 + "\r\n"},
        {"LineOf999Quoted", a999 + "\n", true, a999 + "\r\n"},
        {"LastLineOf999Quoted", "b\n" + a999, true, "b\r\n" + a999 + "\r\n"},
        {"LinesJoinedByANulQuoted", std::string(600, 'a') + nul + "\n" + std::string(600, 'b') + "\n", true,
         std::string(600, 'a') + std::string(600, 'b') + "\r\n"},
        {"LineCutShortByANulAsItStands", std::string(500, 'a') + nul + std::string(1500, 'b') + "\nnext\n", false,
         std::string(500, 'a') + "next\r\n"},
        special,
    };
}

class QuotedTest : public SiteTest, public ::testing::WithParamInterface<QuotedCase> {};

TEST_P(QuotedTest, NoLineOver998Octets) {
    const QuotedCase& c = GetParam();
    startRelays();
    queueMessage({.filepath = "out/M.1", .subject = "Hi", .sender = "alice", .rcpt = kRcpt}, c.body);
    firstRun();
    EXPECT_EQ(daemon->err(), "");
    ASSERT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(primary.count(Step::Mail), 1u) << "part of the body reached the relay as commands";
    const std::string got = primary.messages()[0];
    EXPECT_LE(longestLine(unstuffed(got)), c.quoted ? 76u : 998u);
    if (c.quoted)
        EXPECT_TRUE(quotedAs(got, quotedHeader("alice", kRcpt, "Hi"), c.text));
    else
        EXPECT_TRUE(sameBytes(got, header("alice", kRcpt, "Hi") + c.text));
}

INSTANTIATE_TEST_SUITE_P(LongLines, QuotedTest, ::testing::ValuesIn(quotedCases()),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace lp
