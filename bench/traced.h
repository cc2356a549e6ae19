// A contender as a traced child. spawn() starts it under ptrace, stopped only
// at its exec and at its exit: its wall time starts as it leaves the exec
// stop (loaded, not yet running), its peak RSS is VmHWM of its own address
// space read at the exit stop (wait4's ru_maxrss would carry the driver's
// own size over the fork), and its CPU is user+system from wait4. Under a
// wrapper such as strace (untraced) the figures are the wrapper's.
#ifndef LARKPOST_BENCH_TRACED_H
#define LARKPOST_BENCH_TRACED_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "driver.h"

struct Proc {
    pid_t pid = -1;
    Clock::time_point start{}, exitEvent{};
    bool done = false;
    int status = 0;
    long hwmKiB = -1;
    struct rusage ru {};
};

// Starts args[0] with standard input from /dev/null, standard output to out
// and standard error to err; traced unless a wrapper traces on its own.
void spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err, bool traced,
           Proc& p);
// One look at the child: passes on its signals, takes its VmHWM at the exit
// stop. Returns true once it has ended.
bool reap(Proc& p, bool block);
// Waits for the child to end, at most `limit`; then kills it.
void finish(Proc& p, std::chrono::milliseconds limit);

double cpuSeconds(const struct rusage& ru);
// A process's first argument, up to its NUL: the daemon's title.
std::string readCmdline(pid_t pid);
// A log file's text, cut after `most` bytes.
std::string fileText(const std::string& path, std::size_t most = 400);

#endif
