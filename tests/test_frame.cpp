// The process frame seen from outside: options and exit codes, the process
// title in /proc/PID/cmdline and ps, and SIGHUP between and during runs.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_relay.h"
#include "harness.h"

namespace lp {
namespace {

const std::string kUsage = "usage: larkpost [-qh]\n";

QueueRecord sampleRecord() {
    QueueRecord r;
    r.filepath = "out/M.1.A";
    r.subject = "hello";
    r.sender = "alice";
    r.username = "Alice A.";
    r.rcpt = "friend@elsewhere.example";
    return r;
}

const std::string kSampleListing =
    "out/M.1.A:Alice A. -> friend@elsewhere.example:hello\n"
    "\nTotal: 1 mails in queue\n";

// ------------------------------------------------------------ options

class Options : public SandboxTest {};

TEST_F(Options, FirstOptionDecidesBetweenListingAndUsage) {
    writeQueue(queueIndex(), {sampleRecord()});
    struct Case {
        std::vector<std::string> argv;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"larkpost", "-h"}, "", kUsage},
        {{"larkpost", "-x"}, "", "larkpost: invalid option -- 'x'\n" + kUsage},
        // getopt's complaint names argv[0]; the usage line never does.
        {{"other-name", "-x"}, "", "other-name: invalid option -- 'x'\n" + kUsage},
        {{"larkpost", "-hq"}, "", kUsage},
        {{"larkpost", "-h", "-q"}, "", kUsage},
        {{"larkpost", "-qh"}, kSampleListing, ""},
        {{"larkpost", "-q", "-h"}, kSampleListing, ""},
        {{"larkpost", "-q", "now"}, kSampleListing, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = runToExit(c.argv);
        ASSERT_FALSE(r.timed_out) << "did not exit";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Neither mode touches the queue.
    EXPECT_EQ(readFile(queueIndex()), layoutRecord(sampleRecord()));
}

TEST_F(Options, NoOptionAtTheFrontRunsAsDaemon) {
    const std::vector<std::vector<std::string>> cases = {
        {"larkpost"},
        {"larkpost", "now", "-q"},  // an option after an argument is not seen
        {"larkpost", "--"},
        {"larkpost", "--", "-q"},
        {"larkpost", "-"},
    };
    for (const auto& argv : cases) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        SCOPED_TRACE(line);
        DaemonOptions o;
        o.argv = argv;
        o.pty = true;
        Daemon d(o);
        ASSERT_TRUE(d.start());
        EXPECT_TRUE(d.waitTitle(kSleeping, 15000)) << "title: " << d.title();
        EXPECT_TRUE(d.running()) << "exited with " << d.exitStatus();
        d.stop();
        EXPECT_EQ(d.out(), "");  // no listing
        EXPECT_EQ(d.err(), "");  // no usage line, no missing-index diagnostic
    }
}

// A home that cannot be entered ends every mode at once with its diagnostic
// line, before the option is looked at: no usage line, no listing.
TEST_F(Options, HomeNotEnteredExitsOneBeforeLookingAtTheOption) {
    const std::vector<std::vector<std::string>> modes = {
        {"larkpost", "-h"}, {"larkpost", "-q"}, {"larkpost", "-x"}, {"larkpost"}};
    for (const bool plainFile : {false, true}) {
        removeHome();
        if (plainFile) writeFile(homeDir(), "not a directory\n");
        const std::string said = homeDir() + (plainFile ? ": Not a directory\n" : ": No such file or directory\n");
        for (const auto& argv : modes) {
            SCOPED_TRACE((plainFile ? "home is a file, " : "no home, ") + (argv.size() > 1 ? argv[1] : "(no option)"));
            RunResult r = runToExit(argv);
            ASSERT_FALSE(r.timed_out) << "did not exit";
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, said);
        }
    }
}

// Started as root over a queue that belongs to another user (the BBS's), the
// daemon would leave that user an index it cannot append to: it refuses to
// start, naming the owner, before it touches the queue. The listing, which
// only reads, runs as usual.
TEST_F(Options, RootDaemonRefusesAQueueThatIsAnotherUsers) {
    if (!runningAsRoot()) GTEST_SKIP() << "only root can give the sandbox's out/ to another user";
    constexpr uid_t kUnnamed = 3999999;
    if (::getpwuid(kUnnamed) != nullptr) GTEST_SKIP() << "uid " << kUnnamed << " has a name here";
    const struct passwd* nobody = ::getpwuid(65534);
    const std::vector<std::pair<uid_t, std::string>> owners = {
        {65534, nobody != nullptr ? nobody->pw_name : "65534"}, {kUnnamed, std::to_string(kUnnamed)}};
    for (const auto& [uid, owner] : owners) {
        SCOPED_TRACE(owner);
        resetHome();
        writeQueue(queueIndex(), {sampleRecord()});
        ASSERT_EQ(::chown(queueDir().c_str(), uid, static_cast<gid_t>(-1)), 0);
        const RunResult r = runToExit({"larkpost"});
        ASSERT_FALSE(r.timed_out) << "the daemon started";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "larkpost: " + queueDir() + " belongs to " + owner + "; run as " + owner + ", not root\n");
        EXPECT_EQ(readFile(queueIndex()), layoutRecords({sampleRecord()}));
        EXPECT_FALSE(exists(queueBatch()));

        const RunResult q = runToExit({"larkpost", "-q"});
        EXPECT_EQ(q.status, 0);
        EXPECT_EQ(q.out, kSampleListing);
        EXPECT_EQ(q.err, "");
    }
}

// ------------------------------------------------------------ process title

class Title : public SandboxTest {};

TEST_F(Title, SleepingAfterTheFirstRun) {
    DaemonOptions o;
    o.pty = true;
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitTitle(kSleeping, 15000)) << "title: " << d.title();
    EXPECT_EQ(d.psArgs(), kSleeping);
}

// The title area runs from argv[0] to the NUL of the last environment string
// (of the last argument when the environment is empty); it takes that length
// minus 2 characters, the rest of it is cleared.
TEST_F(Title, IsCutToTheArgumentAndEnvironmentArea) {
    struct Case {
        std::vector<std::string> argv, env;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{"x"}, {}, ""},  // a 1-byte area takes no character at all
        {{"x"}, {"A=bc"}, "lark"},
        {{"larkpost"}, {}, "larkpo"},
        {{"larkpost", "now"}, {}, "larkpost: "},
        {{"x"}, {"A=" + std::string(300, 'v')}, kSleeping},  // a long environment gives room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("argv[0]=" + c.argv[0] + ", " + std::to_string(c.env.size()) + " env strings, expect '" +
                     c.shown + "'");
        DaemonOptions o;
        o.argv = c.argv;
        o.env = c.env;
        o.pty = true;
        Daemon d(o);
        ASSERT_TRUE(d.start());
        // Asleep after the first run: the title is written (an empty one
        // cannot be told from /proc's empty cmdline while the exec is under way).
        EXPECT_TRUE(waitFor([&] { return d.inSleepCall() && d.title() == c.shown; }, 15000))
            << "title: '" << d.title() << "'";
        // Give a wrong write past the area time to show as a crash.
        sleepMs(100);
        EXPECT_TRUE(d.running()) << "exited with " << d.exitStatus();
        const std::string raw = d.cmdlineRaw();
        EXPECT_EQ(raw.substr(0, c.shown.size()), c.shown);
        EXPECT_EQ(raw.find_first_not_of('\0', c.shown.size()), std::string::npos) << "trace after the title";
        d.stop();
        EXPECT_EQ(d.err(), "");
    }
}

// The sending title is longer than the sleeping one; the argument area is
// longer than both, so /proc shows the whole area and any leftover byte.
TEST_F(Title, SendingThenSleepingLeavesNoTrace) {
    const std::string filepath = "out/M.1700000000.A-a-long-name-x";  // 32 characters
    ASSERT_EQ(filepath.size(), 32u);
    FakeRelay primary(PRIMARY_RELAY), secondary(SECONDARY_RELAY);
    primary.on(Step::DataEnd, {Reply::delayed(1500, "250 queued\r\n")});
    ASSERT_TRUE(primary.start());
    ASSERT_TRUE(secondary.start());
    QueueRecord r = sampleRecord();
    r.filepath = filepath;
    r.rcpt = "sysop@bbs.example.org";
    queueMessage(r, "body\n");

    DaemonOptions o;
    o.argv = {std::string(72, 'L')};
    o.pty = true;
    Daemon d(o);
    ASSERT_TRUE(d.start());
    const std::string sending = "larkpost: sending " + filepath;
    ASSERT_TRUE(d.waitTitle(sending, 4000)) << "title: " << d.title();
    std::string raw = d.cmdlineRaw();
    EXPECT_EQ(raw.size(), 73u);
    EXPECT_EQ(raw, sending + std::string(raw.size() - sending.size(), '\0'));

    ASSERT_TRUE(d.waitTitle(kSleeping, 5000)) << "title: " << d.title();
    raw = d.cmdlineRaw();
    EXPECT_EQ(raw.size(), 73u);
    EXPECT_EQ(raw, kSleeping + std::string(raw.size() - std::string(kSleeping).size(), '\0'));
    EXPECT_EQ(d.psArgs(), kSleeping);
    EXPECT_EQ(primary.messages().size(), 1u);
}

// ------------------------------------------------------------ SIGHUP

class Hup : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        ASSERT_TRUE(primary.start());
        ASSERT_TRUE(secondary.start());
    }

    // Starts a daemon and waits for the end of its first run.
    void startAndSleep(Daemon& d) {
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.waitAsleep(15000)) << "title: " << d.title();
    }

    static DaemonOptions onTerminal() {
        DaemonOptions o;
        o.pty = true;
        return o;
    }

    static QueueRecord outside(const std::string& file) {
        QueueRecord r = sampleRecord();
        r.filepath = file;
        return r;
    }

    FakeRelay primary{PRIMARY_RELAY};
    FakeRelay secondary{SECONDARY_RELAY};
};

TEST_F(Hup, StartsTheNextRunAtOnce) {
    Daemon d(onTerminal());
    startAndSleep(d);
    EXPECT_EQ(primary.connections(), 0u) << "nothing was queued, yet a relay was contacted";

    queueMessage(outside("out/M.2.A"), "Hi there\n");
    d.hup();
    // The interval is 20 s: a run within 10 s was started by the signal.
    ASSERT_TRUE(primary.waitQuits(1, 10000)) << "stderr: " << d.err();
    ASSERT_TRUE(secondary.waitQuits(1, 5000));
    EXPECT_EQ(secondary.messages().size(), 1u);
    EXPECT_EQ(primary.messages().size(), 0u);
    EXPECT_TRUE(d.waitOut("relay server: provider, to friend@elsewhere.example\n", 10000)) << d.out();
    EXPECT_TRUE(waitFor([] { return !exists("out/M.2.A") && !exists(queueBatch()); }, 10000));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_TRUE(d.running());
}

TEST_F(Hup, DuringARunNeitherDisturbsItNorShortensTheNextSleep) {
    primary.on(Step::Greeting, {Reply::delayed(1000, "220 slow but ready\r\n")});
    queueMessage(outside("out/M.3.A"), "first\n");
    Daemon d(onTerminal());
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(primary.waitConnections(1, 3000));
    sleepMs(300);  // the daemon now waits for the delayed greeting
    d.hup();
    ASSERT_TRUE(d.waitTitle(kSleeping, 6000)) << "title: " << d.title();
    EXPECT_EQ(secondary.messages().size(), 1u) << "the signal broke the run; stderr: " << d.err();
    EXPECT_FALSE(exists("out/M.3.A"));

    queueMessage(outside("out/M.4.A"), "second\n");
    EXPECT_FALSE(waitFor([&] { return primary.connections() > 1; }, 2000))
        << "a run started right after the run that the SIGHUP met";
    EXPECT_TRUE(exists("out/M.4.A"));
    EXPECT_TRUE(d.running());
}

TEST_F(Hup, ManySignalsDoNotEndTheProcess) {
    Daemon d(onTerminal());
    startAndSleep(d);
    for (int i = 0; i < 20; ++i) {
        d.hup();
        sleepMs(5);
    }
    sleepMs(300);
    ASSERT_TRUE(d.running()) << "exited with " << d.exitStatus();
    EXPECT_TRUE(d.waitTitle(kSleeping, 15000));

    // And it still answers the next one.
    queueMessage(outside("out/M.5.A"), "still there\n");
    ASSERT_TRUE(d.wake());
    EXPECT_TRUE(secondary.waitMessages(1, 10000)) << "stderr: " << d.err();
    EXPECT_TRUE(d.running());
}

// A stop and a continue interrupt the sleep's wait without a wake: the
// sleep goes on, and no run comes before the interval ends.
TEST_F(Hup, StopAndContinueDuringTheSleepStartNoRun) {
    Daemon d(onTerminal());
    startAndSleep(d);
    queueMessage(outside("out/M.6.A"), "not yet\n");
    d.signal(SIGSTOP);
    sleepMs(100);
    d.signal(SIGCONT);
    EXPECT_FALSE(waitFor([&] { return secondary.connections() > 0; }, 2000)) << "the stop started a run";
    EXPECT_TRUE(d.asleep()) << "title: " << d.title();
    EXPECT_TRUE(exists("out/M.6.A"));
}

// SIGUSR1, the queue writer's wake, is remembered: one during a run starts
// the next run as soon as that run ends. The interval is 20 s: a second run
// within 10 s of the first one's end came from the wake.
TEST_F(Hup, WakeDuringARunStartsTheNextRunWhenItEnds) {
    secondary.on(Step::DataEnd, {Reply::delayed(1500, "250 queued\r\n")});
    queueMessage(outside("out/M.3.A"), "first\n");
    Daemon d(onTerminal());
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(secondary.waitConnections(1, 5000));
    queueMessage(outside("out/M.4.A"), "second\n");  // after the run's claim
    d.signal(SIGUSR1);
    ASSERT_FALSE(secondary.waitQuits(1, 0)) << "the run ended before the wake";
    ASSERT_TRUE(secondary.waitQuits(1, 6000)) << "stderr: " << d.err();
    EXPECT_TRUE(secondary.waitMessages(2, 10000)) << "no run after the one the wake met; stderr: " << d.err();
    EXPECT_EQ(secondary.connections(), 2u);
    EXPECT_TRUE(waitFor([] { return !exists("out/M.3.A") && !exists("out/M.4.A"); }, 10000));
    EXPECT_TRUE(d.waitAsleep(15000)) << "title: " << d.title();
    EXPECT_TRUE(d.running()) << "exited with " << d.exitStatus();
}

// Asleep, SIGUSR1 starts the next run at once, as SIGHUP does; many in a
// row do not end the process.
TEST_F(Hup, WakeDuringTheSleepStartsTheNextRunAtOnce) {
    Daemon d(onTerminal());
    startAndSleep(d);
    queueMessage(outside("out/M.5.A"), "woken\n");
    for (int i = 0; i < 20; ++i) d.signal(SIGUSR1);
    ASSERT_TRUE(secondary.waitMessages(1, 10000)) << "stderr: " << d.err();
    ASSERT_TRUE(d.waitAsleep(15000)) << "title: " << d.title();
    EXPECT_TRUE(d.running()) << "exited with " << d.exitStatus();
    EXPECT_EQ(secondary.connections(), 1u);
}

}  // namespace
}  // namespace lp
