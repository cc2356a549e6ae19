/*
 * Claims a sandbox directory for the test process, lays mail queue files out in it byte by byte,
 * and runs the daemon against it as a child process whose output is captured. Paths come from one
 * lazily built site object, so the first use of a path settles which sandbox the process has. A
 * test normally resets the home, queues messages, starts the daemon and then polls its output, its
 * title or its exit through one bounded wait loop. Two reader threads share the captured text with
 * the test thread under a mutex, and stopping the daemon reaps the process before joining them.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "records.h"

#ifndef LARKPOST_TEST_SOURCE_DIR
// Used only for the path of the valgrind suppressions file; this fallback is relative, so it
// resolves against the daemon's working directory.
#define LARKPOST_TEST_SOURCE_DIR "tests"
#endif
#ifdef LARKPOST_TEST_SLOTTED
#include "sandbox_slots.h"
#elif !defined(LARKPOST_TEST_DAEMON)
#error "LARKPOST_TEST_DAEMON must name the daemon binary under test"
#endif

namespace lp {

namespace {

// The test process never dies of a write to a closed socket or pipe. The
// daemon gets SIGPIPE back to its default before exec (see spawn), so a
// daemon that does not guard its own writes is still caught.
const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Serves as both uid and gid wherever privileges are dropped.
constexpr uid_t kNobody = 65534;

}  // namespace

// ---------------------------------------------------------------- timing

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The steady clock keeps a change of the wall clock from stretching or cutting the wait. With 100
// ms and a step of 15, an instant predicate is tried at about 0, 15, ... 90; the last sleep ends
// near 105, so a wait can overrun by one step plus the predicate's own time.
bool waitFor(const std::function<bool()>& pred, int timeout_ms, int step_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        sleepMs(step_ms);
    }
    // Catches a condition that came true during the last sleep, and gives a timeout of 0 its one
    // check.
    return pred();
}

// ---------------------------------------------------------------- sandbox site

namespace {

// The members' order matters: initializers run in declaration order, and each queue path is built
// from a member before it. A home of "/h" gives "/h/out", "/h/out/.DIR" and "/h/out/.DIR.sending".
struct Site {
    std::string home, queueDir, queueIndex, queueBatch;
    int port = 0;
    std::string daemon;

    // The later initializers read the member home, not home_, which has been moved from by then.
    Site(std::string home_, int port_, std::string daemon_)
        : home(std::move(home_)),
          queueDir(home + "/out"),
          queueIndex(queueDir + "/.DIR"),
          queueBatch(queueDir + "/.DIR.sending"),
          port(port_),
          daemon(std::move(daemon_)) {}
};

#ifdef LARKPOST_TEST_SLOTTED

// How long a process waits for a slot while others hold every one.
constexpr int kSlotWaitSeconds = 600;

// Takes the first slot whose lock file nobody holds. The descriptor stays
// open (and out of every child, by O_CLOEXEC) for the rest of the process:
// the kernel drops the lock when the process ends, however it ends.
Site claimSlot() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(slots::kLockDir, ec);
    // An existing directory is no error, so the error code is tested and not the return value,
    // which is false in that case.
    if (ec) throw std::runtime_error(std::string("cannot create ") + slots::kLockDir + ": " + ec.message());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSlotWaitSeconds);
    // The loop tests its deadline at the end, so at least one full pass over the slots is made.
    do {
        for (std::size_t k = 0; k < std::size(slots::kSlots); k++) {
            const slots::Slot& s = slots::kSlots[k];
            const std::string lock = std::string(slots::kLockDir) + "/" + std::to_string(k) + ".lock";
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) throw std::runtime_error("open " + lock + ": " + std::strerror(errno));
            // Non-blocking, so that a held slot sends the search on to the next one instead of
            // waiting here while another is free.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // The homes' directory, for resetHome() to make the home in.
                fs::create_directories(fs::path(s.home).parent_path(), ec);
                return Site(s.home, s.port, s.daemon);
            }
            // Saved first, because close() may overwrite errno.
            const int e = errno;
            ::close(fd);
            // A held lock or an interrupted call just means trying again on a later pass; other
            // errors would not pass with waiting, so they end the search.
            if (e != EWOULDBLOCK && e != EINTR) throw std::runtime_error("flock " + lock + ": " + std::strerror(e));
        }
        sleepMs(25);
    } while (std::chrono::steady_clock::now() < deadline);
    throw std::runtime_error("every sandbox slot in " + std::string(slots::kLockDir) + " stayed taken for " +
                             std::to_string(kSlotWaitSeconds) + " s");
}

#endif

// The local static is built once, on first use, even with several threads calling. If claiming a
// slot throws, nothing is stored and the next call tries again.
const Site& site() {
#ifdef LARKPOST_TEST_SLOTTED
    static const Site s = claimSlot();
#else
    static const Site s(HOME_DIR, SMTP_PORT, LARKPOST_TEST_DAEMON);
#endif
    return s;
}

}  // namespace

const std::string& homeDir() { return site().home; }
const std::string& queueDir() { return site().queueDir; }
const std::string& queueIndex() { return site().queueIndex; }
const std::string& queueBatch() { return site().queueBatch; }
int smtpPort() { return site().port; }
const std::string& daemonPath() { return site().daemon; }

// ---------------------------------------------------------------- sandbox

std::string homePath(const std::string& rel) {
    if (!rel.empty() && rel[0] == '/') return rel;
    return homeDir() + "/" + rel;
}

void removeHome() {
    std::error_code ec;
    // A home that does not exist is not an error here, so this also works before the first reset.
    std::filesystem::remove_all(homeDir(), ec);
    if (ec) throw std::runtime_error("cannot remove " + homeDir() + ": " + ec.message());
}

void resetHome() {
    removeHome();
    // The home comes before its out directory because mkdir() makes one level only; the home's own
    // parent must already exist.
    for (const std::string& dir : {homeDir(), queueDir()}) {
        // The mode given to mkdir() is cut by the umask (0777 under 022 becomes 0755), hence the
        // chmod that follows.
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
        ::chmod(dir.c_str(), 0777);
    }
}

namespace {

// Goes on after short writes and interrupted calls until all bytes are out. The descriptor stays
// the caller's to close.
void writeAll(int fd, const std::string& bytes, const std::string& path) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write " + path + ": " + std::strerror(errno));
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string p = homePath(path);
    // A new file starts private and gets its real mode after the content is written. Even a
    // read-only mode works, since the descriptor is already open for writing.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + p + ": " + std::strerror(errno));
    writeAll(fd, bytes, p);
    ::fchmod(fd, mode);
    ::close(fd);
}

void appendFile(const std::string& path, const std::string& bytes) {
    const std::string p = homePath(path);
    // An existing file keeps its mode; a new one gets 0644 less the umask.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + p + ": " + std::strerror(errno));
    writeAll(fd, bytes, p);
    ::close(fd);
}

// An empty file gives an empty string, not nullopt. A directory can be opened but not read, so it
// gives nullopt.
std::optional<std::string> readFile(const std::string& path) {
    const std::string p = homePath(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat() does not follow links, so a dangling symbolic link counts as existing. A path that
    // cannot be examined counts as absent.
    return ::lstat(homePath(path).c_str(), &st) == 0;
}

// ---------------------------------------------------------------- queue files

namespace {

// The caller guarantees that off + width lies within b. A text of exactly width bytes is accepted
// and leaves no room for a NUL.
void putText(std::string& b, std::size_t off, std::size_t width, const std::string& s, const char* name) {
    if (s.size() > width)
        throw std::length_error(std::string("QueueRecord.") + name + " holds " + std::to_string(s.size()) +
                                " bytes, its field only " + std::to_string(width));
    // Clears the whole field first, since the buffer arrives filled with the gap byte, which must
    // not show up as the field's padding.
    std::memset(&b[off], 0, width);
    std::memcpy(&b[off], s.data(), s.size());
}

void putLe32(std::string& b, std::size_t off, std::uint32_t v) {
    // Shifting makes the result independent of the host's byte order: 0x01020304 is stored as 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string layoutRecord(const QueueRecord& r) {
    // Every byte starts as the gap byte; the writes below cover all the fields, so it survives
    // only in the padding between them.
    std::string b(sizeof(MailQueue), r.gap);
// Offset and width come from MailQueue and the text from the QueueRecord member of the same name,
// so both structs must spell a field alike.
#define LP_PUT(field) putText(b, offsetof(MailQueue, field), sizeof(MailQueue::field), r.field, #field)
    LP_PUT(filepath);
    LP_PUT(subject);
    LP_PUT(sender);
    LP_PUT(username);
    LP_PUT(rcpt);
#undef LP_PUT
    // The cast keeps the bit pattern of a negative value: -1 becomes four 0xff bytes.
    putLe32(b, offsetof(MailQueue, mailtime), static_cast<std::uint32_t>(r.mailtime));
    putLe32(b, offsetof(MailQueue, method), static_cast<std::uint32_t>(r.method));
    putLe32(b, offsetof(MailQueue, niamod), r.niamod);
    return b;
}

// No records give an empty string, so writeQueue() with an empty list leaves an empty file.
std::string layoutRecords(const std::vector<QueueRecord>& rs) {
    std::string all;
    for (const auto& r : rs) all += layoutRecord(r);
    return all;
}

void writeQueue(const std::string& path, const std::vector<QueueRecord>& rs, mode_t mode) {
    writeFile(path, layoutRecords(rs), mode);
}

void appendQueue(const std::string& path, const QueueRecord& r) {
    appendFile(path, layoutRecord(r));
}

void appendTorn(const std::string& path, const QueueRecord& r, std::size_t n) {
    // A length of 0 passes and appends nothing, though the file is created if it was missing.
    if (n >= sizeof(MailQueue)) throw std::length_error("a torn record has fewer than 216 bytes");
    appendFile(path, layoutRecord(r).substr(0, n));
}

void queueMessage(const QueueRecord& r, const std::string& body) {
    // The body goes first, so that a daemon already running never finds a record whose body is not
    // there yet. Mode 0666 lets a daemon under another uid open it.
    writeFile(r.filepath, body, 0666);
    appendQueue(queueIndex(), r);
}

// ---------------------------------------------------------------- daemon runner

std::vector<std::string> defaultEnv() {
    // The daemon inherits nothing from the test's own environment, so the locale and time zone are
    // the same on each machine.
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/", "LANG=C", "TZ=UTC", "LARKPOST_TEST=1"};
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

bool haveIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    // The port stays 0, so the kernel picks a free one and a busy port cannot make the answer
    // false.
    sa.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

std::string unprivilegedUnavailable() {
    if (!runningAsRoot()) return "";  // the daemon runs as this unprivileged user already
    // Both paths are fetched before the fork, so that the child neither claims a slot nor
    // allocates. The queue directory must exist by now, or the probe reports it as unreachable.
    const std::string& out = queueDir();
    const std::string& daemon = daemonPath();
    // The probe needs a process of its own, because root cannot be regained after setuid(). The
    // child reports through its exit code, which the switch below turns into a reason.
    pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        // Groups and gid go before the uid: once that has changed, the process may no longer
        // change the others.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
        if (::access(out.c_str(), R_OK | W_OK | X_OK) != 0) ::_exit(11);
        if (::access(daemon.c_str(), X_OK) != 0) ::_exit(12);
        ::_exit(0);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st)) return "probe for uid 65534 died";
    switch (WEXITSTATUS(st)) {
    case 0: return "";
    case 10: return "cannot switch to uid/gid 65534";
    case 11: return "uid 65534 cannot reach " + out + " (a parent directory lacks search permission?)";
    case 12: return "uid 65534 cannot execute " + daemon;
    default: return "probe for uid 65534 failed";
    }
}

// Raw mode turns output processing off; otherwise the terminal would turn each "\n" the daemon
// writes into "\r\n" in the captured text.
bool openRawPty(int* master, int* slave) {
    if (::openpty(master, slave, nullptr, nullptr, nullptr) != 0) return false;
    struct termios tio;
    ::tcgetattr(*slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(*slave, TCSANOW, &tio);
    ::fcntl(*master, F_SETFD, FD_CLOEXEC);
    ::fcntl(*slave, F_SETFD, FD_CLOEXEC);
    return true;
}

// A process killed by SIGKILL (9) gives 137 and one ended by SIGTERM (15) gives 143, the same
// numbers a shell reports.
int decodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

Daemon::Daemon(DaemonOptions opts) : opts_(std::move(opts)) {}

// The readers are joined even if the process was reaped earlier, since destroying a joinable
// std::thread terminates the program.
Daemon::~Daemon() {
    if (pid_ > 0) stop();
    joinReaders();
}

namespace {

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is the end mark execve() needs.
std::vector<char*> cVector(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Reads until the stream is empty for now (true) or at its end (false). The descriptor must be
// non-blocking: a read that waited here would hold mu_ and stall both the reader and the test
// thread.
bool Daemon::take(Capture& c) {
    if (c.ended || c.fd < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
            c.text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        c.ended = true;  // EOF, or EIO on a pty master once the slave is gone
        return false;
    }
}

// The reader thread: takes what comes as it comes, so that the daemon never
// blocks on a full pipe, and closes the stream at its end.
void Daemon::capture(Capture& c) {
    const int fd = c.fd;  // set before the thread starts; only this thread changes it
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The wait is made without the lock, so snapshot() can read in the meantime. If it took
        // the data first, take() finds nothing, returns true and the loop waits again.
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(mu_);
        // If snapshot() met the end of the stream, ended is set and take() returns false here, so
        // closing is still left to this thread. The descriptor is closed and set to -1 under the
        // lock, so snapshot() cannot read from a number reused for another file.
        if (r < 0 || !take(c)) {
            ::close(fd);
            c.fd = -1;
            c.ended = true;
            return;
        }
    }
}

// A read of a pipe returns what was written before it; so does one of a
// pty master, which first pushes what the slave side wrote. So the text
// holds every byte the daemon wrote before this call.
std::string Daemon::snapshot(Capture& c) const {
    std::lock_guard<std::mutex> lock(mu_);
    take(c);
    return c.text;
}

// Returns true once the child is forked. A failure in the child before or at exec shows up later
// as its exit status, 124 to 127.
bool Daemon::start() {
    if (pid_ > 0) {
        ADD_FAILURE() << "daemon already started";
        return false;
    }
    std::vector<std::string> argv = opts_.argv;
    std::vector<std::string> env = opts_.env ? *opts_.env : defaultEnv();
    // LARKPOST_TEST_VALGRIND=<dir>: the daemon runs under valgrind memcheck,
    // one log per process in <dir> (tests/valgrind.sh reads them).
    const char* vgdir = std::getenv("LARKPOST_TEST_VALGRIND");
    std::string program = daemonPath();
    if (vgdir != nullptr && *vgdir != '\0') {
        program = "/usr/bin/valgrind";
        // valgrind cannot give the daemon an argv[0] of its own: the daemon's
        // path stands in its place, so the arguments stay where they were.
        if (!argv.empty()) argv.erase(argv.begin());
        // With argv {"larkpost", "-x"} the command becomes valgrind, its options, the daemon's
        // path, "-x". Errors that memcheck finds turn the exit status into 99.
        argv.insert(argv.begin(), {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                                   "--suppressions=" LARKPOST_TEST_SOURCE_DIR "/valgrind.supp",
                                   std::string("--log-file=") + vgdir + "/vg.%p.log", daemonPath()});
    }
    // Built after the last change to argv, which could move the strings, and before the fork,
    // since the child must not allocate.
    std::vector<char*> cargv = cVector(argv);
    std::vector<char*> cenv = cVector(env);

    int outp[2] = {-1, -1};  // [0] read end in the test, [1] the daemon's stdout
    int errp[2] = {-1, -1};
    if (opts_.pty) {
        int master = -1, slave = -1;
        if (!openRawPty(&master, &slave)) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return false;
        }
        // The master takes the place of the pipe's read end and the slave that of its write end,
        // so the code below treats both kinds alike. Standard error is a pipe in either case.
        outp[0] = master;
        outp[1] = slave;
    } else if (::pipe2(outp, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    if (::pipe2(errp, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        ::close(outp[0]);
        ::close(outp[1]);
        return false;
    }
    const bool drop = opts_.unprivileged && runningAsRoot();
    // Taken before the fork, for the child to compare with its parent later.
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        for (int fd : {outp[0], outp[1], errp[0], errp[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        int devnull = ::open("/dev/null", O_RDONLY);
        // The copies made by dup2() are not close-on-exec, so the daemon keeps 0, 1 and 2 while
        // the original descriptors vanish at exec.
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(outp[1], 1) < 0 || ::dup2(errp[1], 2) < 0) ::_exit(126);
        // Restore what the test process changed: the daemon must meet
        // SIGPIPE (and the rest) with their default actions, nothing blocked.
        for (int sig : {SIGPIPE, SIGHUP, SIGTERM, SIGINT, SIGCHLD}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (drop) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
        }
        // A daemon outlives nothing: if the test process dies, so does it
        // (set after the uid change, which would clear it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the prctl() took effect, and then no death signal would
        // come; a changed parent pid reveals that.
        if (::getppid() != parent) ::_exit(124);
        ::execve(program.c_str(), cargv.data(), cenv.data());
        ::_exit(127);
    }
    // The parent's copies of the write ends must be closed below, or the readers would never see
    // an end of stream and joining them would hang.
    pid_ = pid;
    exit_status_ = -1;
    ::close(outp[1]);
    ::close(errp[1]);
    // take() depends on this. The flag belongs to the read ends alone, so the daemon's own writes
    // still block as usual.
    for (const int fd : {outp[0], errp[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mu_);
        out_.fd = outp[0];
        out_.ended = false;
        err_.fd = errp[0];
        err_.ended = false;
    }
    // A second start() needs stop() or a successful waitExit() before it, because assigning to a
    // thread that is still joinable terminates the program. The text is not cleared, so new output
    // follows the old.
    out_reader_ = std::thread([this] { capture(out_); });
    err_reader_ = std::thread([this] { capture(err_); });
    return true;
}

// Forgetting the pid keeps later signals from reaching an unrelated process that was given the
// same number.
void Daemon::reap(int wstatus) {
    exit_status_ = decodeStatus(wstatus);
    pid_ = -1;
}

// Also reaps: the call that finds the process ended stores its status and clears pid_. The waits
// in waitExit() and stop() rely on this.
bool Daemon::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reap(st);
        return false;
    }
    return r == 0;
}

bool Daemon::waitExit(int timeout_ms) {
    if (pid_ <= 0) return true;
    const bool ended = waitFor([this] { return !running(); }, timeout_ms, 10);
    // Once joined, the captured output is complete. The join lasts until all holders of the write
    // ends have closed them, including any children the daemon left behind.
    if (ended) joinReaders();
    return ended;
}

// For a process that has already ended it returns the stored status, and -1 if none was ever
// started.
int Daemon::stop(int timeout_ms) {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // After SIGKILL the wait has no limit, since that signal cannot be caught or ignored.
        if (!waitFor([this] { return !running(); }, timeout_ms, 10) && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            reap(st);
        }
    }
    joinReaders();
    return exit_status_;
}

void Daemon::joinReaders() {
    // The joinable() test lets waitExit(), stop() and the destructor each call this in turn.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void Daemon::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void Daemon::hup() {
    signal(SIGHUP);
}

std::string Daemon::out() const {
    return snapshot(out_);
}

std::string Daemon::err() const {
    return snapshot(err_);
}

std::string Daemon::cmdlineRaw() const {
    if (pid_ <= 0) return "";
    std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Daemon::title() const {
    // NULs between arguments stay in the result, so a command line of several arguments does not
    // compare equal to the same text with blanks.
    std::string raw = cmdlineRaw();
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    const char* vg = std::getenv("LARKPOST_TEST_VALGRIND");
    if (vg != nullptr && *vg != '\0' && pid_ > 0) {
        // Under valgrind the title lives in the client's copy of argv, which
        // /proc does not show: a daemon asleep in its sigtimedwait is "sleeping".
        std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
        // A process on the CPU shows the word "running" instead of a number, so nothing is
        // extracted and the comparison below fails.
        long nr = -1;
        in >> nr;
        if (nr == SYS_rt_sigtimedwait) return kSleeping;
    }
    return raw;
}

std::string Daemon::psArgs() const {
    if (pid_ <= 0) return "";
    const std::string cmd = "ps -o args= -p " + std::to_string(pid_) + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string text;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool Daemon::waitTitle(const std::string& t, int timeout_ms) {
    return waitFor([&] { return title() == t; }, timeout_ms);
}

bool Daemon::asleep() const {
    // Both tests are needed, since the title may be set before the process has blocked in the
    // call.
    return title() == kSleeping && inSleepCall();
}

bool Daemon::inSleepCall() const {
    if (pid_ <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
    std::string first;
    if (!(in >> first)) return true;  // not shown here: the title must do
    return first == std::to_string(SYS_rt_sigtimedwait);
}

bool Daemon::waitAsleep(int timeout_ms) const {
    return waitFor([&] { return asleep(); }, timeout_ms, 5);
}

bool Daemon::wake(int timeout_ms) {
    if (!waitAsleep(timeout_ms)) return false;
    hup();
    return true;
}

// Searches everything captured so far, so text from an earlier run of the same daemon satisfies it
// at once.
bool Daemon::waitOut(const std::string& needle, int timeout_ms) {
    return waitFor([&] { return out().find(needle) != std::string::npos; }, timeout_ms);
}

bool Daemon::waitErr(const std::string& needle, int timeout_ms) {
    return waitFor([&] { return err().find(needle) != std::string::npos; }, timeout_ms);
}

RunResult runToExit(const DaemonOptions& opts, int timeout_ms) {
    RunResult r;
    Daemon d(opts);
    // A failed start gives status -1 with timed_out false, which tells it apart from a run that
    // had to be stopped.
    if (!d.start()) return r;
    const char* vg = std::getenv("LARKPOST_TEST_VALGRIND");
    if (vg != nullptr && *vg != '\0') timeout_ms *= 10;  // valgrind starts slowly
    if (d.waitExit(timeout_ms)) {
        r.status = d.exitStatus();
    } else {
        // The status stays -1 here; what stop() returns is dropped. The daemon gets 500 ms to
        // react to SIGTERM before SIGKILL.
        r.timed_out = true;
        d.stop(500);
    }
    // Both branches have joined the readers by now, so these texts are final.
    r.out = d.out();
    r.err = d.err();
    return r;
}

RunResult runToExit(const std::vector<std::string>& argv, int timeout_ms) {
    DaemonOptions o;
    o.argv = argv;
    return runToExit(o, timeout_ms);
}

}  // namespace lp
