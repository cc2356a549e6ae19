// File faults: body files that vanish, cannot be read, are not regular files
// or cannot be removed, queue files of random bytes, a batch replaced under
// the run, and a full disk. In each the daemon goes on running, never blocks,
// and loses no message: a body file goes only after a relay has answered for
// it.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records.h"
#include "records_util.h"
#include "site.h"
#include "small_out.h"

namespace lp {
namespace {

int countOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// --- body files -------------------------------------------------------------

TEST_F(SiteTest, BodyVanishingBeforeItsTurnIsSkipped) {
    // The second body is removed while the relay holds its answer to the
    // first message: the claim is long past, the record not yet read.
    primary.intercept([](Step s, const std::string& text, const Reply& planned) {
        if (s == Step::DataEnd && text.find("Subject: first") != std::string::npos)
            ::unlink(homePath("out/M.2").c_str());
        return planned;
    });
    startRelays();
    queueMessage(rec("out/M.1", "a@bbs.example.org", "first"), "one\n");
    queueMessage(rec("out/M.2", "b@bbs.example.org", "second"), "two\n");
    queueMessage(rec("out/M.3", "c@bbs.example.org", "third"), "three\n");
    firstRun();
    EXPECT_EQ(daemon->err(), "out/M.2: No such file or directory\n");
    ASSERT_EQ(primary.messages().size(), 2u);
    EXPECT_NE(primary.messages()[1].find("Subject: third"), std::string::npos);
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_TRUE(daemon->running());
}

struct OddBodyCase {
    const char* name;
    void (*make)(const std::string& path);  // creates the odd body at `path`
    const char* error;                       // the diagnostic's text
    bool unprivileged = false;               // the daemon runs as a user of its own
};

void PrintTo(const OddBodyCase& c, std::ostream* os) { *os << c.name; }

class OddBodyTest : public SiteTest, public ::testing::WithParamInterface<OddBodyCase> {};

// Never blocks (a FIFO without a writer, a device that never ends), never
// sends, never removes: a diagnostic line, and the next message goes.
TEST_P(OddBodyTest, TreatedAsAFileThatCannotBeOpened) {
    const OddBodyCase& c = GetParam();
    if (c.unprivileged) LP_SKIP_UNLESS_UNPRIVILEGED();
    startRelays();
    c.make(homePath("out/M.1"));
    writeQueue(queueIndex(), {rec("out/M.1", "a@bbs.example.org")}, 0666);
    queueMessage(rec("out/M.2", "b@bbs.example.org"), "two\n");
    firstRun({.unprivileged = c.unprivileged});
    EXPECT_EQ(daemon->err(), std::string("out/M.1: ") + c.error + "\n");
    EXPECT_TRUE(exists("out/M.1"));
    ASSERT_EQ(primary.messages().size(), 1u);
    EXPECT_NE(primary.messages()[0].find("To: b@"), std::string::npos);
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OddBodyTest,
    ::testing::Values(
        OddBodyCase{"Directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
                    "Is a directory"},
        OddBodyCase{"FifoWithoutWriter", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
                    "No such device or address"},
        OddBodyCase{"EndlessDevice", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
                    "No such device or address"},
        OddBodyCase{"EmptyDevice", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); },
                    "No such device or address"},
        OddBodyCase{"UnreadableFile", [](const std::string& p) { writeFile(p, "secret\n", 0200); },
                    "Permission denied", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- queue files of random bytes -------------------------------------------------

std::string randomBytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// A random record whose filepath names a body file: sent with whatever its
// other fields hold, or refused, or "not sent"; never with another's fields.
std::string randomRecordFor(std::mt19937& rng, const std::string& path) {
    std::string r = randomBytes(rng, sizeof(MailQueue));
    std::memset(&r[0], 0, sizeof(MailQueue::filepath));
    std::memcpy(&r[0], path.data(), path.size());
    return r;
}

class RandomQueueTest : public SiteTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RandomQueueTest, BatchOfRandomBytes) {
    const std::size_t tail = GetParam();  // bytes past the last whole record
    std::mt19937 rng(static_cast<unsigned>(1000 + tail));
    startRelays();
    std::string batch;
    std::vector<std::string> records;
    for (int i = 0; i < 6; i++) {
        const std::string path = "out/R." + std::to_string(i);
        writeFile(path, "body " + std::to_string(i) + "\n");
        records.push_back(i % 2 == 0 ? randomRecordFor(rng, path) : randomBytes(rng, sizeof(MailQueue)));
        batch += records.back();
    }
    batch += randomBytes(rng, tail);
    writeFile(queueIndex(), batch);
    firstRun();
    SCOPED_TRACE("stderr:\n" + daemon->err());
    EXPECT_TRUE(daemon->running());
    if (tail > 0) {
        EXPECT_NE(daemon->err().find(queueBatch() + ": torn record of " + std::to_string(tail) + " bytes ignored\n"),
                  std::string::npos);
    }
    // Each message that arrived carries the To: of the record whose body it is.
    for (const FakeRelay* r : {&primary, &secondary}) {
        for (const std::string& m : r->messages()) {
            const std::size_t b = m.rfind("body ");
            ASSERT_NE(b, std::string::npos) << m;
            const int i = m[b + 5] - '0';
            ASSERT_TRUE(i >= 0 && i < 6 && i % 2 == 0) << m;
            const std::string to = field(records[i], offsetof(MailQueue, rcpt), sizeof(MailQueue::rcpt));
            EXPECT_NE(m.find("To: " + to), std::string::npos) << "message " << i << " with another's recipient";
        }
    }
    // Each record that names a body is delivered or answered with a verdict,
    // and its body is gone; a record naming no body leaves the others alone.
    const std::string err = daemon->err();
    EXPECT_EQ(primary.messages().size() + secondary.messages().size() + countOf(err, ": not sent") +
                  countOf(err, ": refused by "),
              3u);
    for (int i = 0; i < 6; i += 2) EXPECT_FALSE(exists("out/R." + std::to_string(i)));
    for (int i = 1; i < 6; i += 2) EXPECT_TRUE(exists("out/R." + std::to_string(i)));
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(TailBytes, RandomQueueTest, ::testing::Values(0u, 1u, 100u, 215u));

TEST_F(SandboxTest, ListingOfRandomBytes) {
    std::mt19937 rng(7);
    for (std::size_t len : {1u, 215u, 217u, 216u * 5 + 77}) {
        writeFile(queueIndex(), randomBytes(rng, len));
        const RunResult r = runToExit({"larkpost", "-q"}, 5000);
        ASSERT_FALSE(r.timed_out) << len;
        EXPECT_EQ(r.status, 0) << len;
        EXPECT_NE(r.out.find("\nTotal: " + std::to_string(len / 216) + " mails in queue\n"), std::string::npos)
            << len;
        EXPECT_EQ(r.err, queueIndex() + ": torn record of " + std::to_string(len % 216) + " bytes ignored\n") << len;
    }
}

// --- the batch under the run --------------------------------------------------

// The batch is claimed before the relays are connected and opened after: a
// batch put in its place meanwhile is the one sent. The records of the file
// it replaced were never read, so their bodies stay.
TEST_F(SiteTest, BatchReplacedBetweenClaimAndOpen) {
    primary.intercept([](Step s, const std::string&, const Reply& planned) {
        if (s == Step::Greeting) {
            writeFile("out/.DIR.new", layoutRecord(rec("out/N.1", "n@bbs.example.org", "new")));
            std::rename(homePath("out/.DIR.new").c_str(), queueBatch().c_str());
        }
        return planned;
    });
    startRelays();
    writeFile("out/N.1", "new body\n");
    queueMessage(rec("out/O.1", "o@bbs.example.org", "old"), "old body\n");
    firstRun();
    ASSERT_EQ(primary.messages().size(), 1u);
    EXPECT_NE(primary.messages()[0].find("Subject: new"), std::string::npos);
    EXPECT_TRUE(exists("out/O.1"));
    EXPECT_FALSE(exists("out/N.1"));
    EXPECT_FALSE(exists(queueBatch()));
}

// --- the directories -------------------------------------------------------------

// A batch that could not be removed would go out again at every run: while
// out/ is not writable it waits, reported at each run ("<home>/out:
// Permission denied") with nothing sent, and goes out once when the
// directory is put right.
TEST_F(SiteTest, PendingBatchInUnwritableOutIsNotSentAgainAndAgain) {
    LP_SKIP_UNLESS_UNPRIVILEGED();
    startRelays();
    writeFile("out/M.1", "one\n", 0666);
    writeQueue(queueBatch(), {rec("out/M.1", "a@bbs.example.org")}, 0666);
    ASSERT_EQ(::chmod(homePath("out").c_str(), 0555), 0);
    firstRun({.unprivileged = true});
    EXPECT_EQ(daemon->err(), queueDir() + ": Permission denied\n");
    const std::string twice = queueDir() + ": Permission denied\n" + queueDir() + ": Permission denied\n";
    ASSERT_TRUE(daemon->wake());
    ASSERT_TRUE(daemon->waitErr(twice, 15000)) << daemon->err();
    ASSERT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    ASSERT_EQ(daemon->err(), twice);
    EXPECT_EQ(primary.connections(), 0u);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists(queueBatch()));

    ASSERT_EQ(::chmod(homePath("out").c_str(), 0777), 0);
    nextRun(1, 1);
    EXPECT_EQ(primary.messages().size(), 1u) << daemon->err();
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_TRUE(daemon->running());
}

// A full disk: with every message accepted the daemon needs no room on it,
// so a run on a full file system sends and removes as usual.
using FullDiskTest = SmallOutTest;

TEST_F(FullDiskTest, RunOnAFullDiskLosesNothing) {
    startRelays();
    queueMessage(rec("out/M.1", "a@bbs.example.org"), "one\n");
    queueMessage(rec("out/M.2", "carol@mail.example.com"), "two\n");
    fill();
    firstRun();
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(secondary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(daemon->err(), "");
}

}  // namespace
}  // namespace lp
