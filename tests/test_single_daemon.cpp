// One daemon per queue: a second one started beside a running daemon says so
// and exits before it touches the queue; the first goes on undisturbed.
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

}  // namespace
}  // namespace lp
