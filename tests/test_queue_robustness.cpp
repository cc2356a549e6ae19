// The queue files under a daemon that is running: names that are not regular
// files, a home directory replaced between runs or renamed during one, an
// append that a full disk cuts short, a batch replaced while the run waits
// for its lock, a writer stopped in its append holding a lock the run needs,
// the syncs before a batch goes (traced with strace, where installed), a
// queue directory that turns read-only in the middle of a run, a listing
// that nobody reads, and the writer waking the daemon (larkpost-queue -w).
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "records.h"
#include "site.h"
#include "small_out.h"

namespace lp {
namespace {

QueueRecord msg(const std::string& name, const std::string& rcpt = "a@bbs.example.org") {
    return {.filepath = "out/" + name, .subject = "s " + name, .sender = "alice", .username = "Alice",
            .rcpt = rcpt};
}

std::string bodyOf(const QueueRecord& r) {
    return "body of " + r.filepath + "\n";
}

// The message as the relay stores it (its body is one line).
std::string stored(const QueueRecord& r) {
    const std::string b = bodyOf(r);
    return header(r.sender, r.rcpt, r.subject) + (STANDARD_SMTP ? b.substr(0, b.size() - 1) + "\r\n" : b + "\n");
}

int copies(const FakeRelay& relay, const QueueRecord& r) {
    int n = 0;
    for (const std::string& m : relay.messages()) n += m == stored(r);
    return n;
}

// How many times `part` occurs in s.
int count(const std::string& s, const std::string& part) {
    int n = 0;
    for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) n++;
    return n;
}

int lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// --- child processes of the tests' own ---------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output, when piped
    int err = -1;  // read end of its standard error
};

// Starts `program` with `argv`; standard input from /dev/null, standard
// output to a pipe (or /dev/null), standard error to a pipe; as uid and gid
// 65534 with `asNobody` (the tests run as root then).
Child spawn(const std::string& program, std::vector<std::string> argv, bool pipeOut, bool asNobody = false) {
    Child c;
    int outp[2] = {-1, -1}, errp[2] = {-1, -1};
    if ((pipeOut && ::pipe2(outp, O_CLOEXEC) != 0) || ::pipe2(errp, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return c;
    }
    std::vector<std::string> env = defaultEnv();
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return c;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(pipeOut ? outp[1] : null, 1) < 0 || ::dup2(errp[1], 2) < 0)
            ::_exit(126);
        for (int sig : {SIGPIPE, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(124);
        ::execve(program.c_str(), cargv.data(), cenv.data());
        ::_exit(127);
    }
    c.pid = pid;
    if (pipeOut) {
        ::close(outp[1]);
        c.out = outp[0];
    }
    ::close(errp[1]);
    c.err = errp[0];
    return c;
}

// Reads fd to its end, for at most `timeout_ms`; false when time ran out.
bool readToEnd(int fd, std::string& into, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// Waits up to `timeout_ms` for the child to end; then kills it. Returns its
// decoded status, or -1 when it had to be killed.
int reap(pid_t pid, int timeout_ms) {
    int st = 0;
    if (waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, timeout_ms, 10)) return decodeStatus(st);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// --- queue files that are not files ------------------------------------------------------------

struct OddQueueCase {
    const char* name;
    bool batch;  // under out/.DIR.sending, else out/.DIR
    mode_t type;
};

void PrintTo(const OddQueueCase& c, std::ostream* os) { *os << c.name; }

void makeOdd(const std::string& path, mode_t type) {
    switch (type) {
    case S_IFIFO: ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); break;
    case S_IFLNK: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
    case S_IFDIR: ASSERT_EQ(::mkdir(path.c_str(), 0777), 0); break;
    }
}

// Whether the odd file is still there, under either queue name.
bool oddStillThere(mode_t type) {
    for (const std::string& p : {queueIndex(), queueBatch()}) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type) return true;
    }
    return false;
}

class OddQueueFileTest : public SiteTest, public ::testing::WithParamInterface<OddQueueCase> {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        writeFile("out/M.1", "nobody's\n", 0666);
        makeOdd(GetParam().batch ? queueBatch() : queueIndex(), GetParam().type);
    }
};

// A FIFO without a writer, a device that never ends and a directory: the
// run ends, says at most one line about it, sends and deletes nothing.
TEST_P(OddQueueFileTest, RunEndsWithoutSendingOrDeleting) {
    startRelays();
    daemon = std::make_unique<Daemon>(DaemonOptions{.pty = true});
    ASSERT_TRUE(daemon->start());
    // A daemon reading records without end is stopped before its output
    // grows large.
    waitFor([&] { return daemon->title() == kSleeping || daemon->err().size() > 65536; }, 10000);
    const std::string err = daemon->err();
    ASSERT_EQ(daemon->title(), kSleeping) << "the run did not end; stderr begins: " << err.substr(0, 300);
    settle();
    EXPECT_LE(lines(err), 1) << err;
    EXPECT_TRUE(err.empty() || err.back() == '\n') << err;
    EXPECT_EQ(primary.count(Step::Mail) + secondary.count(Step::Mail), 0u);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(oddStillThere(GetParam().type));
    EXPECT_TRUE(daemon->running());
}

TEST_P(OddQueueFileTest, ListingEnds) {
    Daemon d(DaemonOptions{.argv = {"larkpost", "-q"}});
    ASSERT_TRUE(d.start());
    waitFor([&] { return !d.running() || d.out().size() > 65536; }, 5000);
    const bool ended = !d.running();
    d.stop(500);
    ASSERT_TRUE(ended) << "the listing did not end; it printed " << d.out().size() << " bytes";
    EXPECT_EQ(d.exitStatus(), 0);
    EXPECT_LE(lines(d.err()), 1) << d.err();
    EXPECT_LT(d.out().size(), 100u) << d.out().substr(0, 300);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(oddStillThere(GetParam().type));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddQueueFileTest,
                         ::testing::Values(OddQueueCase{"IndexIsAFifo", false, S_IFIFO},
                                           OddQueueCase{"IndexIsAnEndlessDevice", false, S_IFLNK},
                                           OddQueueCase{"IndexIsADirectory", false, S_IFDIR},
                                           OddQueueCase{"BatchIsAFifo", true, S_IFIFO},
                                           OddQueueCase{"BatchIsAnEndlessDevice", true, S_IFLNK},
                                           OddQueueCase{"BatchIsADirectory", true, S_IFDIR}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- files changing under the daemon ----------------------------------------------------------

class HomeReplacedTest : public SiteTest {
protected:
    std::string moved = homeDir() + ".moved";
    void SetUp() override {
        std::filesystem::remove_all(moved);
        SiteTest::SetUp();
    }
    void TearDown() override {
        SiteTest::TearDown();
        std::filesystem::remove_all(moved);
    }
};

// The home is renamed away while the daemon sleeps and a new one made in
// its place: the next run works in the new one.
TEST_F(HomeReplacedTest, NextRunWorksInTheNewHome) {
    startRelays();
    firstRun();
    ASSERT_EQ(::rename(homeDir().c_str(), moved.c_str()), 0) << std::strerror(errno);
    resetHome();
    const QueueRecord r = msg("M.1");
    queueMessage(r, bodyOf(r));
    nextRun(1, 1);
    EXPECT_EQ(daemon->err(), "");
    EXPECT_EQ(copies(primary, r), 1);
    EXPECT_FALSE(exists(r.filepath));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
}

// The home is gone for a run: that run sends nothing, says so, and the
// daemon runs on; the run after a new home is made delivers from it.
TEST_F(HomeReplacedTest, RunWithoutAHomeSendsNothing) {
    startRelays();
    firstRun();
    ASSERT_EQ(::rename(homeDir().c_str(), moved.c_str()), 0) << std::strerror(errno);
    const std::string missing = homeDir() + ": No such file or directory\n";
    ASSERT_TRUE(daemon->wake());
    ASSERT_TRUE(daemon->waitErr(missing, 15000)) << daemon->err();
    ASSERT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    ASSERT_EQ(daemon->err(), missing);
    EXPECT_EQ(primary.connections() + secondary.connections(), 0u);
    EXPECT_TRUE(daemon->running());

    resetHome();
    const QueueRecord r = msg("M.1");
    queueMessage(r, bodyOf(r));
    nextRun(1, 1);
    EXPECT_EQ(daemon->err(), missing);
    EXPECT_EQ(copies(primary, r), 1);
    EXPECT_FALSE(exists(r.filepath));
}

std::string deferredLine(int n) {
    return "out/M." + std::to_string(n) + ": deferred by 127.0.0.1: 451 4.7.1 try again later\n";
}

// The home is renamed away while the relay holds its reply to message 2,
// and a new one made in its place, during a run that defers every message
// (and, in the second case, loses the connection at message 3). The run
// keeps to the home whose batch it claimed: every record it queues again,
// before the rename and after it, goes into that directory's index, with
// the bodies beside it, and the batch goes from there; nothing lands in
// the new home.
struct RenamedCase {
    const char* name;
    Reply third;              // the reply to message 3's recipient
    std::vector<int> queued;  // the messages whose records are in the index after the run, in order
    std::string fromThird;    // what is said from message 3 on
};

void PrintTo(const RenamedCase& c, std::ostream* os) { *os << c.name; }

class HomeRenamedTest : public HomeReplacedTest, public ::testing::WithParamInterface<RenamedCase> {};

TEST_P(HomeRenamedTest, RunKeepsItsQueueInTheHomeItClaimed) {
    const RenamedCase& c = GetParam();
    std::vector<QueueRecord> rs;
    for (int i = 1; i <= 5; i++) rs.push_back(msg("M." + std::to_string(i), "r" + std::to_string(i) + "@bbs.example.org"));
    const Reply later = "451 4.7.1 try again later\r\n";
    primary.on(Step::Rcpt, {later, later, c.third, later, later});
    auto rcpts = std::make_shared<std::atomic<int>>(0);
    const std::string from = homeDir(), to = moved;
    primary.intercept([rcpts, from, to](Step s, const std::string&, const Reply& planned) {
        if (s == Step::Rcpt && ++*rcpts == 2 && ::rename(from.c_str(), to.c_str()) == 0) resetHome();
        return planned;
    });
    startRelays();
    for (const QueueRecord& r : rs) queueMessage(r, bodyOf(r));
    firstRun();
    ASSERT_TRUE(exists(moved)) << "the home was not renamed";

    std::vector<QueueRecord> want;
    for (int n : c.queued) want.push_back(rs[n - 1]);
    EXPECT_EQ(readFile(moved + "/out/.DIR"), layoutRecords(want));
    EXPECT_FALSE(exists(moved + "/out/.DIR.sending"));
    for (const QueueRecord& r : rs) EXPECT_TRUE(exists(moved + "/" + r.filepath)) << r.filepath;
    EXPECT_FALSE(exists(queueIndex())) << "records queued again in the new home";
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(daemon->err(), deferredLine(1) + deferredLine(2) + c.fromThird);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HomeRenamedTest,
    ::testing::Values(RenamedCase{"EveryMessageDeferred", Reply("451 4.7.1 try again later\r\n"), {1, 2, 3, 4, 5},
                                  deferredLine(3) + deferredLine(4) + deferredLine(5)},
                      RenamedCase{"ConnectionLostAtTheThird", Reply::close(), {1, 2, 4, 5, 3},
                                  "127.0.0.1: connection lost at rcpt to: closed by relay; out/M.3 kept for the next run\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reference queue writer, built beside the daemon.
std::string queueTool() {
    const std::string& d = daemonPath();
    const std::size_t at = d.rfind("/tests/slots/");
    return at == std::string::npos ? "" : d.substr(0, at) + "/tools/larkpost-queue";
}

struct ToolRun {
    int status = -1;
    std::string err;
};

ToolRun runTool(const std::vector<std::string>& args, bool asNobody = false) {
    std::vector<std::string> argv{"larkpost-queue"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    Child c = spawn(queueTool(), argv, false, asNobody);
    if (c.pid < 0) return r;
    readToEnd(c.err, r.err, 5000);
    ::close(c.err);
    r.status = reap(c.pid, 5000);
    return r;
}


// The index ends 208 bytes before a page boundary and no page is free: the
// record's write takes only those 208 bytes. The writer fails and leaves
// the index as it was, so that the next record starts where a record starts.
TEST_F(SmallOutTest, AppendCutShortByAFullDiskLeavesTheIndexWhole) {
    if (::access(queueTool().c_str(), X_OK) != 0) GTEST_SKIP() << "no queue writer at " << queueTool();
    std::vector<QueueRecord> rs;
    for (int i = 0; i < 18; i++) rs.push_back(msg("M." + std::to_string(i)));
    writeQueue(queueIndex(), rs, 0666);
    const std::string before = layoutRecords(rs);
    ASSERT_EQ(before.size() % 4096, 4096u - 208u);
    fill();

    const ToolRun full = runTool({"-H", homeDir(), "-f", "out/N.1", "-s", "first", "n1@bbs.example.org"});
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_EQ(lines(full.err), 1) << full.err;
    const std::optional<std::string> kept = readFile(queueIndex());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), before.size());
    EXPECT_TRUE(*kept == before) << "the index changed";

    ASSERT_EQ(::unlink((out + "/filler").c_str()), 0);
    const ToolRun later = runTool({"-H", homeDir(), "-f", "out/N.2", "-s", "second", "n2@bbs.example.org"});
    ASSERT_EQ(later.status, 0) << later.err;
    const std::optional<std::string> after = readFile(queueIndex());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), before.size() + sizeof(MailQueue));
    EXPECT_TRUE(after->substr(0, before.size()) == before) << "the records before it changed";
    const RunResult listing = runToExit({"larkpost", "-q"});
    EXPECT_EQ(listing.err, "");
    EXPECT_NE(listing.out.find("\nout/N.2:SYSOP -> n2@bbs.example.org:second\n\nTotal: 19 mails in queue\n"),
              std::string::npos)
        << listing.out;
}

// A deferred message whose record cannot be queued again is not lost: the
// batch stays, and goes once there is room. With no index, creating one
// finds no room; with an index 208 bytes short of a page, the record's write
// takes only those bytes, and must leave the index as it was.
class FullDiskRequeueTest : public SmallOutTest, public ::testing::WithParamInterface<int> {};

TEST_P(FullDiskRequeueTest, DeferralThatCannotBeQueuedAgainKeepsTheBatch) {
    const QueueRecord one = msg("M.1"), two = msg("M.2", "b@bbs.example.org");
    std::vector<QueueRecord> waiting;  // in the index, for a later run
    for (int i = 0; i < GetParam(); i++) waiting.push_back(msg("W." + std::to_string(i)));
    primary.on(Step::Rcpt, {"451 4.7.1 try again later\r\n"});
    startRelays();
    for (const QueueRecord& r : {one, two}) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueBatch(), {one, two}, 0666);
    if (!waiting.empty()) writeQueue(queueIndex(), waiting, 0666);
    fill();
    firstRun();
    const std::string err = daemon->err();
    const std::string deferred = "out/M.1: deferred by 127.0.0.1: 451 4.7.1 try again later\n";
    EXPECT_EQ(err.rfind(deferred + queueIndex() + ": ", 0), 0u) << err;
    EXPECT_EQ(lines(err), 2) << err;
    EXPECT_TRUE(exists(one.filepath));
    EXPECT_EQ(readFile(queueBatch()), layoutRecords({one, two}));
    EXPECT_EQ(readFile(queueIndex()).value_or(""), layoutRecords(waiting));

    ASSERT_EQ(::unlink((out + "/filler").c_str()), 0);
    nextRun(2, 2);
    EXPECT_EQ(copies(primary, one), 1);
    EXPECT_EQ(copies(primary, two), 1);
    EXPECT_FALSE(exists(one.filepath));
    EXPECT_FALSE(exists(two.filepath));
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(IndexRecords, FullDiskRequeueTest, ::testing::Values(0, 18),
                         [](const auto& info) { return info.param == 0 ? std::string("NoIndex") : std::string("IndexEndsShortOfAPage"); });

// Whether process pid has the file at `path` open, as /proc shows it.
bool holdsOpen(pid_t pid, const std::string& path) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(fd.path(), gone) == file) return true;
    }
    return false;
}

// The run waits at the lock of batch X; meanwhile the name is given to a
// new batch Y. The run sends X, which it holds open, and must not remove Y
// unread: Y goes in the run after.
TEST_F(SiteTest, RunRemovesOnlyTheBatchItRead) {
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/PID/fd to see the daemon open the batch";
    startRelays();
    const QueueRecord x = msg("X.1"), y1 = msg("Y.1", "y1@bbs.example.org"), y2 = msg("Y.2", "carol@mail.example.com");
    for (const QueueRecord& r : {x, y1, y2}) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueBatch(), {x}, 0666);
    const int held = ::open(queueBatch().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    daemon = std::make_unique<Daemon>(DaemonOptions{.pty = true});
    ASSERT_TRUE(daemon->start());
    // Both relays connected (so the daemon is past its exec, which closed
    // what it had of this process's descriptors), the batch open and its
    // lock held here: it waits at the lock, within its limit.
    const bool waiting = waitFor(
        [&] { return secondary.connections() > 0 && holdsOpen(daemon->pid(), queueBatch()); }, 10000, 5);
    if (waiting) {
        ::unlink(queueBatch().c_str());
        writeQueue(queueBatch(), {y1, y2}, 0666);
    }
    ::flock(held, LOCK_UN);
    ::close(held);
    ASSERT_TRUE(waiting) << "the daemon never waited at the batch's lock";
    ASSERT_TRUE(daemon->waitTitle(kSleeping, 15000));
    settle();
    EXPECT_EQ(copies(primary, x), 1);
    EXPECT_FALSE(exists(x.filepath));

    nextRun(2, 2);
    EXPECT_EQ(copies(primary, x), 1);
    EXPECT_EQ(copies(primary, y1), 1);
    EXPECT_EQ(copies(secondary, y2), 1);
    for (const QueueRecord& r : {x, y1, y2}) EXPECT_FALSE(exists(r.filepath)) << r.filepath;
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_EQ(daemon->err(), "");
}

// --- a writer stopped in its append -----------------------------------------------------------

// A writer of the queue stopped in its append: a process of its own that
// opened an index, took its lock and was stopped (SIGSTOP) before it wrote.
// Ended with SIGKILL, by its pid, when released or at the end of the test.
class StoppedWriter {
public:
    StoppedWriter() = default;
    StoppedWriter(const StoppedWriter&) = delete;
    StoppedWriter& operator=(const StoppedWriter&) = delete;
    ~StoppedWriter() { release(); }

    // Starts it at `path`; true once it holds the lock and is stopped.
    bool start(const std::string& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return false;
        const char* at = path.c_str();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {  // only async-signal-safe calls
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(124);
            const int fd = ::open(at, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "L", 1) != 1) ::_exit(125);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        ::close(ready[1]);
        pid_ = pid;
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        const bool locked = pid > 0 && ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        int st = 0;
        return locked && waitFor([&] { return ::waitpid(pid, &st, WNOHANG | WUNTRACED) == pid && WIFSTOPPED(st); },
                                 5000, 5);
    }
    pid_t pid() const { return pid_; }
    void release() {
        const pid_t pid = pid_.exchange(-1);
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }

private:
    std::atomic<pid_t> pid_{-1};  // started on a relay's thread, read on the test's
};

struct HeldLockCase {
    const char* name;
    bool whenQueuedAgain;  // the writer takes the index the claim left, as message 1 is deferred; else the
                           // index before the claim, which becomes the batch
};

void PrintTo(const HeldLockCase& c, std::ostream* os) { *os << c.name; }

class HeldLockTest : public SiteTest, public ::testing::WithParamInterface<HeldLockCase> {};

// A writer stopped in its append holds the lock of a file the run must lock:
// the batch (it locked the index just before the claim) or the index that a
// deferred message is queued again into. The run waits for it no longer
// than a reply, then says who holds which file and keeps the batch as it
// is; the daemon sleeps. Once the writer is gone the next run sends it all.
TEST_P(HeldLockTest, RunLeavesTheBatchForTheNextRunAndSaysWhoHoldsTheLock) {
    const HeldLockCase& c = GetParam();
    const QueueRecord one = msg("M.1"), two = msg("M.2", "b@bbs.example.org");
    StoppedWriter writer;
    auto held = std::make_shared<std::atomic<bool>>(false);
    if (c.whenQueuedAgain) {
        primary.on(Step::Rcpt, {"451 4.7.1 try again later\r\n"});
        primary.intercept([&writer, held](Step s, const std::string&, const Reply& planned) {
            if (s == Step::Rcpt && !held->exchange(true)) writer.start(queueIndex());
            return planned;
        });
    }
    startRelays();
    for (const QueueRecord& r : {one, two}) queueMessage(r, bodyOf(r));
    if (!c.whenQueuedAgain) {
        ASSERT_TRUE(writer.start(queueIndex()));
    }
    firstRun();
    ASSERT_GT(writer.pid(), 0) << "the writer never started";

    const std::string locked = (c.whenQueuedAgain ? queueIndex() : queueBatch()) + ": locked by pid " +
                               std::to_string(writer.pid()) + " for over " + std::to_string(REPLY_TIMEOUT) +
                               " s; the batch waits for the next run\n";
    const std::string deferred = "out/M.1: deferred by 127.0.0.1: 451 4.7.1 try again later\n";
    EXPECT_EQ(daemon->err(), (c.whenQueuedAgain ? deferred : "") + locked);
    EXPECT_EQ(readFile(queueBatch()), layoutRecords({one, two}));
    EXPECT_TRUE(exists(one.filepath));
    EXPECT_TRUE(exists(two.filepath));
    EXPECT_EQ(copies(primary, two), 0);
    EXPECT_EQ(primary.connections(), 1u);
    EXPECT_EQ(secondary.connections(), 1u);

    writer.release();
    nextRun(2, 2);
    EXPECT_EQ(copies(primary, one), 1);
    EXPECT_EQ(copies(primary, two), 1);
    EXPECT_FALSE(exists(one.filepath));
    EXPECT_FALSE(exists(two.filepath));
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_EQ(daemon->err(), (c.whenQueuedAgain ? deferred : "") + locked);
}

INSTANTIATE_TEST_SUITE_P(Files, HeldLockTest,
                         ::testing::Values(HeldLockCase{"Batch", false}, HeldLockCase{"IndexWhenQueuedAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the syncs before the batch goes ------------------------------------------------------------

// The strace command where it is installed, else "".
std::string straceCommand() {
    for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// Whether process pid is traced by process `tracer`, as /proc shows it.
bool tracedBy(pid_t pid, pid_t tracer) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string l;
    while (std::getline(in, l))
        if (l.rfind("TracerPid:", 0) == 0) return std::stol(l.substr(10)) == tracer;
    return false;
}

// Whether the daemon's main thread waits in its sleep between runs: in
// sigtimedwait, which it calls again with the time left once a tracer has
// attached.
bool sleepsTraced(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr == SYS_rt_sigtimedwait;
}

// Where a traced call comes in strace's output: the number of the first
// line holding every one of `parts`, or npos.
std::size_t firstCall(const std::string& trace, const std::vector<std::string>& parts) {
    std::istringstream in(trace);
    std::string l;
    for (std::size_t n = 0; std::getline(in, l); n++) {
        bool all = true;
        for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
        if (all) return n;
    }
    return std::string::npos;
}

// Both messages are deferred, so the run queues their records again into
// an index the claim removed: a new name in out/. The run syncs the index,
// and out/ for the name, before it removes the batch; else a power cut can
// keep the removal and lose the records, the batch's name and the index's
// alike. strace, attached to the sleeping daemon, shows the order of the
// calls (-y names the file of each descriptor).
TEST_F(SiteTest, NewIndexAndItsNameAreSyncedBeforeTheBatchGoes) {
    const std::string strace = straceCommand();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (Debian package strace)";
    const QueueRecord one = msg("M.1"), two = msg("M.2", "b@bbs.example.org");
    primary.on(Step::Rcpt, {"451 4.7.1 try again later\r\n", "451 4.7.1 try again later\r\n"});
    startRelays();
    firstRun();  // nothing queued yet

    const std::string log = homeDir() + ".strace";
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove(path); }
    } removed{log};
    Child tracer = spawn(strace, {"strace", "-f", "-y", "-qq", "-o", log, "-e",
                                  "trace=fsync,fdatasync,unlink,unlinkat,rename,renameat,renameat2", "-p",
                                  std::to_string(daemon->pid())},
                         false);
    ASSERT_GT(tracer.pid, 0);
    struct Detached {
        Child& c;
        ~Detached() {
            if (c.pid > 0) {
                ::kill(c.pid, SIGINT);  // strace lets the daemon go and ends
                reap(c.pid, 5000);
            }
            if (c.err >= 0) ::close(c.err);
        }
    } detached{tracer};
    if (!waitFor([&] { return tracedBy(daemon->pid(), tracer.pid); }, 5000)) {
        std::string why;
        ::kill(tracer.pid, SIGINT);
        reap(tracer.pid, 5000);
        tracer.pid = -1;
        readToEnd(tracer.err, why, 1000);
        GTEST_SKIP() << "strace could not attach to the daemon: " << why;
    }
    for (const QueueRecord& r : {one, two}) queueMessage(r, bodyOf(r));
    ASSERT_TRUE(waitFor([&] { return sleepsTraced(daemon->pid()); }, 15000));
    daemon->hup();
    ASSERT_TRUE(primary.waitEnded(1, 15000)) << "the SIGHUP started no run";
    ASSERT_TRUE(secondary.waitEnded(1, 15000));
    ASSERT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    ::kill(tracer.pid, SIGINT);
    EXPECT_NE(reap(tracer.pid, 5000), -1) << "strace did not end";
    tracer.pid = -1;

    EXPECT_EQ(readFile(queueIndex()), layoutRecords({one, two}));
    EXPECT_FALSE(exists(queueBatch()));
    const std::string trace = readFile(log).value_or("");
    const std::string out = std::filesystem::canonical(queueDir()).string();
    const std::size_t batchGone = firstCall(trace, {"unlink", ".DIR.sending\"", ") = 0"});
    ASSERT_NE(batchGone, std::string::npos) << trace;
    EXPECT_LT(firstCall(trace, {"fsync(", "<" + out + "/.DIR>) = 0"}), batchGone) << "the index\n" << trace;
    EXPECT_LT(firstCall(trace, {"fsync(", "<" + out + ">) = 0"}), batchGone) << "out/\n" << trace;
}

// out/ turns read-only while the relay holds its verdict on message 1: no
// body can be deleted from then on, so the run stops at the first deletion
// reported, at the latest once DELETIONS_IN_FLIGHT bodies wait for theirs,
// and keeps the batch. Each failure has one line, the directory's line
// comes once, after the first. Once out/ is writable the next run sends the
// batch again: only the messages the first run sent go twice.
TEST_F(SiteTest, QueueDirectoryTurningReadOnlyStopsTheRun) {
    LP_SKIP_UNLESS_UNPRIVILEGED();
    std::vector<QueueRecord> rs;
    for (int i = 1; i <= 2 * DELETIONS_IN_FLIGHT + 2; i++)
        rs.push_back(msg("M." + std::to_string(i), "r" + std::to_string(i) + "@bbs.example.org"));
    const std::string first = stored(rs[0]);
    const std::string outDir = homePath("out");
    auto once = std::make_shared<std::atomic<bool>>(false);
    primary.intercept([first, outDir, once](Step s, const std::string& text, const Reply& planned) {
        if (s == Step::DataEnd && text == first && !once->exchange(true)) ::chmod(outDir.c_str(), 0555);
        return planned;
    });
    startRelays();
    for (const QueueRecord& r : rs) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueIndex(), rs, 0666);
    firstRun({.unprivileged = true});
    const std::size_t sent = primary.messages().size();
    EXPECT_GE(sent, 1U);
    EXPECT_LE(sent, static_cast<std::size_t>(DELETIONS_IN_FLIGHT) + 1) << "the run went on past a full ring";
    std::string want;
    for (std::size_t i = 0; i < rs.size(); i++) {
        EXPECT_EQ(copies(primary, rs[i]), i < sent ? 1 : 0) << rs[i].filepath;
        EXPECT_TRUE(exists(rs[i].filepath)) << rs[i].filepath;
        if (i < sent) want += rs[i].filepath + ": Permission denied\n" + (i == 0 ? queueDir() + ": Permission denied\n" : "");
    }
    EXPECT_EQ(daemon->err(), want);
    EXPECT_TRUE(exists(queueBatch()));

    ASSERT_EQ(::chmod(outDir.c_str(), 0777), 0);
    nextRun(2, 2);
    for (std::size_t i = 0; i < rs.size(); i++) EXPECT_EQ(copies(primary, rs[i]), i < sent ? 2 : 1) << rs[i].filepath;
    for (const QueueRecord& r : rs) EXPECT_FALSE(exists(r.filepath)) << r.filepath;
    EXPECT_FALSE(exists(queueBatch()));
    EXPECT_FALSE(exists(queueIndex()));
}

// Handled bodies are deleted while the next message is sent. A batch that
// names one body twice must still find it gone the second time, or the
// message goes out twice; one refused and named again likewise.
TEST_F(SiteTest, BodyNamedTwiceInABatchGoesOnce) {
    const QueueRecord sent = msg("M.1"), refused = msg("M.2", "b@bbs.example.org");
    primary.on(Step::Rcpt, {"250 ok\r\n", "550 no such user\r\n"});
    startRelays();
    for (const QueueRecord& r : {sent, refused}) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueIndex(), {sent, sent, refused, refused}, 0666);
    firstRun();
    EXPECT_EQ(copies(primary, sent), 1);
    EXPECT_EQ(primary.messages().size(), 1U);
    EXPECT_EQ(daemon->err(), sent.filepath + ": No such file or directory\n" + refused.filepath +
                                 ": refused by " PRIMARY_RELAY ": 550 no such user\n" + refused.filepath +
                                 ": No such file or directory\n");
    EXPECT_FALSE(exists(sent.filepath));
    EXPECT_FALSE(exists(refused.filepath));
    EXPECT_FALSE(exists(queueBatch()));
}

// A body named three times, with other bodies handed over between: each
// time it is named again its deletion is waited for, wherever it is among
// those in flight.
TEST_F(SiteTest, BodyNamedThreeTimesAmongOthersInFlightGoesOnce) {
    const QueueRecord a = msg("M.a"), b = msg("M.b", "b@bbs.example.org"), c = msg("M.c", "c@bbs.example.org"),
                      e = msg("M.e", "e@bbs.example.org");
    startRelays();
    for (const QueueRecord& r : {a, b, c, e}) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueIndex(), {a, b, a, c, e, a}, 0666);
    firstRun();
    for (const QueueRecord& r : {a, b, c, e}) {
        EXPECT_EQ(copies(primary, r), 1) << r.filepath;
        EXPECT_FALSE(exists(r.filepath)) << r.filepath;
    }
    EXPECT_EQ(primary.messages().size(), 4U);
    EXPECT_EQ(daemon->err(), a.filepath + ": No such file or directory\n" + a.filepath + ": No such file or directory\n");
    EXPECT_FALSE(exists(queueBatch()));
}

// One body file under four spellings of its path goes once: each record
// after the first finds it gone, however it names it (the fourth reaches
// the home by an absolute path, through a short link to it, as a record's
// 32 bytes cannot hold the sandbox's home).
TEST_F(SiteTest, BodyUnderFourSpellingsGoesOnce) {
    char dir[] = "/tmp/lp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/h";
    ASSERT_EQ(::symlink(homeDir().c_str(), link.c_str()), 0);
    struct Link {
        std::string dir, link;
        ~Link() {
            ::unlink(link.c_str());
            ::rmdir(dir.c_str());
        }
    } made{dir, link};
    const QueueRecord sent = msg("M.1");
    std::vector<QueueRecord> rs;
    std::string err;
    for (const std::string& p : {std::string("out/M.1"), std::string("./out/M.1"), std::string("out//M.1"), link + "/out/M.1"}) {
        rs.push_back(sent);
        rs.back().filepath = p;
        if (rs.size() > 1) err += p + ": No such file or directory\n";
    }
    startRelays();
    writeFile(sent.filepath, bodyOf(sent), 0666);
    writeQueue(queueIndex(), rs, 0666);
    firstRun();
    EXPECT_EQ(primary.messages().size(), 1U);
    EXPECT_EQ(copies(primary, sent), 1);
    EXPECT_EQ(daemon->err(), err);
    EXPECT_FALSE(exists(sent.filepath));
    EXPECT_FALSE(exists(queueBatch()));
}

// A message given up goes through the deleter as every handled body does:
// with out/ turned read-only while the relay defers it, its failed deletion
// is reported in its turn, the directory's line once, and the run stops as
// at any deletion that fails, keeping the batch.
TEST_F(SiteTest, GivenUpBodyInAReadOnlyOutStopsTheRun) {
    LP_SKIP_UNLESS_UNPRIVILEGED();
    QueueRecord old = msg("M.1");
    old.mailtime = static_cast<std::int32_t>(std::time(nullptr) - 6 * 24 * 3600 - 3600);
    std::vector<QueueRecord> rs = {old};
    for (int i = 2; i <= 2 * DELETIONS_IN_FLIGHT + 2; i++)
        rs.push_back(msg("M." + std::to_string(i), "r" + std::to_string(i) + "@bbs.example.org"));
    const std::string outDir = homePath("out");
    auto once = std::make_shared<std::atomic<bool>>(false);
    primary.intercept([outDir, once](Step s, const std::string& text, const Reply& planned) {
        if (s != Step::Rcpt || text.find("a@bbs") == std::string::npos) return planned;
        if (!once->exchange(true)) ::chmod(outDir.c_str(), 0555);
        return Reply("451 4.3.0 try later\r\n");
    });
    startRelays();
    for (const QueueRecord& r : rs) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueIndex(), rs, 0666);
    firstRun({.unprivileged = true});
    const std::size_t sent = primary.messages().size();
    EXPECT_LE(sent, static_cast<std::size_t>(DELETIONS_IN_FLIGHT)) << "the run went on past a full ring";
    std::string want = "out/M.1: gave up after 6 days: 451 4.3.0 try later\n" "out/M.1: Permission denied\n" +
                       queueDir() + ": Permission denied\n";
    for (std::size_t i = 1; i < rs.size(); i++) {
        EXPECT_EQ(copies(primary, rs[i]), i <= sent ? 1 : 0) << rs[i].filepath;
        if (i <= sent) want += rs[i].filepath + ": Permission denied\n";
    }
    EXPECT_EQ(daemon->err(), want);
    for (const QueueRecord& r : rs) EXPECT_TRUE(exists(r.filepath)) << r.filepath;
    EXPECT_TRUE(exists(queueBatch()));

    ASSERT_EQ(::chmod(outDir.c_str(), 0777), 0);
    nextRun(2, 2);
    EXPECT_EQ(daemon->err(), want + "out/M.1: gave up after 6 days: 451 4.3.0 try later\n");
    for (const QueueRecord& r : rs) EXPECT_FALSE(exists(r.filepath)) << r.filepath;
    EXPECT_FALSE(exists(queueBatch()));
}

// --- the writer wakes the daemon -------------------------------------------------------------

// larkpost-queue -w with the daemon asleep in its 20-second interval: a
// message that arrives within 10 s went in the run the signal started.
class WakeTest : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        if (::access(queueTool().c_str(), X_OK) != 0) GTEST_SKIP() << "no queue writer at " << queueTool();
    }
    void asleep() {
        startRelays();
        firstRun();
        ASSERT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    }
    static ToolRun queueAndWake(bool asNobody = false) {
        return runTool({"-w", "-H", homeDir(), "-s", "woken", "bob@bbs.example.org"}, asNobody);
    }
    static std::size_t queued() { return readFile(queueIndex()).value_or("").size() / sizeof(MailQueue); }
};

TEST_F(WakeTest, SleepingDaemonSendsTheMessageAtOnce) {
    asleep();
    const ToolRun t = queueAndWake();
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    ASSERT_TRUE(primary.waitMessages(1, 10000)) << "no run came; stderr: " << daemon->err();
    EXPECT_NE(primary.messages()[0].find("Subject: woken"), std::string::npos) << primary.messages()[0];
    EXPECT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_EQ(daemon->err(), "");
    EXPECT_TRUE(daemon->running());
}

// No daemon holds the home: the message is queued for its start, silently.
TEST_F(WakeTest, WithoutADaemonTheMessageIsQueuedQuietly) {
    const ToolRun t = queueAndWake();
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(queued(), 1u);
}

// A daemon of another user cannot be signalled: one line says so, and the
// message stays queued for the daemon's next run; the status is still 0.
TEST_F(WakeTest, DaemonThatCannotBeSignalledIsSaidAndTheMessageStaysQueued) {
    if (!runningAsRoot()) GTEST_SKIP() << "the writer runs as another user than the daemon only from root";
    LP_SKIP_UNLESS_UNPRIVILEGED();
    asleep();
    const ToolRun t = queueAndWake(true);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "larkpost-queue: cannot wake larkpost (pid " + std::to_string(daemon->pid()) +
                         "): Operation not permitted\n");
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(primary.connections(), 0u);
    EXPECT_TRUE(daemon->running());
}

// A writer's -w while the run waits on the relay: the message,
// queued after the run's claim, goes in the run that starts as soon as that
// one ends, well before the 20-second interval would have ended.
TEST_F(WakeTest, WriterDuringARunGetsTheNextRunAsSoonAsItEnds) {
    primary.on(Step::Greeting, {Reply::delayed(1500, "220 slow but ready\r\n")});
    primary.on(Step::DataEnd, {Reply::delayed(2500, "250 queued\r\n")});
    startRelays();
    queueMessage(msg("M.1"), "first\n");
    daemon = std::make_unique<Daemon>(DaemonOptions{.pty = true});
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(primary.waitConnections(1, 5000));
    const ToolRun t = queueAndWake();
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    ASSERT_FALSE(primary.waitQuits(1, 0)) << "the run ended before the writer woke it";
    ASSERT_TRUE(primary.waitEnded(1, 10000)) << "stderr: " << daemon->err();
    ASSERT_TRUE(primary.waitMessages(2, 10000)) << "no run after the one the wake met; stderr: " << daemon->err();
    EXPECT_EQ(primary.connections(), 2u);
    EXPECT_NE(primary.messages()[1].find("Subject: woken"), std::string::npos) << primary.messages()[1];
    EXPECT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_EQ(daemon->err(), "");
}

// 50 writers with -w at once during a long run: one run after it sends all
// their messages. One of them is deferred there and stays queued, so that
// any further run would show as a third connection before the interval.
TEST_F(WakeTest, BurstOfWritersDuringARunGivesOneRunAfterIt) {
    const int writers = 50;
    primary.on(Step::Greeting, {Reply::delayed(1500, "220 slow but ready\r\n")});
    primary.on(Step::DataEnd, {Reply::delayed(2500, "250 queued\r\n")});
    primary.on(Step::Rcpt, {"250 ok\r\n", "451 4.7.1 try again later\r\n"});
    startRelays();
    queueMessage(msg("M.1"), "first\n");
    daemon = std::make_unique<Daemon>(DaemonOptions{.pty = true});
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(primary.waitConnections(1, 5000));
    std::vector<Child> burst;
    for (int i = 0; i < writers; i++)
        burst.push_back(spawn(queueTool(), {"larkpost-queue", "-w", "-H", homeDir(), "-s", "woken", "bob@bbs.example.org"}, false));
    for (Child& c : burst) {
        ASSERT_GT(c.pid, 0);
        std::string err;
        readToEnd(c.err, err, 5000);
        ::close(c.err);
        EXPECT_EQ(reap(c.pid, 5000), 0) << err;
        EXPECT_EQ(err, "");
    }
    ASSERT_FALSE(primary.waitQuits(1, 0)) << "the run ended before every writer had woken it";
    ASSERT_TRUE(primary.waitEnded(1, 10000)) << "stderr: " << daemon->err();
    ASSERT_TRUE(primary.waitMessages(1 + writers - 1, 15000)) << "stderr: " << daemon->err();
    ASSERT_TRUE(primary.waitEnded(2, 15000));
    ASSERT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    EXPECT_FALSE(waitFor([&] { return primary.connections() > 2; }, 3000)) << "a run per writer";
    EXPECT_EQ(primary.connections(), 2u);
    EXPECT_EQ(queued(), 1u);
    EXPECT_TRUE(daemon->running());
}

// Message 1's body lies in a directory the daemon may not write, so its
// deletion, under way while message 2 goes, fails; the relay drops the
// connection at message 2's "mail from". The run waits for that deletion
// before it queues the rest again, and reports it: a failure left to the
// deleting thread would never be told.
TEST_F(SiteTest, FailedDeletionInFlightIsReportedBeforeTheRestIsQueuedAgain) {
    LP_SKIP_UNLESS_UNPRIVILEGED();
    const QueueRecord one = msg("ro/M.1"), two = msg("M.2", "b@bbs.example.org"), three = msg("M.3", "c@bbs.example.org");
    primary.on(Step::Mail, {defaultReply(Step::Mail), Reply::close()});
    startRelays();
    const std::string readOnly = homePath("out/ro");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0777), 0);
    for (const QueueRecord& r : {one, two, three}) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueIndex(), {one, two, three}, 0666);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    struct Writable {  // the owner cannot empty it either: made writable for the next resetHome()
        std::string dir;
        ~Writable() { ::chmod(dir.c_str(), 0777); }
    } restore{readOnly};
    firstRun({.unprivileged = true});
    EXPECT_EQ(daemon->err(),
              "127.0.0.1: connection lost at mail from: closed by relay; " + two.filepath + " kept for the next run\n" + one.filepath + ": Permission denied\n");
    EXPECT_EQ(copies(primary, one), 1);
    EXPECT_TRUE(exists(one.filepath));
    EXPECT_EQ(readFile(queueIndex()), layoutRecords({three, two}));
    EXPECT_FALSE(exists(queueBatch()));
}

// Bodies 1 to 6 lie in out/ro, which turns read-only while the relay holds
// its verdict on message 4, with the bodies before it in flight; the relay
// drops the connection at message 8's "mail from". out/ itself stays
// writable, so the run goes on after each failure. Every body that could
// not be deleted is reported exactly once, before the rest is queued again:
// the run's lines are all there once it sleeps, and nothing more.
TEST_F(SiteTest, DeletionsFailingInTheMiddleOfABatchAreEachReportedOnce) {
    LP_SKIP_UNLESS_UNPRIVILEGED();
    std::vector<QueueRecord> rs;
    for (int i = 1; i <= 10; i++)
        rs.push_back(msg((i <= 6 ? "ro/M." : "M.") + std::to_string(i), "r" + std::to_string(i) + "@bbs.example.org"));
    std::vector<Reply> mail(7, defaultReply(Step::Mail));
    mail.push_back(Reply::close());
    primary.on(Step::Mail, mail);
    const std::string readOnly = homePath("out/ro");
    const std::string fourth = stored(rs[3]);
    auto once = std::make_shared<std::atomic<bool>>(false);
    primary.intercept([fourth, readOnly, once](Step s, const std::string& text, const Reply& planned) {
        if (s == Step::DataEnd && text == fourth && !once->exchange(true)) ::chmod(readOnly.c_str(), 0555);
        return planned;
    });
    startRelays();
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0777), 0);
    struct Writable {  // the owner cannot empty it either: made writable for the next resetHome()
        std::string dir;
        ~Writable() { ::chmod(dir.c_str(), 0777); }
    } restore{readOnly};
    for (const QueueRecord& r : rs) writeFile(r.filepath, bodyOf(r), 0666);
    writeQueue(queueIndex(), rs, 0666);
    firstRun({.unprivileged = true});
    const std::string err = daemon->err();
    const std::string lost = "127.0.0.1: connection lost at mail from: closed by relay; " + rs[7].filepath +
                             " kept for the next run\n";
    std::size_t told = lost.size();
    EXPECT_EQ(count(err, lost), 1) << err;
    for (int i = 0; i < 6; i++) {
        const std::string line = rs[i].filepath + ": Permission denied\n";
        EXPECT_EQ(count(err, line), exists(rs[i].filepath) ? 1 : 0) << rs[i].filepath << "\n" << err;
        told += exists(rs[i].filepath) ? line.size() : 0;
        EXPECT_EQ(copies(primary, rs[i]), 1) << rs[i].filepath;
    }
    for (int i = 3; i < 6; i++) EXPECT_TRUE(exists(rs[i].filepath)) << "deleted from a read-only directory";
    EXPECT_EQ(err.size(), told) << err;
    EXPECT_FALSE(exists(rs[6].filepath));
    EXPECT_EQ(copies(primary, rs[7]), 0);
    EXPECT_EQ(readFile(queueIndex()), layoutRecords({rs[8], rs[9], rs[7]}));
    EXPECT_FALSE(exists(queueBatch()));
}

// --- the listing ----------------------------------------------------------------------------------

// The BBS appends by the writer's contract: lock, check the name, write.
// Gives up at the deadline instead of waiting for the lock without end.
bool appendWithin(const QueueRecord& r, int timeout_ms) {
    const int fd = ::open(queueIndex().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = waitFor([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, timeout_ms, 10);
    struct stat byFd, byName;
    const bool same = locked && ::fstat(fd, &byFd) == 0 && ::stat(queueIndex().c_str(), &byName) == 0 &&
                      byFd.st_ino == byName.st_ino && byFd.st_dev == byName.st_dev;
    const std::string bytes = layoutRecord(r);
    const bool written = same && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written;
}

// A listing whose standard output nobody reads (a pager left in the
// background) must not keep the BBS from queueing mail; read later, it is
// the whole listing.
TEST_F(SandboxTest, ListingIntoAPipeNobodyReadsLetsTheBbsAppend) {
    std::vector<QueueRecord> rs;
    for (int i = 0; i < 5000; i++) {
        rs.push_back({.filepath = "out/M." + std::to_string(i), .subject = "subject " + std::to_string(i * 7),
                      .sender = "u", .username = "User " + std::to_string(i % 13),
                      .rcpt = "r" + std::to_string(i) + "@bbs.example.org"});
    }
    writeQueue(queueIndex(), rs, 0666);
    const RunResult before = runToExit({"larkpost", "-q"}, 10000);
    ASSERT_EQ(before.status, 0);
    Child c = spawn(daemonPath(), {"larkpost", "-q"}, true);
    ASSERT_GE(c.pid, 0);
    const int capacity = ::fcntl(c.out, F_GETPIPE_SZ);
    ASSERT_GT(before.out.size(), static_cast<std::size_t>(capacity) * 2) << "the listing would fit the pipe";
    // Until the listing has filled the pipe and waits for a reader.
    waitFor([&] {
        int queued = 0;
        return ::ioctl(c.out, FIONREAD, &queued) == 0 && queued >= capacity - 4096;
    }, 5000);
    sleepMs(100);

    const QueueRecord extra = msg("M.extra", "x@bbs.example.org");
    const bool appended = appendWithin(extra, 5000);
    std::string listing, err;
    const bool read = readToEnd(c.out, listing, 10000);
    readToEnd(c.err, err, 2000);
    ::close(c.out);
    ::close(c.err);
    const int status = reap(c.pid, 5000);
    EXPECT_TRUE(appended) << "the append waited for the listing's reader";
    EXPECT_TRUE(read);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    const RunResult after = runToExit({"larkpost", "-q"}, 10000);
    // The index as it was before the append, or after it.
    EXPECT_TRUE(listing == before.out || listing == after.out)
        << "listing of " << listing.size() << " bytes; " << before.out.size() << " before the append, "
        << after.out.size() << " after";
    EXPECT_TRUE(readFile(queueIndex()) == layoutRecords(rs) + layoutRecord(extra)) << "the index is not the records and the one appended";
}

}  // namespace
}  // namespace lp
