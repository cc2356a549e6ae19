// The queue listing (-q): what it prints for the live index, what it leaves
// out, and how it waits for another process's lock.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "harness.h"
#include "records_util.h"

namespace lp {
namespace {

// A record by what the listing shows of it, in the listing's order.
QueueRecord listed(const std::string& path, const std::string& username, const std::string& rcpt,
                   const std::string& subject) {
    QueueRecord r = rec(path, rcpt, subject);
    r.username = username;
    r.mailtime = 1700000000;
    return r;
}

// Every text field as long as its width (no NUL), colons inside, and the gaps
// and integers filled with visible bytes: a reader that runs past a width
// prints something that is not in the expected line.
QueueRecord fullWidth() {
    QueueRecord r;
    r.filepath = "out/M:" + std::string(27, 'f');                   // 33
    r.subject = "Re: a:b " + std::string(72, 's');                  // 80
    r.sender = std::string(13, 'd');                                // 13
    r.username = "Name:" + std::string(19, 'u');                    // 24
    r.rcpt = "x:y@" + std::string(42, 'r') + ".org";                // 50
    r.gap = 'G';
    r.mailtime = 0x54545454;  // "TTTT"
    r.method = 0x4d4d4d4d;    // "MMMM"
    r.niamod = 0x50505050;    // "PPPP"
    return r;
}

const char* const kNoMail = "\nTotal: 0 mails in queue\n";

// The line that names a pending batch, which the listing does not show.
std::string pending(const std::string& mails) {
    return queueBatch() + ": " + mails + " from an earlier run wait" + (mails == "1 mail" ? "s" : "") +
           " to be sent\n";
}

std::string torn(std::size_t n) {
    return queueIndex() + ": torn record of " + std::to_string(n) + " bytes ignored\n";
}

class Listing : public SandboxTest {};

TEST_F(Listing, PrintsEachRecordOfTheIndexAndTheTotal) {
    const QueueRecord a = listed("out/M.1.A", "Alice", "a@x.example", "first");
    const QueueRecord b = listed("/abs/path/M.2", "Bob B", "bob@bbs.example.org", "");
    const QueueRecord c = listed("out/M.3.A", "", "c@y.example", "third: with colon");
    const QueueRecord w = fullWidth();
    const QueueRecord fragment = listed("out/M.torn", "Torn", "torn@x.example", "torn");
    const std::string full_line = w.filepath + ":" + w.username + " -> " + w.rcpt + ":" + w.subject + "\n";

    struct Case {
        const char* name;
        std::optional<std::string> index, batch;
        std::string out, err;
        bool noQueueDir = false;
    };
    const std::vector<Case> cases = {
        {"several records",
         layoutRecords({a, b, c}),
         std::nullopt,
         "out/M.1.A:Alice -> a@x.example:first\n"
         "/abs/path/M.2:Bob B -> bob@bbs.example.org:\n"
         "out/M.3.A: -> c@y.example:third: with colon\n"
         "\nTotal: 3 mails in queue\n",
         ""},
        {"fields without NUL", layoutRecords({w, a}), std::nullopt,
         full_line + "out/M.1.A:Alice -> a@x.example:first\n\nTotal: 2 mails in queue\n", ""},
        {"empty index", std::string(), std::nullopt, "\nTotal: 0 mails in queue\n", ""},
        {"no index: nothing queued", std::nullopt, std::nullopt, kNoMail, ""},
        {"no queue directory", std::nullopt, std::nullopt, "", queueIndex() + ": No such file or directory\n", true},
        {"torn last record", layoutRecords({a, b}) + layoutRecord(fragment).substr(0, 100), std::nullopt,
         "out/M.1.A:Alice -> a@x.example:first\n"
         "/abs/path/M.2:Bob B -> bob@bbs.example.org:\n"
         "\nTotal: 2 mails in queue\n",
         torn(100)},
        {"only a torn record", layoutRecord(fragment).substr(0, 215), std::nullopt, "\nTotal: 0 mails in queue\n",
         torn(215)},
        {"a batch is not listed, but named", layoutRecords({c}), layoutRecords({a, b}),
         "out/M.3.A: -> c@y.example:third: with colon\n\nTotal: 1 mails in queue\n", pending("2 mails")},
        {"a batch alone is not listed", std::nullopt, layoutRecords({a}), kNoMail, pending("1 mail")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        resetHome();
        if (k.noQueueDir) ::rmdir(queueDir().c_str());
        if (k.index) writeFile(queueIndex(), *k.index);
        if (k.batch) writeFile(queueBatch(), *k.batch);
        RunResult r = runToExit({"larkpost", "-q"});
        ASSERT_FALSE(r.timed_out) << "did not exit";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
        // The listing changes nothing on disk.
        EXPECT_EQ(readFile(queueIndex()), k.index);
        EXPECT_EQ(readFile(queueBatch()), k.batch);
    }
}

// The index is read 512 records at a time (RECORD_BLOCK): an index of
// several blocks has each of its records listed once, in order, and a torn
// record after them reported, wherever the block's edge falls.
TEST_F(Listing, IndexOfSeveralReadBlocks) {
    std::vector<QueueRecord> all;
    for (int i = 1; i <= 1025; i++) {
        const std::string n = std::to_string(i);
        all.push_back(listed("out/M." + n, "User " + n, "r" + n + "@x.example", "subject " + n));
    }
    const QueueRecord fragment = listed("out/M.torn", "Torn", "torn@x.example", "torn");
    const struct {
        std::size_t records, tornBytes;
    } cases[] = {{512, 0}, {513, 0}, {1024, 0}, {1025, 0}, {511, 215}, {512, 100}, {1025, 215}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.records) + " records and " + std::to_string(k.tornBytes) + " torn bytes");
        resetHome();
        const std::vector<QueueRecord> records(all.begin(), all.begin() + static_cast<long>(k.records));
        writeFile(queueIndex(), layoutRecords(records) + layoutRecord(fragment).substr(0, k.tornBytes));
        std::string out;
        for (const QueueRecord& r : records) out += r.filepath + ":" + r.username + " -> " + r.rcpt + ":" + r.subject + "\n";
        RunResult r = runToExit({"larkpost", "-q"});
        ASSERT_FALSE(r.timed_out) << "did not exit";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, out + "\nTotal: " + std::to_string(k.records) + " mails in queue\n");
        EXPECT_EQ(r.err, k.tornBytes > 0 ? torn(k.tornBytes) : "");
    }
}

// A batch that a run holds locked is being sent, not waiting.
TEST_F(Listing, BatchBeingSentIsNotNamed) {
    writeFile(queueBatch(), layoutRecords({rec("out/M.1", "a@x.example")}));
    const int fd = open(queueBatch().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = runToExit({"larkpost", "-q"});
    flock(fd, LOCK_UN);
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kNoMail);
    EXPECT_EQ(r.err, "");
}

// An index that is there but cannot be opened is no empty queue: a name
// that leads nowhere keeps its diagnostic.
TEST_F(Listing, IndexThatLeadsNowhereIsNoEmptyQueue) {
    ASSERT_EQ(::symlink("M.nowhere", queueIndex().c_str()), 0);
    RunResult r = runToExit({"larkpost", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, queueIndex() + ": No such file or directory\n");
}

TEST_F(Listing, UnreadableIndexGivesItsDiagnosticAndExitZero) {
    LP_SKIP_UNLESS_UNPRIVILEGED();
    writeQueue(queueIndex(), {listed("out/M.1.A", "Alice", "a@x.example", "first")}, 0000);
    DaemonOptions o;
    o.argv = {"larkpost", "-q"};
    o.unprivileged = true;
    RunResult r = runToExit(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, queueIndex() + ": Permission denied\n");
}

// The listing takes an exclusive lock and waits for it: it waits for a
// holder of an exclusive lock, and for a holder of a shared one too (which a
// listing taking only a shared lock would not do).
TEST_F(Listing, WaitsForALockHeldByAnotherProcess) {
    const QueueRecord a = listed("out/M.1.A", "Alice", "a@x.example", "first");
    for (int how : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(how == LOCK_EX ? "LOCK_EX held" : "LOCK_SH held");
        resetHome();
        writeQueue(queueIndex(), {a});
        int fd = ::open(queueIndex().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, how), 0);

        DaemonOptions o;
        o.argv = {"larkpost", "-q"};
        Daemon d(o);
        ASSERT_TRUE(d.start());
        EXPECT_FALSE(d.waitExit(300)) << "the listing did not wait for the lock";

        ::flock(fd, LOCK_UN);
        ::close(fd);
        ASSERT_TRUE(d.waitExit(3000)) << "the listing did not go on after the lock was released";
        EXPECT_EQ(d.exitStatus(), 0);
        EXPECT_EQ(d.out(), "out/M.1.A:Alice -> a@x.example:first\n\nTotal: 1 mails in queue\n");
        EXPECT_EQ(d.err(), "");
    }
}

}  // namespace
}  // namespace lp
