// The ring of deletions in flight, with the threads' unlink held at a gate
// so that deletions stay pending for as long as a case needs: several run
// at once, a full ring makes the next handover wait for
// its oldest even when newer ones are done, a path named again waits for
// its own deletion, failures are reported once each in the order the
// bodies were handed over, and the threads end only once the ring is empty.
//
// Site build: the core of the unit site in standard framing
// (larkpost_unit_tests; tests/unit/CMakeLists.txt).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "deleter.h"

namespace {

// What the threads call instead of unlink: it waits until the gate is
// open (for the paths held, until they are let go), notes the path, and
// fails with EACCES for the paths set to fail.
struct Gate {
    std::mutex m;
    std::condition_variable opened;
    bool open = false;
    int waiting = 0;  // calls held at the gate now
    int hupOpen = 0;  // calls made on a thread that SIGHUP could reach
    std::vector<std::string> removed;
    std::set<std::string> failing;
    std::set<std::string> held;  // with the gate open, these still wait
};
Gate gate;

int gatedUnlink(const char* path) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::unique_lock<std::mutex> hold(gate.m);
    gate.hupOpen += !sigismember(&mask, SIGHUP);  // SIGHUP is the main loop's alone
    gate.waiting++;
    gate.opened.notify_all();
    gate.opened.wait(hold, [path] { return gate.open && gate.held.count(path) == 0; });
    gate.waiting--;
    gate.removed.push_back(path);
    if (gate.failing.count(path) != 0) {
        errno = EACCES;
        return -1;
    }
    return ::unlink(path);
}

void openGate() {
    std::lock_guard<std::mutex> hold(gate.m);
    gate.open = true;
    gate.held.clear();
    gate.opened.notify_all();
}

// Waits, for at most two seconds, until the gate holds n calls and has
// let `removed` through; returns whether it came to that.
bool gateReaches(int n, std::size_t removed) {
    std::unique_lock<std::mutex> hold(gate.m);
    return gate.opened.wait_for(hold, std::chrono::seconds(2),
                                [&] { return gate.waiting == n && gate.removed.size() == removed; });
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A settle time for a call that must not return yet: a call that returned
// too early is seen most of the time; one that waits is never taken for
// wrong.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

class DeleterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/larkpost-ring-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        {
            std::lock_guard<std::mutex> hold(gate.m);
            gate.open = false;
            gate.waiting = 0;
            gate.hupOpen = 0;
            gate.removed.clear();
            gate.failing.clear();
            gate.held.clear();
        }
        startDeleter(&d_, AT_FDCWD);
        ASSERT_TRUE(d_.running);
        pthread_mutex_lock(&d_.lock);
        d_.unlinkFile = gatedUnlink;
        pthread_mutex_unlock(&d_.lock);
    }
    void TearDown() override {
        openGate();
        if (!stopped_) stopDeleter(&d_);
        EXPECT_EQ(gate.hupOpen, 0) << "a deletion ran on a thread with SIGHUP not blocked";
        for (const std::string& p : made_) ::unlink(p.c_str());
        ::rmdir(dir_.c_str());
    }
    // n body files, b.0 to b.(n-1), or `name` alone.
    std::vector<std::string> bodies(int n, const char* name = nullptr) {
        std::vector<std::string> ps;
        for (int i = 0; i < n; i++) {
            ps.push_back(dir_ + "/" + (name != nullptr ? name : "b." + std::to_string(i)));
            FILE* f = std::fopen(ps.back().c_str(), "w");
            if (f != nullptr) std::fclose(f);
            struct stat st = {};
            EXPECT_EQ(::stat(ps.back().c_str(), &st), 0) << ps.back();
            ids_[ps.back()] = bodyIdOf(&st);
            made_.push_back(ps.back());
        }
        return ps;
    }
    // The body file at p as the run knows it once it has opened it.
    BodyId idOf(const std::string& p) { return ids_.at(p); }
    int handOver(const std::string& p) { return deleteLater(&d_, p.c_str(), idOf(p)); }
    std::vector<std::string> removed() {
        std::lock_guard<std::mutex> hold(gate.m);
        return gate.removed;
    }
    void oldestHolds(const std::function<void(const std::vector<std::string>&)>& call, const char* what);
    Deleter d_;
    bool stopped_ = false;
    std::string dir_;
    std::vector<std::string> made_;
    std::map<std::string, BodyId> ids_;
};

TEST_F(DeleterTest, FullRingMakesTheNextHandoverWaitForItsOldest) {
    const std::vector<std::string> ps = bodies(DELETIONS_IN_FLIGHT + 1);
    for (int i = 0; i < DELETIONS_IN_FLIGHT; i++) EXPECT_EQ(handOver(ps[i]), 0);
    std::atomic<bool> returned{false};
    std::atomic<bool> oldestGone{false};
    std::thread next([&] {
        handOver(ps.back());
        oldestGone = !exists(ps[0]);
        returned = true;
    });
    settle();
    EXPECT_FALSE(returned) << "handed over past a full ring";
    openGate();
    next.join();
    EXPECT_TRUE(oldestGone) << "returned before the oldest deletion was done";
    EXPECT_EQ(finishDeletions(&d_), 0);
    std::vector<std::string> each = removed();
    std::sort(each.begin(), each.end());
    std::vector<std::string> sorted = ps;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(each, sorted) << "not every body deleted once";
    for (const std::string& p : ps) EXPECT_FALSE(exists(p)) << p;
}

// Deletions wait on the disk: when paths gather faster than one thread
// deletes them, several are under way at once, not one after the other.
TEST_F(DeleterTest, SeveralRunAtOnce) {
    const std::vector<std::string> ps = bodies(DELETIONS_IN_FLIGHT);
    for (const std::string& p : ps) handOver(p);
    {
        std::unique_lock<std::mutex> hold(gate.m);
        gate.opened.wait_for(hold, std::chrono::seconds(2), [] { return gate.waiting == DELETION_THREADS; });
        EXPECT_EQ(gate.waiting, DELETION_THREADS) << "deletions under way at once";
    }
    openGate();
    EXPECT_EQ(finishDeletions(&d_), 0);
    for (const std::string& p : ps) EXPECT_FALSE(exists(p)) << p;
}

// Newer deletions done before the oldest do not free the ring, nor count
// as done for a wait that reaches past the oldest: the counts go in order.
// `call` is made with the oldest of a full ring held at the gate and every
// newer one done; it must wait until the oldest is.
void DeleterTest::oldestHolds(const std::function<void(const std::vector<std::string>&)>& call,
                              const char* what) {
    const std::vector<std::string> ps = bodies(DELETIONS_IN_FLIGHT + 1);
    {
        std::lock_guard<std::mutex> hold(gate.m);
        gate.held = {ps[0]};
        gate.open = true;
    }
    for (int i = 0; i < DELETIONS_IN_FLIGHT; i++) handOver(ps[i]);
    // The call's wait wakes the threads, if they were idle with paths left.
    std::atomic<bool> returned{false};
    std::thread waiting([&] {
        call(ps);
        returned = true;
    });
    EXPECT_TRUE(gateReaches(1, DELETIONS_IN_FLIGHT - 1)) << "the newer deletions did not go through";
    settle();
    EXPECT_FALSE(returned) << what;
    EXPECT_TRUE(exists(ps[0]));
    openGate();
    waiting.join();
    EXPECT_EQ(finishDeletions(&d_), 0);
    for (int i = 0; i < DELETIONS_IN_FLIGHT; i++) EXPECT_FALSE(exists(ps[i])) << ps[i];
}

TEST_F(DeleterTest, OldestStillUnderWayHoldsTheRing) {
    oldestHolds([this](const std::vector<std::string>& ps) { handOver(ps.back()); },
                "handed over past a full ring with its oldest still under way");
}

TEST_F(DeleterTest, OldestStillUnderWayHoldsAWaitForANewer) {
    // Not the newest: a wait for it needs every deletion, counted in order or not.
    oldestHolds([this](const std::vector<std::string>& ps) {
                    awaitDeletionOf(&d_, idOf(ps[DELETIONS_IN_FLIGHT > 1 ? DELETIONS_IN_FLIGHT - 2 : 0]));
                },
                "a newer deletion counted as done before the oldest");
}

// The path asked for may be any of those in flight, not only the last.
TEST_F(DeleterTest, PathNamedAgainWaitsForItsOwnDeletion) {
    const std::vector<std::string> ps = bodies(std::min(5, DELETIONS_IN_FLIGHT));  // the gate shut: no more than the ring
    const std::string& asked = ps[ps.size() > 1 ? 1 : 0];
    for (const std::string& p : ps) handOver(p);
    const std::string other = bodies(1, "not-handed-over")[0];
    EXPECT_EQ(awaitDeletionOf(&d_, idOf(other)), 0);  // with the gate shut: must not wait
    std::atomic<bool> returned{false};
    std::atomic<bool> gone{false};
    std::thread await([&] {
        awaitDeletionOf(&d_, idOf(asked));
        gone = !exists(asked);
        returned = true;
    });
    settle();
    EXPECT_FALSE(returned) << "returned with the path still in flight";
    openGate();
    await.join();
    EXPECT_TRUE(gone);
    EXPECT_EQ(finishDeletions(&d_), 0);
    for (const std::string& p : ps) EXPECT_FALSE(exists(p)) << p;
}

TEST_F(DeleterTest, StopWaitsForTheDeletionsStillPending) {
    const std::vector<std::string> ps = bodies(std::min(3, DELETIONS_IN_FLIGHT));
    for (const std::string& p : ps) handOver(p);
    std::thread stop([&] { stopDeleter(&d_); });
    settle();
    openGate();
    stop.join();
    stopped_ = true;
    for (const std::string& p : ps) EXPECT_FALSE(exists(p)) << p;
}

// Each failure once, in the order handed over. While the queue directory
// is writable the run goes on; once it is not, its line comes once, after
// the first failure, and the run stops.
TEST_F(DeleterTest, FailuresAreReportedOnceEachInOrder) {
    const std::vector<std::string> ps = bodies(6);
    {
        std::lock_guard<std::mutex> hold(gate.m);
        gate.failing = {ps[1], ps[2], ps[4], ps[5]};
    }
    ASSERT_EQ(::mkdir(HOME_DIR, 0777) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir(QUEUE_DIR, 0777) == 0 || errno == EEXIST, true);
    const int home = ::open(HOME_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    d_.home = home;  // the home the run claimed, whose out/ a failure checks
    openGate();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) handOver(ps[i]);
    const int writable = finishDeletions(&d_);
    EXPECT_EQ(::rmdir(QUEUE_DIR), 0);
    for (int i = 3; i < 6; i++) handOver(ps[i]);
    const int gone = finishDeletions(&d_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(writable, 0);
    EXPECT_EQ(gone, -1);
    EXPECT_EQ(err, ps[1] + ": Permission denied\n" + ps[2] + ": Permission denied\n" + ps[4] +
                       ": Permission denied\n" QUEUE_DIR ": No such file or directory\n" + ps[5] +
                       ": Permission denied\n");
    EXPECT_FALSE(exists(ps[0]));
    EXPECT_TRUE(exists(ps[1]));
    EXPECT_FALSE(exists(ps[3]));
    ::close(home);
}

}  // namespace
