// Black-box harness for larkpost: the sandbox site, a byte-exact writer for
// queue files, and a runner that starts the test build of the daemon and
// collects what it writes.
//
// Every wait here is bounded; nothing in this file decides a test by timing
// other than "it did / did not happen within N ms".
#ifndef LARKPOST_TESTS_HARNESS_H
#define LARKPOST_TESTS_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"

namespace lp {

// ---------------------------------------------------------------- timing

// Polls `pred` every `step_ms` until it holds or `timeout_ms` has passed.
// Returns the last value of `pred` (checked once more at the deadline).
bool waitFor(const std::function<bool()>& pred, int timeout_ms, int step_ms = 15);

void sleepMs(int ms);

// ---------------------------------------------------------------- sandbox site

// The sandbox site this process tests: its home, the relays' port and the
// daemon built for the two. The black-box tests have several such sites
// (slots), each with a daemon of its own. The first call of any of these
// takes the first free slot (an flock on its file in the build tree's
// test-slots/, waiting while every slot is taken), and the process keeps it
// until it ends, so that test processes run side by side. A build for one
// site (the interop suite) has just the site its config.h describes.

// The daemon's HOME_DIR, QUEUE_DIR, QUEUE_INDEX and QUEUE_BATCH.
const std::string& homeDir();
const std::string& queueDir();    // homeDir() + "/out"
const std::string& queueIndex();  // queueDir() + "/.DIR"
const std::string& queueBatch();  // queueDir() + "/.DIR.sending"
// The daemon's SMTP_PORT: where both relays listen.
int smtpPort();
// The daemon built for this site.
const std::string& daemonPath();

// A path under the sandbox home; an absolute `rel` is returned unchanged.
std::string homePath(const std::string& rel);

// Removes the home (if present) and recreates it and its out/, both mode
// 0777 so that a daemon running as an unprivileged user can work there.
void resetHome();
// Removes the home altogether (the next resetHome() brings it back).
void removeHome();

// Writes `bytes` to `path` (relative to the home unless absolute), replacing
// the file, and sets `mode` exactly (umask does not apply).
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
void appendFile(const std::string& path, const std::string& bytes);
// The whole file, or std::nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
bool exists(const std::string& path);

// Fixture: every test starts with a fresh, empty sandbox home.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override { resetHome(); }
};

// ---------------------------------------------------------------- queue files

// The fields of one MailQueue record. Text fields are copied byte for byte
// into their width and padded with NUL; a string exactly as long as its width
// has no NUL. A longer string is a bug in the test: layoutRecord throws.
struct QueueRecord {
    std::string filepath;
    std::string subject;
    std::string sender;
    std::string username;
    std::string rcpt;
    std::int32_t mailtime = 0;
    std::int32_t method = 0;
    std::uint32_t niamod = 0;
    // Byte written into the two alignment gaps (offsets 113..115 and 207).
    // A non-NUL value shows a reader that runs past a field's width.
    char gap = 0;
};

// The 216 bytes of the record, little-endian integers, as the BBS writes it.
std::string layoutRecord(const QueueRecord& r);
std::string layoutRecords(const std::vector<QueueRecord>& rs);

// Replace / extend queueIndex() or queueBatch() (or any path) with records.
void writeQueue(const std::string& path, const std::vector<QueueRecord>& rs, mode_t mode = 0644);
void appendQueue(const std::string& path, const QueueRecord& r);
// Appends only the first `n` bytes (n < 216) of the record: a torn record.
void appendTorn(const std::string& path, const QueueRecord& r, std::size_t n);

// Writes the body file named by r.filepath (relative to the home) and appends
// the record to queueIndex(): what the BBS does for one outgoing message.
void queueMessage(const QueueRecord& r, const std::string& body);

// ---------------------------------------------------------------- daemon runner

// How to start the daemon.
struct DaemonOptions {
    // argv as the daemon sees it; argv[0] is the test's choice.
    std::vector<std::string> argv{"larkpost"};
    // The environment; std::nullopt means defaultEnv().
    std::optional<std::vector<std::string>> env;
    // Run unprivileged: as uid/gid 65534 when the tests run as root, else as
    // the tests' own (unprivileged) user.
    bool unprivileged = false;
    // stdout on a raw-mode pseudo-terminal instead of a pipe. The daemon does
    // not flush stdout, so only on a terminal (line-buffered) do its route
    // lines show while it runs.
    bool pty = false;
};

// A small fixed environment.
std::vector<std::string> defaultEnv();

bool runningAsRoot();
// Whether a socket can be bound to ::1 here.
bool haveIpv6Loopback();
// Empty when the daemon can run unprivileged: the tests are not root, or
// uid 65534 can reach the home and execute the daemon; else the reason.
std::string unprivilegedUnavailable();

#define LP_SKIP_UNLESS_UNPRIVILEGED()                                   \
    do {                                                                \
        const std::string lp_reason_ = ::lp::unprivilegedUnavailable(); \
        if (!lp_reason_.empty()) GTEST_SKIP() << lp_reason_;            \
    } while (0)

// A pseudo-terminal in raw mode (no echo, no line editing, bytes as they
// come), both ends close-on-exec; false (errno set) when none can be had.
bool openRawPty(int* master, int* slave);

// Exit of a process as one number: the exit code, 128 + signal when killed,
// -1 while still running / not waited for.
int decodeStatus(int wstatus);

class Daemon {
public:
    explicit Daemon(DaemonOptions opts = {});
    ~Daemon();  // stop()s a daemon still running
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Forks and executes the daemon. Returns false (with a gtest failure
    // added) when that is impossible.
    bool start();
    pid_t pid() const { return pid_; }

    // True while the process has not been reaped.
    bool running();
    // Waits up to `timeout_ms` for the process to end by itself.
    bool waitExit(int timeout_ms);
    // SIGTERM, bounded wait, SIGKILL fallback; joins the output readers.
    // Returns the decoded exit status.
    int stop(int timeout_ms = 3000);
    // Decoded exit status once the process has ended, else -1.
    int exitStatus() const { return exit_status_; }

    void signal(int sig);
    void hup();

    // What the daemon has written so far: every byte it wrote to the stream
    // before the call (read from the pipe or terminal here, not left to the
    // reader thread's timing).
    std::string out() const;
    std::string err() const;

    // /proc/PID/cmdline as raw bytes, and without its trailing NULs.
    std::string cmdlineRaw() const;
    std::string title() const;
    // `ps -o args= -p PID` without its trailing white space.
    std::string psArgs() const;
    bool waitTitle(const std::string& title, int timeout_ms);
    // Between runs: the title is kSleeping and the process is in its sleep
    // (its main thread blocked in sigtimedwait, as /proc shows), so that a
    // SIGHUP now starts the next run at once. Where /proc does not show
    // the call, the title alone.
    bool asleep() const;
    // The main thread is blocked in sigtimedwait, whatever the title (true
    // where /proc does not show the call).
    bool inSleepCall() const;
    bool waitAsleep(int timeout_ms) const;
    // Waits until the daemon is asleep, then sends one SIGHUP; false (the
    // signal not sent) when it did not fall asleep within `timeout_ms`.
    bool wake(int timeout_ms = 15000);
    bool waitOut(const std::string& needle, int timeout_ms);
    bool waitErr(const std::string& needle, int timeout_ms);

private:
    // One output stream of the daemon: the read end, which only its reader
    // thread closes (fd -1 then), and what has come so far.
    struct Capture {
        int fd = -1;
        bool ended = false;
        std::string text;
    };
    void reap(int wstatus);
    void joinReaders();
    void capture(Capture& c);
    // Appends what the stream holds now, without blocking; false once the
    // stream has ended. With mu_ held.
    static bool take(Capture& c);
    std::string snapshot(Capture& c) const;

    DaemonOptions opts_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    mutable std::mutex mu_;
    mutable Capture out_, err_;
    std::thread out_reader_, err_reader_;
};

// Result of a run that is expected to end by itself.
struct RunResult {
    int status = -1;  // decoded as by decodeStatus; -1 when it had to be killed
    bool timed_out = false;
    std::string out, err;
};

RunResult runToExit(const DaemonOptions& opts, int timeout_ms = 5000);
RunResult runToExit(const std::vector<std::string>& argv, int timeout_ms = 5000);

// The title shown between runs.
inline const char* const kSleeping = "larkpost: sleeping";

}  // namespace lp

#endif
