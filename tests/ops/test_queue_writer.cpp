// The queue writer's side: larkpost-queue's records byte for byte, what it
// refuses, and its append protocol against a delivery run's claim.
//
// Most cases work in a home directory of their own (QUEUE_TOOL -H); only
// WriterToListing uses a sandbox slot of the tests, for its daemon.
//
// Site build: the sandbox slots, for WriterToListing's daemon
// (larkpost_ops_tests; tests/ops/CMakeLists.txt).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "on_disk.h"
#include "records_util.h"

#ifndef QUEUE_TOOL
#error "QUEUE_TOOL must name the larkpost-queue binary"
#endif

namespace fs = std::filesystem;

namespace {

using lp::field;

constexpr size_t kRecord = 216;

struct Result {
    int status = -1;  // exit code, 128 + signal, -1 when it had to be killed
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs argv with `input` on stdin; bounded by timeout_ms.
Result run(const std::vector<std::string>& argv, const std::string& input = "",
           int timeout_ms = 20000)
{
    static int serial = 0;
    const std::string base =
        (fs::temp_directory_path() / ("lpq-" + std::to_string(getpid()) + "-" +
                                      std::to_string(serial++)))
            .string();
    { std::ofstream(base + ".in", std::ios::binary) << input; }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((base + ".in").c_str(), O_RDONLY);
        int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Result r;
    int ws = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            ws = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ws != -1) r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    for (const char* ext : {".in", ".out", ".err"}) fs::remove(base + ext);
    return r;
}

// A fresh home directory with out/ for one test.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        home_ = fs::temp_directory_path() /
                ("larkpost-queue-test-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / "out");
    }
    void TearDown() override { fs::remove_all(home_); }

    Result queue(std::vector<std::string> args, const std::string& body = "")
    {
        args.insert(args.begin(), {QUEUE_TOOL, "-H", home_.string()});
        return run(args, body);
    }
    std::string index() const { return (home_ / "out/.DIR").string(); }
    std::string batch() const { return (home_ / "out/.DIR.sending").string(); }
    // Files in out/ other than the queue files.
    std::vector<std::string> bodies() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home_ / "out")) {
            const std::string n = e.path().filename().string();
            if (n != ".DIR" && n != ".DIR.sending") names.push_back("out/" + n);
        }
        return names;
    }

    fs::path home_;
};

std::uint32_t le32(const std::string& rec, size_t off)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(rec[off + i]);
    return v;
}

TEST_F(WriterTest, RecordAndBodyAreLaidOutByteForByte)
{
    // Every text field at its longest, a negative time stamp and a body with
    // a NUL, a CR and no final line feed.
    const std::string rcpt(49, 'r');
    const std::string body("line one\r\n.dot\0nul\nlast", 23);
    Result r = queue({"-s", std::string(79, 's'), "-u", std::string(12, 'u'), "-n",
                      std::string(23, 'n'), "-m", "justify", "-t", "-2", rcpt},
                     body);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const std::string rec = slurp(index());
    ASSERT_EQ(rec.size(), kRecord);
    const std::string path = field(rec, 0, 33);
    EXPECT_EQ(path.rfind("out/M.", 0), 0u) << path;
    EXPECT_EQ(rec.find('\0'), path.size()) << "filepath must be NUL-padded";
    EXPECT_EQ(field(rec, 33, 80), std::string(79, 's'));
    EXPECT_EQ(rec[112], '\0');
    EXPECT_EQ(rec.substr(113, 3), std::string(3, '\0')) << "gap after subject";
    EXPECT_EQ(le32(rec, 116), 0xfffffffeu) << "mailtime, little-endian";
    EXPECT_EQ(field(rec, 120, 13), std::string(12, 'u'));
    EXPECT_EQ(field(rec, 133, 24), std::string(23, 'n'));
    EXPECT_EQ(field(rec, 157, 50), rcpt);
    EXPECT_EQ(rec[207], '\0') << "gap after rcpt";
    EXPECT_EQ(le32(rec, 208), 2u) << "method justify";
    EXPECT_EQ(le32(rec, 212), 0u) << "pointer slot";

    EXPECT_EQ(bodies(), std::vector<std::string>{path});
    EXPECT_EQ(slurp((home_ / path).string()), body);
}

TEST_F(WriterTest, FilepathOptionWritesNoBodyAndRecordsAppendInOrder)
{
    ASSERT_EQ(queue({"-f", "/var/mail/given", "-s", "one", "a@x.example"}).status, 0);
    ASSERT_EQ(queue({"-f", "out/M.missing", "-s", "two", "b@x.example"}).status, 0);
    Result r = queue({"-c", "3", "-s", "bulk", "c@x.example"}, "same body\n");
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string q = slurp(index());
    ASSERT_EQ(q.size(), 5 * kRecord);
    std::vector<std::string> subjects, paths;
    for (size_t off = 0; off < q.size(); off += kRecord) {
        const std::string rec = q.substr(off, kRecord);
        subjects.push_back(field(rec, 33, 80));
        paths.push_back(field(rec, 0, 33));
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"one", "two", "bulk #1", "bulk #2", "bulk #3"}));
    EXPECT_EQ(paths[0], "/var/mail/given");
    EXPECT_EQ(paths[1], "out/M.missing");
    // Only the three bulk messages have body files, each its own.
    std::set<std::string> bulk(paths.begin() + 2, paths.end());
    EXPECT_EQ(bulk.size(), 3u);
    auto have = bodies();
    EXPECT_EQ(std::set<std::string>(have.begin(), have.end()), bulk);
    for (const auto& p : bulk) EXPECT_EQ(slurp((home_ / p).string()), "same body\n");
}

// Anything that cannot become a correct record is refused before anything is
// written: no index, no body file.
TEST_F(WriterTest, RefusesWhatDoesNotFitAndWritesNothing)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"recipient of 50 bytes", {std::string(50, 'r')}},
        {"sender of 13 bytes", {"-u", std::string(13, 'u'), "a@x.example"}},
        {"user name of 24 bytes", {"-n", std::string(24, 'n'), "a@x.example"}},
        {"subject of 80 bytes", {"-s", std::string(80, 's'), "a@x.example"}},
        {"subject numbered past 79 bytes", {"-c", "10", "-s", std::string(76, 's'), "a@x.example"}},
        {"file path of 33 bytes", {"-f", std::string(33, 'f'), "a@x.example"}},
        {"unknown method", {"-m", "binary", "a@x.example"}},
        {"method out of range", {"-m", "3", "a@x.example"}},
        {"mail time beyond 32 bits", {"-t", "4294967296", "a@x.example"}},
        {"count of 0", {"-c", "0", "a@x.example"}},
        {"no recipient", {"-s", "x"}},
        {"two recipients", {"a@x.example", "b@x.example"}},
        {"unknown option", {"-z", "a@x.example"}},
        {"line feed in the subject", {"-s", "two\nlines", "a@x.example"}},
        {"carriage return in the subject", {"-s", "two\rlines", "a@x.example"}},
        {"line feed in the recipient", {"a@x.example\nb@y.example"}},
        {"carriage return in the sender", {"-u", "ki\rm", "a@x.example"}},
        {"line feed in the user name", {"-n", "Kim\nLee", "a@x.example"}},
        {"line feed in the file path", {"-f", "out/M\n1", "a@x.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = queue(c.args, "body\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
        EXPECT_FALSE(fs::exists(index()));
        EXPECT_TRUE(bodies().empty());
    }
}

TEST_F(WriterTest, MissingQueueDirectoryFailsWithoutLeavingABody)
{
    fs::remove_all(home_ / "out");
    Result r = queue({"a@x.example"}, "body\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(home_.string() + "/out/M."), std::string::npos) << r.err;

    // A queue directory whose index cannot be opened: the body goes too.
    fs::create_directories(home_ / "out/.DIR");
    r = queue({"a@x.example"}, "body\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(index() + ": Is a directory"), std::string::npos) << r.err;
    EXPECT_TRUE(bodies().empty());
}

// Once the writer has exited 0 the bodies and the index are on the disk,
// not waiting for the kernel to write them back.
TEST_F(WriterTest, QueuedMessagesAreOnTheDiskWhenTheWriterExits)
{
    if (const std::string why = lp::unsyncedDataUnseen((home_ / "out").string()); !why.empty())
        GTEST_SKIP() << why;
    Result r = queue({"-c", "3", "-s", "synced", "a@x.example"}, "a body\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files = bodies();
    ASSERT_EQ(files.size(), 3u);
    for (std::string& f : files) f = (home_ / f).string();
    files.push_back(index());
    for (const std::string& f : files)
        EXPECT_EQ(lp::placement(f), lp::Placement::OnDisk) << f;
}

// A writer that died in its append left a fragment at the end of the index:
// the next append cuts it off and says so, and every record is read whole.
TEST_F(WriterTest, TornRecordAtTheEndIsCutOffBeforeTheAppend)
{
    struct Case {
        const char* what;
        int before;  // whole records in front of the fragment
        size_t torn;
    };
    const std::vector<Case> cases = {
        {"one byte after a record", 1, 1},
        {"100 bytes after a record", 1, 100},
        {"215 bytes after two records", 2, 215},
        {"nothing but a fragment", 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(index());
        std::vector<std::string> want;
        for (int i = 0; i < c.before; i++) {
            want.push_back("old " + std::to_string(i));
            ASSERT_EQ(queue({"-f", "out/M.old", "-s", want.back(), "a@x.example"}).status, 0);
        }
        std::ofstream(index(), std::ios::binary | std::ios::app)
            << std::string("out/M.dead").append(kRecord, '\0').substr(0, c.torn);
        Result cut = queue({"-f", "out/M.new", "-s", "new", "b@x.example"});
        Result after = queue({"-c", "2", "-s", "bulk", "c@x.example"}, "body\n");
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_EQ(cut.err, "larkpost-queue: " + index() + ": torn record of " + std::to_string(c.torn) +
                               " bytes cut off\n");
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.err, "");
        want.insert(want.end(), {"new", "bulk #1", "bulk #2"});

        const std::string q = slurp(index());
        ASSERT_EQ(q.size(), want.size() * kRecord);
        std::vector<std::string> subjects;
        for (size_t off = 0; off < q.size(); off += kRecord) subjects.push_back(field(q.substr(off, kRecord), 33, 80));
        EXPECT_EQ(subjects, want);
    }
}

// Whether some process waits in flock() for the file with this inode.
bool flockWaiterOn(ino_t ino)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string suffix = ":" + std::to_string(ino) + " ";
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(suffix) != std::string::npos)
            return true;
    }
    return false;
}

// The race the fstat/stat check exists for: the writer opened the index, and
// a run claims it before the writer gets the lock. The record must go to a
// new index, not into the claimed batch.
TEST_F(WriterTest, WriterThatLosesTheRaceToAClaimWritesToTheNewIndex)
{
    ASSERT_EQ(queue({"-f", "out/M.old", "-s", "old", "a@x.example"}).status, 0);
    int held = open(index().c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    struct stat st;
    ASSERT_EQ(fstat(held, &st), 0);

    std::optional<Result> writer;
    std::thread t([&] { writer = queue({"-f", "out/M.new", "-s", "new", "b@x.example"}); });
    // Bounded wait until the writer has opened the index and waits for the lock.
    bool waiting = false;
    for (int i = 0; i < 2000 && !(waiting = flockWaiterOn(st.st_ino)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!waiting) {
        flock(held, LOCK_UN);
        close(held);
        t.join();
        if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the writer wait";
        FAIL() << "the writer never waited for the lock on the index";
    }
    // The claim, as a delivery run makes it, then the run reads its batch.
    ASSERT_EQ(link(index().c_str(), batch().c_str()), 0);
    ASSERT_EQ(unlink(index().c_str()), 0);
    flock(held, LOCK_UN);
    close(held);
    t.join();

    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(writer->status, 0) << writer->err;
    const std::string claimed = slurp(batch());
    ASSERT_EQ(claimed.size(), kRecord) << "the record went into the claimed batch";
    EXPECT_EQ(field(claimed, 33, 80), "old");
    const std::string fresh = slurp(index());
    ASSERT_EQ(fresh.size(), kRecord);
    EXPECT_EQ(field(fresh, 33, 80), "new");
}

// Several writers append thousands of records while a claim loop takes the
// index again and again, as delivery runs do. Every record is read exactly
// once, whole.
TEST_F(WriterTest, ConcurrentWritersAndClaimsLoseNoRecord)
{
    constexpr int kWriters = 4;
    constexpr int kEach = 2500;

    std::map<std::string, int> seen;  // "sender subject" -> times read
    int torn = 0, claims = 0;
    auto claimOnce = [&]() -> bool {
        if (link(index().c_str(), batch().c_str()) < 0) return false;
        EXPECT_EQ(unlink(index().c_str()), 0);
        int fd = open(batch().c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);  // as the run does before reading
        std::string data;
        char buf[64 * kRecord];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        flock(fd, LOCK_UN);
        close(fd);
        EXPECT_EQ(unlink(batch().c_str()), 0);
        if (data.size() % kRecord != 0) torn++;
        for (size_t off = 0; off + kRecord <= data.size(); off += kRecord) {
            const std::string rec = data.substr(off, kRecord);
            seen[field(rec, 120, 13) + " " + field(rec, 33, 80)]++;
        }
        claims++;
        return true;
    };

    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; w++) {
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            const std::string home = home_.string(), sender = "w" + std::to_string(w),
                              count = std::to_string(kEach);
            execl(QUEUE_TOOL, QUEUE_TOOL, "-H", home.c_str(), "-f", "out/none", "-u",
                  sender.c_str(), "-s", "r", "-c", count.c_str(), "x@y.example",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    std::vector<int> status(kWriters, -1);
    int running = kWriters;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        if (!claimOnce()) std::this_thread::yield();
        for (int w = 0; w < kWriters; w++) {
            int ws;
            if (status[w] == -1 && waitpid(pids[w], &ws, WNOHANG) == pids[w]) {
                status[w] = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                running--;
            }
        }
    }
    for (int w = 0; w < kWriters; w++) {
        if (status[w] == -1) {
            kill(pids[w], SIGKILL);
            waitpid(pids[w], nullptr, 0);
        }
    }
    ASSERT_EQ(running, 0) << "writers still running at the deadline";
    claimOnce();  // what the last writes left

    for (int w = 0; w < kWriters; w++) EXPECT_EQ(status[w], 0) << "writer " << w;
    EXPECT_EQ(torn, 0);
    int total = 0, wrong = 0;
    for (const auto& [key, times] : seen) {
        total += times;
        if (times != 1) wrong++;
    }
    EXPECT_EQ(wrong, 0) << "records read more than once";
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach)) << "records lost";
    EXPECT_EQ(total, kWriters * kEach);
    EXPECT_GT(claims, 1) << "the claims never overlapped the writers";
    EXPECT_FALSE(fs::exists(index()));
}

// What the writer queues, the daemon lists: the two agree on the layout.
TEST(WriterToListing, DaemonListsWhatTheWriterQueued)
{
    lp::resetHome();
    Result w = run({QUEUE_TOOL, "-H", lp::homeDir(), "-u", "kim", "-n", "Kim Lee", "-s", "Notes: one",
                    "bob@cs.univ.edu.example"},
                   "hello\n");
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(run({QUEUE_TOOL, "-H", lp::homeDir(), "-f", "out/M.gone", "-n", "Pat", "-s", "Lost",
                   "frank@example.com"})
                  .status,
              0);
    const std::string rec = slurp(lp::queueIndex());
    ASSERT_EQ(rec.size(), 2 * kRecord);
    const std::string path = field(rec, 0, 33);

    Result q = run({lp::daemonPath(), "-q"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(q.out, path + ":Kim Lee -> bob@cs.univ.edu.example:Notes: one\n"
                     "out/M.gone:Pat -> frank@example.com:Lost\n"
                     "\nTotal: 2 mails in queue\n");
    lp::removeHome();
}

}  // namespace
