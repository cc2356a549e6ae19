// Delivery runs through the built daemon: the claim of the queue, routing,
// relays that are down or go away, body files that cannot be read, and what
// an operator sees on standard output and standard error.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

std::string data(const std::string& sender, const std::string& rcpt, const std::string& body) {
    return header(sender, rcpt, "Hi") + (STANDARD_SMTP ? body + "\r\n.\r\n" : body + "\n\n.\n");
}

std::string routeLine(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt + "\n";
}

// --- the claim ------------------------------------------------------------

TEST_F(SiteTest, NothingQueuedOpensNoConnection) {
    startRelays();
    firstRun();
    EXPECT_EQ(primary.connections(), 0u);
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_EQ(daemon->out() + daemon->err(), "");
}

TEST_F(SiteTest, EmptyIndexIsClaimedAndRemoved) {
    startRelays();
    writeFile(queueIndex(), "");
    firstRun();
    EXPECT_EQ(primary.transcript(0), HELO + QUIT);
    EXPECT_EQ(secondary.transcript(0), HELO + QUIT);
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
}

TEST_F(SiteTest, PendingBatchGoesFirstAndIndexWaits) {
    startRelays();
    writeFile("out/B.1", "batch\n");
    writeFile("out/I.1", "index\n");
    writeQueue(queueBatch(), {rec("out/B.1", "b@bbs.example.org")});
    writeQueue(queueIndex(), {rec("out/I.1", "i@bbs.example.org")});
    firstRun();
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/B.1"));
    EXPECT_TRUE(exists("out/I.1"));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_TRUE(exists(queueIndex()));

    nextRun(2, 2);  // the index is claimed by the run after
    EXPECT_EQ(primary.messages().size(), 2u);
    EXPECT_FALSE(exists("out/I.1"));
    EXPECT_FALSE(exists(queueIndex()));
}

// A claim that fails ends the run before any connection: nothing is sent,
// nothing removed, the index and a pending batch stay as they are. Each run
// says why in one line, for a queue the BBS cannot write either; an empty
// queue in the same directory is no failure and says nothing. The line
// names out/ itself when the directory is the cause (it cannot be searched,
// so nothing in it can be looked at; it cannot be written, so the index
// cannot take its second name), else the file that may not be used.
enum class Named { Nothing, Directory, Batch };

struct ClaimFailCase {
    const char* name;
    mode_t outMode;    // out/ during the run
    mode_t batchMode;  // a pending batch; 0: none
    bool queued;       // an index
    Named named;       // what the line names
};

void PrintTo(const ClaimFailCase& c, std::ostream* os) { *os << c.name; }

class ClaimFailTest : public SiteTest, public ::testing::WithParamInterface<ClaimFailCase> {};

TEST_P(ClaimFailTest, NothingSentNothingRemovedSaidAtEachRun) {
    const ClaimFailCase& c = GetParam();
    LP_SKIP_UNLESS_UNPRIVILEGED();
    startRelays();
    writeFile("out/M.1", "one\n", 0666);
    if (c.batchMode != 0) writeQueue(queueBatch(), {rec("out/M.1", "a@bbs.example.org")}, c.batchMode);
    if (c.queued) writeQueue(queueIndex(), {rec("out/M.1", "a@bbs.example.org")}, 0666);
    ASSERT_EQ(::chmod(homePath("out").c_str(), c.outMode), 0);
    const std::string named[] = {"", queueDir(), queueBatch()};
    const std::string& path = named[static_cast<int>(c.named)];
    const std::string once = path.empty() ? "" : path + ": Permission denied\n";
    firstRun({.unprivileged = true});
    EXPECT_EQ(daemon->err(), once);
    ASSERT_TRUE(daemon->wake());
    if (!once.empty()) {
        ASSERT_TRUE(daemon->waitErr(once + once, 15000)) << daemon->err();
    }
    ASSERT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    ::chmod(homePath("out").c_str(), 0777);
    EXPECT_EQ(daemon->err(), once + once);
    EXPECT_EQ(daemon->out(), "");
    EXPECT_EQ(primary.connections(), 0u);
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_EQ(exists(queueIndex()), c.queued);
    EXPECT_EQ(exists(queueBatch()), c.batchMode != 0);
    EXPECT_TRUE(daemon->running());
}

INSTANTIATE_TEST_SUITE_P(
    Claims, ClaimFailTest,
    ::testing::Values(ClaimFailCase{"OutDirectoryNotWritable", 0555, 0, true, Named::Directory},
                      // No search permission: whether anything is queued cannot be seen.
                      ClaimFailCase{"OutDirectoryNotSearchable", 0666, 0, true, Named::Directory},
                      ClaimFailCase{"NothingQueuedInUnsearchableOut", 0666, 0, false, Named::Directory},
                      ClaimFailCase{"BatchWithoutReadWriteAccess", 0777, 0444, true, Named::Batch},
                      ClaimFailCase{"BatchAloneWithoutAccess", 0777, 0444, false, Named::Batch},
                      ClaimFailCase{"BatchWithoutAccessInUnwritableOut", 0555, 0444, false, Named::Batch},
                      ClaimFailCase{"NothingQueuedInUnwritableOut", 0555, 0, false, Named::Nothing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteTest, TornLastRecordIsReportedAndIgnored) {
    startRelays();
    writeFile("out/M.1", "one\n");
    writeQueue(queueIndex(), {rec("out/M.1", "a@bbs.example.org")});
    appendTorn(queueIndex(), rec("out/M.2", "z@bbs.example.org"), 100);
    firstRun();
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(daemon->err(), queueBatch() + ": torn record of 100 bytes ignored\n");
    EXPECT_FALSE(exists(queueBatch()));
}

// --- routing --------------------------------------------------------------

struct RouteCase {
    const char* name;
    std::string rcpt;
    bool primary;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTest : public SiteTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, RecipientPicksTheRelay) {
    const RouteCase& c = GetParam();
    startRelays();
    queueMessage(rec("out/M.1", c.rcpt), "x\n");
    firstRun();
    FakeRelay& chosen = c.primary ? primary : secondary;
    FakeRelay& other = c.primary ? secondary : primary;
    ASSERT_EQ(chosen.messages().size(), 1u);
    EXPECT_EQ(other.messages().size(), 0u);
    EXPECT_EQ(chosen.transcript(0), HELO + accepted("alice", c.rcpt, data("alice", c.rcpt, "x")) + QUIT);
    EXPECT_EQ(daemon->out(), routeLine(c.primary ? PRIMARY_LABEL : SECONDARY_LABEL, c.rcpt));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(RouteCase{"AcademicSuffix", "prof@cs.uni.edu.example", true},
                      RouteCase{"BbsNetwork", "sysop@other.bbsnet.example", true},
                      RouteCase{"SisterSite", "friend@sister.example.net", true},
                      RouteCase{"OwnDomain", "bob@bbs.example.org", true},
                      RouteCase{"MatchAnywhere", "sister.example.net.fan@mail.example.com", true},
                      RouteCase{"UpperCaseDoesNotMatch", "bob@BBS.EXAMPLE.ORG", false},
                      RouteCase{"Outside", "carol@mail.example.com", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SiteTest, SecondaryDownFallsBackToPrimaryUnderItsOwnLabel) {
    ASSERT_TRUE(primary.start());
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(daemon->out(), routeLine(SECONDARY_LABEL, "carol@mail.example.com"));
    EXPECT_EQ(daemon->err(), "127.0.0.2: Connection refused\n");
    EXPECT_FALSE(exists("out/M.1"));
}

// A relay that cannot be reached, or does not greet: one line on stderr
// says why, as the relay's reply or the read's cause gives it.
struct UnreachableCase {
    const char* name;
    bool listening;              // the relay accepts connections
    Step step;                   // and answers this step of the greeting
    std::vector<Reply> replies;  // with these
    std::string why;             // the line after "<address>: "
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

// The introduction's name in the lines: "ehlo" in standard framing, where a
// refused ehlo is followed by helo.
const std::string kIntro = STANDARD_SMTP ? "ehlo" : "helo";

std::vector<UnreachableCase> unreachableCases() {
    const Reply notYou = "550 5.7.1 not you\r\n";
    return {
        {"Down", false, Step::Greeting, {}, "Connection refused"},
        {"GreetingStalls", true, Step::Greeting, {Reply::stall()}, "no greeting: Connection timed out"},
        {"ClosedBeforeTheGreeting", true, Step::Greeting, {Reply::close()}, "no greeting: closed by relay"},
        {"GreetingOfClass4", true, Step::Greeting, {"421 too busy\r\n"}, "greeting refused: 421 too busy"},
        {"GreetingOfClass5", true, Step::Greeting, {"554 go\x01 away\r\n"}, "greeting refused: 554 go? away"},
        {"GreetingWithoutACode", true, Step::Greeting, {"hello there\r\n"},
         "no greeting: unexpected reply: hello there"},
        // Its lines carry different codes: no greeting at all.
        {"GreetingWhoseLinesDisagree", true, Step::Greeting, {"220-hello\r\n554 5.3.2 not accepting mail\r\n"},
         "no greeting: unexpected reply: 220-hello"},
        {"HeloRefused", true, Step::Helo, std::vector<Reply>(STANDARD_SMTP ? 2 : 1, notYou),
         "helo refused: 550 5.7.1 not you"},
        {"HeloStalls", true, Step::Helo, {Reply::stall()}, "connection lost at " + kIntro + ": Connection timed out"},
    };
}

// Without the primary relay a run sends nothing, not even what the secondary
// would take: the batch waits, whole, for a run that reaches the primary.
// The fixed line follows the one that says why.
class PrimaryUnreachableTest : public SiteTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(PrimaryUnreachableTest, EverythingKeptForTheNextRun) {
    const UnreachableCase& c = GetParam();
    primary.on(c.step, c.replies);
    if (c.listening) {
        ASSERT_TRUE(primary.start());
    }
    ASSERT_TRUE(secondary.start());
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    EXPECT_EQ(daemon->err(), PRIMARY_RELAY ": " + c.why + "\nconnect server failed...\n");
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists(queueBatch()));

    ASSERT_TRUE(primary.start());  // listening now, greeting as usual
    nextRun(primary.connections() + 1, 1);
    EXPECT_EQ(secondary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(Primary, PrimaryUnreachableTest, ::testing::ValuesIn(unreachableCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The secondary says why in the same line, without the fixed one, and its
// mail goes through the primary.
class SecondaryUnreachableTest : public SiteTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(SecondaryUnreachableTest, ItsMailGoesThroughThePrimary) {
    const UnreachableCase& c = GetParam();
    secondary.on(c.step, c.replies);
    ASSERT_TRUE(primary.start());
    if (c.listening) {
        ASSERT_TRUE(secondary.start());
    }
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    EXPECT_EQ(daemon->err(), SECONDARY_RELAY ": " + c.why + "\n");
    EXPECT_EQ(daemon->out(), routeLine(SECONDARY_LABEL, "carol@mail.example.com"));
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(secondary.messages().size(), 0u);
    EXPECT_FALSE(exists("out/M.1"));
}

INSTANTIATE_TEST_SUITE_P(Secondary, SecondaryUnreachableTest, ::testing::ValuesIn(unreachableCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- body files -------------------------------------------------------------

// A record whose body file is gone: the body never came, or the message went
// in a run that was cut short before it could remove its batch. A diagnostic
// line, no route line, and the next record goes.
struct MissingBodyCase {
    const char* name;
    bool pendingBatch;  // the records are a pending batch, else the index
};

void PrintTo(const MissingBodyCase& c, std::ostream* os) { *os << c.name; }

class MissingBodyTest : public SiteTest, public ::testing::WithParamInterface<MissingBodyCase> {};

TEST_P(MissingBodyTest, SkippedWithItsDiagnostic) {
    const MissingBodyCase& c = GetParam();
    startRelays();
    writeFile("out/M.2", "two\n");
    writeQueue(c.pendingBatch ? queueBatch() : queueIndex(),
               {rec("out/M.1", "a@bbs.example.org"), rec("out/M.2", "b@bbs.example.org")});
    firstRun();
    EXPECT_EQ(daemon->err(), "out/M.1: No such file or directory\n");
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, "b@bbs.example.org"));
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_FALSE(exists(queueIndex()));
}

INSTANTIATE_TEST_SUITE_P(Records, MissingBodyTest,
                         ::testing::Values(MissingBodyCase{"InTheIndex", false},
                                           MissingBodyCase{"AlreadySentFromAPendingBatch", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without LARKPOST_NOTICES a message that fails for good (refused, given up,
// unsendable) is said on standard error alone: nothing is queued for its
// writer, and out/ is left empty.
TEST_F(SiteTest, NoNoticeWithoutTheOption) {
    static_assert(NOTICES == 0, "the slots send no notices, as the default build");
    secondary.on(Step::Rcpt, {"550 5.1.1 no such user\r\n", "451 4.3.0 try again later\r\n"});
    startRelays();
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "one\n");
    QueueRecord old = rec("out/M.2", "dave@mail.example.com");
    old.mailtime = static_cast<std::int32_t>(std::time(nullptr) - QUEUE_LIFETIME - 60);
    queueMessage(old, "two\n");
    queueMessage(rec("out/M.3", "erin@bbs.example.org\nrcpt to: x"), "three\n");
    firstRun();
    EXPECT_EQ(daemon->out(), routeLine(SECONDARY_LABEL, "carol@mail.example.com") +
                                 routeLine(SECONDARY_LABEL, "dave@mail.example.com") +
                                 routeLine(PRIMARY_LABEL, "erin@bbs.example.org?rcpt to: x"));
    EXPECT_EQ(daemon->err(), "out/M.1: refused by 127.0.0.2: 550 5.1.1 no such user\n"
                             "out/M.2: gave up after 5 days: 451 4.3.0 try again later\n"
                             "out/M.3: not sent to 127.0.0.1: address holds a line break\n");
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
    DIR* out = opendir(queueDir().c_str());
    ASSERT_NE(out, nullptr);
    std::vector<std::string> left;
    while (dirent* e = readdir(out)) {
        if (e->d_name[0] != '.') left.push_back(e->d_name);
    }
    closedir(out);
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(SiteTest, FieldsWithoutNulStayWithinTheirWidth) {
    startRelays();
    const std::string path(33, 'p');        // fills filepath: no NUL
    const std::string rcpt = std::string(50 - 16, 'r') + "@bbs.example.org";  // fills rcpt
    const std::string sender(13, 's');
    QueueRecord r{.filepath = path, .subject = std::string(80, 'S'), .sender = sender,
                  .username = std::string(24, 'u'), .rcpt = rcpt, .gap = '!'};
    writeFile(path, "x\n");
    writeQueue(queueIndex(), {r});
    firstRun();
    const std::string wire = primary.transcript(0);
    EXPECT_NE(wire.find(mailFrom(sender + ".bbs@bbs.example.org")), std::string::npos) << wire;
    EXPECT_NE(wire.find(rcptTo(rcpt)), std::string::npos) << wire;
    EXPECT_NE(wire.find(line("Subject: " + std::string(80, 'S'))), std::string::npos) << wire;
    EXPECT_EQ(wire.find('!'), std::string::npos) << wire;
    EXPECT_FALSE(exists(path));
}

// A queued field is quoted with each control byte as '?': a line feed in a
// recipient or a path cannot forge a line of its own. The recipient that
// holds one is unsendable; the path is refused; the missing path is named.
TEST_F(SiteTest, ControlBytesInQueuedFieldsNeverStartALine) {
    primary.on(Step::Mail, {"550 5.7.1 no\r\n"});
    startRelays();
    const std::string forged = "out/M.7: sent by 127.0.0.2: 250 ok";
    queueMessage(rec("out/M.1", "a@b.com\n" + forged), "x\n");
    queueMessage(rec("out/M.2\nforged", "bob@bbs.example.org"), "x\n");
    appendQueue(queueIndex(), rec("out/none\x1b[2J", "bob@bbs.example.org"));
    firstRun();
    EXPECT_EQ(daemon->out(), routeLine("provider", "a@b.com?" + forged) +
                                 routeLine("example", "bob@bbs.example.org")) << daemon->out();
    EXPECT_EQ(daemon->err(), "out/M.1: not sent to 127.0.0.2: address holds a line break\n"
                             "out/M.2?forged: refused by 127.0.0.1: 550 5.7.1 no\n"
                             "out/none?[2J: No such file or directory\n");
}

// --- lost connections --------------------------------------------------------

struct LostCase {
    const char* name;
    Step step;
    Reply reply;
    std::string where;  // the step the diagnostic line names, if known
    std::string why;    // the end of the line
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

std::vector<LostCase> lostCases() {
    Reply cut = Reply("354 go ahead\r\n").closeDataAfter(10);
    std::string endless;  // continuation lines beyond any real reply's length
    for (int i = 0; i < 1200; i++) endless += "250-" + std::string(60, 'e') + "\r\n";
    Reply cutReset = Reply("354 go ahead\r\n").closeDataAfter(10, true);
    const std::string kept = "; out/M.1 kept for the next run";
    return {
        {"ClosedAtMailFrom", Step::Mail, Reply::close(), "at mail from", "closed by relay" + kept},
        {"ResetAtRcptTo", Step::Rcpt, Reply::reset(), "at rcpt to", "Connection reset by peer" + kept},
        {"StalledAtData", Step::Data, Reply::stall(), "at data", "Connection timed out" + kept},
        // Whether the write or the wait for the verdict meets the loss
        // depends on how much of the data the kernel took.
        {"ClosedDuringTheData", Step::Data, cut, "", ""},
        {"ResetDuringTheData", Step::Data, cutReset, "", ""},
        {"StalledAfterTheData", Step::DataEnd, Reply::stall(), "after end of data",
         "Connection timed out; out/M.1 may arrive twice"},
        {"ClosingAnnouncedWith421", Step::Rcpt, Reply("421 4.3.2 shutting down\r\n").thenClose(),
         "at rcpt to", "421 4.3.2 shutting down" + kept},
        {"EndlessReplyToRcptTo", Step::Rcpt, Reply(endless), "at rcpt to", "reply too long" + kept},
        {"ClosingAnnouncedAfterTheData", Step::DataEnd, Reply("421 4.4.2 timeout\r\n").thenClose(),
         "at end of data", "421 4.4.2 timeout" + kept},
    };
}

class LostTest : public SiteTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostTest, MessageKeptAndQueuedAgainAfterTheRest) {
    const LostCase& c = GetParam();
    primary.on(c.step, {c.reply});
    startRelays();
    queueMessage(rec("out/M.1", "a@bbs.example.org"), std::string(100000, 'x') + "\n");
    queueMessage(rec("out/M.2", "carol@mail.example.com"), "two\n");
    firstRun();
    const std::string err = daemon->err();
    const std::string lost = "127.0.0.1: connection lost " + (c.where.empty() ? "" : c.where + ": ");
    EXPECT_EQ(err.rfind(lost, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // The line names the message it met, whatever the step.
    const bool named = err.find("; out/M.1 kept for the next run\n") != std::string::npos ||
                       err.find("; out/M.1 may arrive twice\n") != std::string::npos;
    EXPECT_TRUE(named) << err;
    if (!c.why.empty()) {
        EXPECT_EQ(err, lost + c.why + "\n");
    }
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists("out/M.2"));
    EXPECT_EQ(secondary.transcript(0), HELO + QUIT);  // no later record, quit as usual
    // The record not yet handled goes back to the queue first, then the one
    // that met the loss; the batch is gone.
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(readFile(queueIndex()), layoutRecords({rec("out/M.2", "carol@mail.example.com"),
                                                     rec("out/M.1", "a@bbs.example.org")}));

    nextRun(2, 2);  // the relay is well again
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueIndex()));
    // A loss after the end of the data: the relay had stored it once already.
    EXPECT_EQ(primary.messages().size(), c.step == Step::DataEnd ? 2u : 1u);
    EXPECT_EQ(secondary.messages().size(), 1u);
    EXPECT_EQ(daemon->err().find("No such file"), std::string::npos) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Steps, LostTest, ::testing::ValuesIn(lostCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- output streams ----------------------------------------------------------

TEST_F(SiteTest, RouteLinesToAPipeWaitInTheBuffer) {
    startRelays();
    queueMessage(rec("out/M.1", "a@bbs.example.org"), "x\n");
    daemon = std::make_unique<Daemon>(DaemonOptions{});  // stdout is a pipe
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitTitle(kSleeping, 15000));
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(daemon->out(), "");  // not flushed: the stream's buffer is not full
}

// One batch of two messages, one for each relay: the whole dialogue on both
// connections, the route lines, and what is left on disk.
TEST_F(SiteTest, OneBatchReachesBothRelaysByteForByte) {
    startRelays();
    QueueRecord out{.filepath = "out/M.10.A", .subject = "Hi", .sender = "alice",
                    .username = "Alice", .rcpt = "friend@elsewhere.example"};
    queueMessage(out, "Hello\n.dot\n");
    QueueRecord home{.filepath = "out/M.11.A", .subject = "Local", .sender = "bob",
                     .username = "Bob", .rcpt = "sysop@bbs.example.org"};
    queueMessage(home, "Local note");
    firstRun();

    const std::string end = STANDARD_SMTP ? ".\r\n" : "\n.\n";
    EXPECT_EQ(secondary.transcript(0),
              HELO + accepted("alice", out.rcpt,
                              header("alice", out.rcpt, "Hi") + line("Hello") + line("..dot") + end) +
                  QUIT);
    EXPECT_EQ(primary.transcript(0),
              HELO + accepted("bob", home.rcpt,
                              header("bob", home.rcpt, "Local") + "Local note" + EOL + "." + EOL) +
                  QUIT);
    EXPECT_EQ(primary.connections(), 1u);
    EXPECT_EQ(secondary.connections(), 1u);
    // The secondary's quit goes first, by the kernel's stamps of their arrival.
    EXPECT_NE(secondary.quitStamp(0), 0);
    EXPECT_LT(secondary.quitStamp(0), primary.quitStamp(0)) << "the primary got its quit first";
    EXPECT_EQ(daemon->out(),
              "relay server: provider, to friend@elsewhere.example\n"
              "relay server: example, to sysop@bbs.example.org\n");
    EXPECT_EQ(daemon->err(), "");
    EXPECT_FALSE(exists("out/M.10.A"));
    EXPECT_FALSE(exists("out/M.11.A"));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
}

}  // namespace
}  // namespace lp
