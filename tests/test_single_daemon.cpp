// One daemon per queue: a second one started beside a running daemon says so
// and exits before it touches the queue; the first goes on undisturbed.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "harness.h"
#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

TEST_F(SiteTest, SecondDaemonExitsBeforeTouchingTheQueue) {
    startRelays();
    firstRun();
    queueMessage(rec("out/M.1", "a@bbs.example.org"), "one\n");
    const auto queued = readFile(queueIndex());

    RunResult second = runToExit({"larkpost"});
    ASSERT_FALSE(second.timed_out) << "the second daemon did not exit";
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "larkpost: already running as pid " + std::to_string(daemon->pid()) + "\n");
    EXPECT_EQ(readFile(queueIndex()), queued);
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(primary.connections(), 0u);  // the first run found nothing queued

    nextRun(1, 1);  // the first daemon's next run delivers as usual
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->err(), "");

    // The listing is not a daemon: it runs beside one.
    RunResult listing = runToExit({"larkpost", "-q"});
    EXPECT_EQ(listing.status, 0);
}

TEST_F(SiteTest, DaemonStartsAgainOnceTheFirstIsGone) {
    startRelays();
    firstRun();
    daemon->signal(SIGKILL);  // no clean exit: the lock goes with the process
    ASSERT_TRUE(daemon->waitExit(3000));
    daemon.reset();
    queueMessage(rec("out/M.1", "a@bbs.example.org"), "one\n");
    firstRun();
    EXPECT_EQ(daemon->err(), "");
    EXPECT_EQ(primary.messages().size(), 1u);
}

// The lock is on the home directory itself. A home renamed away and made
// anew is another directory: a second daemon can start there, and the first
// must then not send that queue as well. At its next run it finds another
// directory, cannot take its lock, says who holds it and exits; the queue is
// the second daemon's alone.
TEST_F(SiteTest, ReplacedHomeBelongsToTheDaemonThatHoldsIt) {
    startRelays();
    firstRun();
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove_all(path); }
    } old{homeDir() + ".old"};
    ASSERT_EQ(::rename(homeDir().c_str(), old.path.c_str()), 0);
    resetHome();
    Daemon second(DaemonOptions{.pty = true});
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.waitTitle(kSleeping, 15000)) << second.err();
    queueMessage(rec("out/M.1", "a@bbs.example.org"), "one\n");

    ASSERT_TRUE(daemon->wake());
    EXPECT_TRUE(daemon->waitExit(15000));
    EXPECT_EQ(daemon->exitStatus(), 1);
    EXPECT_EQ(daemon->err(), "larkpost: already running as pid " + std::to_string(second.pid()) + "\n");
    EXPECT_EQ(primary.connections(), 0u) << "the first daemon sent the new home's queue";
    EXPECT_TRUE(exists("out/M.1"));

    ASSERT_TRUE(second.wake());
    ASSERT_TRUE(primary.waitEnded(1, 15000));
    ASSERT_TRUE(second.waitAsleep(15000)) << "title: " << second.title();
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_TRUE(second.running());
    EXPECT_EQ(second.err(), "");
    second.stop();
}

}  // namespace
}  // namespace lp
