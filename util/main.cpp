// larkpost: delivers the BBS's queued Internet mail to two SMTP relays.
//
// The process frame: the options (-q lists the queue), one daemon per home
// (a flock on the home directory) and never a root one over the BBS's
// queue, and the loop, which runs, shows its state in the process title, and
// sleeps until the interval ends or SIGHUP or SIGUSR1 cuts it short. The
// loop owns what TLS keeps from one run to the next (tls.h's TlsKept, in
// memory only) and lends it to each run.
//
// The signals: SIGHUP and SIGUSR1 only cut the sleep between runs short; the
// sleep waits for them in sigtimedwait, so no flag is shared with a handler
// and none lands between a check and the wait. During a run SIGHUP reaches
// an empty handler: every wait there (connect, poll, write, flock) resumes
// with the time it has left, so it changes nothing and is not remembered.
// SIGUSR1, the queue writer's wake, stays blocked, so the kernel keeps one
// that comes during a run pending and the sleep after that run ends at
// once; a burst of them is pending once, and gives one run. A write to a
// relay that went away fails instead of raising SIGPIPE. SIGTERM and SIGINT
// keep their default action and end the daemon at once, in a run too: a body
// goes only after its verdict, and its deletion starts as soon as it is
// handed over (deleter.h), so a stop while the run waits on a relay sends
// again only the message whose verdict had not come. Where the relay offers
// PIPELINING, a verdict counts only once the next envelope's replies,
// written behind its mark, have come too: a stop while the relay answers
// them sends that message again as well.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common.h"
#include "config.h"
#include "listing.h"
#include "lock_holder.h"
#include "proctitle.h"
#include "run.h"
#include "say.h"

namespace {

void wakeup(int s)
{
    (void)s;
}

void usage()
{
    say(SAY_USAGE, "usage: larkpost [-qh]");
}

// A descriptor 0, 1 or 2 left closed by whoever started us would be handed
// to a relay socket, and printf would then write into the SMTP dialogue.
void holdStandardDescriptors()
{
    struct stat st;
    for (int fd = 0; fd <= 2; fd++) {
        if (fstat(fd, &st) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);  // takes the lowest free slot: fd
    }
}

const int HOME_HELD = -1;       // another daemon holds the home
const int HOME_UNGUARDED = -2;  // the home could not be opened or locked

// One daemon per queue: a second one would send the same batches. The lock
// is on the home directory and lasts as long as its descriptor; the kernel
// drops it when the holder dies, so nothing can go stale. Returns the
// descriptor, HOME_UNGUARDED, or HOME_HELD after saying who holds it.
int holdHome()
{
    int fd = open(HOME_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return HOME_UNGUARDED;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    if (errno != EWOULDBLOCK) {
        close(fd);
        return HOME_UNGUARDED;
    }
    struct stat st;
    long pid = fstat(fd, &st) == 0 ? lockHolder(&st) : 0;
    close(fd);
    if (pid > 0)
        say(SAY_DIAGNOSTIC, "larkpost: already running as pid %ld", pid);
    else
        say(SAY_DIAGNOSTIC, "larkpost: already running");
    return HOME_HELD;
}

// The lock stays on the directory it was taken on: a home renamed away and
// made anew is another directory, where a second daemon could start. So a
// run that finds another directory at the home takes its lock, and lets go
// of the old one, before it touches the queue. Returns -1 when another
// daemon holds the new home.
int keepHome(int* home)
{
    struct stat now;
    struct stat held;
    if (stat(HOME_DIR, &now) < 0)
        return 0;  // the run says why it cannot enter it
    if (*home >= 0 && fstat(*home, &held) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
        return 0;
    int fd = holdHome();
    if (fd == HOME_HELD)
        return -1;
    if (*home >= 0)
        close(*home);
    *home = fd;
    return 0;
}

// The name of user `uid`, or its number when it has none.
void userName(uid_t uid, char* name, size_t size)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char entry[4096];
    if (getpwuid_r(uid, &pw, entry, sizeof entry, &found) == 0 && found != nullptr)
        snprintf(name, size, "%s", pw.pw_name);
    else
        snprintf(name, size, "%lu", static_cast<unsigned long>(uid));
}

// A daemon run as root leaves what it creates in out/ to root: the index it
// makes anew for a record queued again, which the BBS can then no longer
// append to. So a root daemon refuses a queue that belongs to another user,
// before it touches it. Returns -1 after saying so.
int refuseRootOverBbs()
{
    struct stat st;
    if (geteuid() != 0 || stat(QUEUE_DIR, &st) < 0 || st.st_uid == 0)
        return 0;
    char owner[64];
    userName(st.st_uid, owner, sizeof owner);
    say(SAY_DIAGNOSTIC, "larkpost: %s belongs to %s; run as %s, not root", QUEUE_DIR, owner, owner);
    return -1;
}

const size_t LIST_BUFFER = 65536;  // the listing's output buffer

// A larger output buffer for the listing, set before its first line; a
// terminal stays line by line.
void bufferListing()
{
    if (!isatty(STDOUT_FILENO)) {
        static char buffer[LIST_BUFFER];
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
}

void installSignal(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;  // the handler stays; interrupted reads resume
    sigaction(sig, &sa, nullptr);
}

// SIGUSR1 stays blocked from the start: one sent before the first sleep
// waits for it instead of ending the process. Its handler only keeps it
// from being ignored (a disposition inherited from whoever started us).
void holdWakes()
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    installSignal(SIGUSR1, wakeup);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
}

// Sets `left` to the time from now until `end`; 0 once it has passed.
int timeLeft(const struct timespec* end, struct timespec* left)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (end->tv_sec - now.tv_sec) * 1000000000LL + (end->tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    left->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    left->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 1;
}

// The sleep between runs: SEND_INTERVAL seconds, or until SIGHUP or SIGUSR1.
// SIGHUP is blocked only while it lasts, so one during a run reaches its
// empty handler and is not remembered. A stop or a tracer interrupts the
// wait without a wake; it goes on with the time left, as sleep() did.
void sleepUntilWoken()
{
    sigset_t wakes;
    sigemptyset(&wakes);
    sigaddset(&wakes, SIGHUP);
    sigaddset(&wakes, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &wakes, nullptr);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += SEND_INTERVAL;
    struct timespec left = {SEND_INTERVAL, 0};
    while (sigtimedwait(&wakes, nullptr, &left) < 0 && errno == EINTR && timeLeft(&end, &left)) {
    }
    // The run about to start answers every wake sent so far.
    struct timespec none = {0, 0};
    while (sigtimedwait(&wakes, nullptr, &none) > 0) {
    }
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    installSignal(SIGHUP, wakeup);
    holdWakes();
    holdStandardDescriptors();
    initsetproctitle(argc, argv, envp);
    if (chdir(HOME_DIR) < 0) {
        diagnoseError(HOME_DIR, errno);
        return 1;
    }

    // A leading '+' keeps glibc's getopt from reordering the arguments.
    switch (getopt(argc, argv, "+qh")) {
    case -1:
        break;
    case 'q':
        bufferListing();
        listQueue();
        return 0;
    default:
        usage();
        return 0;
    }
    // Clear-text relay writes never raise SIGPIPE (MSG_NOSIGNAL), but the TLS
    // session's go through OpenSSL's own write; as a daemon, a reader of
    // standard output that goes away must not end us either. The listing
    // keeps the default, like any filter.
    installSignal(SIGPIPE, SIG_IGN);
    if (refuseRootOverBbs() < 0)
        return 1;
    int home = holdHome();
    TlsKept kept = {};  // what TLS keeps from one run to the next, in memory only
    for (;;) {
        if (home == HOME_HELD || keepHome(&home) < 0)
            return 1;
        sendMail(&kept);
        setproctitle("larkpost: sleeping");
        sleepUntilWoken();
    }
}
