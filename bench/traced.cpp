// Contenders as traced children (see traced.h).
#include "traced.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Scans the status file for its "VmHWM:" line; strtol skips the blanks and stops at the unit, so
// "VmHWM:   5120 kB" gives 5120. Returns -1 when the file or the line is not there.
long readHwm(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// In the child: its descriptors, then the exec; never returns.
[[noreturn]] void execChild(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                            bool traced)
{
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int i = open("/dev/null", O_RDONLY);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Makes the exec below stop this child with SIGTRAP, the stop spawn() waits for before it
    // starts the clock.
    if (traced)
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[0], argv.data());
    // Reached only when the exec failed. _exit leaves the stdio buffers copied by the fork
    // unflushed; a traced child then exits instead of stopping, which spawn() takes as a failed
    // start.
    _exit(127);
}

}  // namespace

void spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err, bool traced,
           Proc& p)
{
    p = Proc();
    pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + strerror(errno));
    if (pid == 0)
        execChild(args, out, err, traced);
    p.pid = pid;
    // With no exec stop to wait for, the time runs from the fork and includes the exec.
    if (!traced) {
        p.start = Clock::now();
        return;
    }
    int st;
    if (waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st))
        die("could not start " + args[0]);
    // Set while the child is held at its exec: TRACEEXIT gives the stop reap() reads the peak at,
    // EXITKILL ends the child if the driver dies.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    p.start = Clock::now();
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
}

// Handles at most 64 stops a call, so false can also mean that more are to come. Once done is set
// it returns true without waiting on the pid again.
bool reap(Proc& p, bool block)
{
    for (int step = 0; step < 64 && !p.done; step++) {
        int st;
        pid_t r = wait4(p.pid, &st, __WALL | (block ? 0 : WNOHANG), &p.ru);
        if (r == 0)
            return false;
        if (r < 0)
            die(std::string("wait4: ") + strerror(errno));
        if (WIFSTOPPED(st)) {
            // An event stop carries its number above the signal: SIGTRAP 5 and exit event 6 make 6
            // * 256 + 5 = 1541.
            if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                p.exitEvent = Clock::now();
                // Read before PTRACE_CONT, while the address space still exists.
                p.hwmKiB = readHwm(p.pid);
                ptrace(PTRACE_CONT, p.pid, nullptr, nullptr);
                block = true;
            } else {
                // A plain SIGTRAP is swallowed (0); another signal, such as SIGTERM, is delivered
                // on resuming.
                int sig = WSTOPSIG(st) == SIGTRAP ? 0 : WSTOPSIG(st);
                ptrace(PTRACE_CONT, p.pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
            }
            continue;
        }
        p.done = true;
        p.status = st;
    }
    return p.done;
}

void finish(Proc& p, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!reap(p, false)) {
        if (Clock::now() > deadline) {
            kill(p.pid, SIGKILL);
            reap(p, true);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double cpuSeconds(const struct rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string readCmdline(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.substr(0, s.find('\0'));
}

std::string fileText(const std::string& path, std::size_t most)
{
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Cut text gets "..." after it, so the result can be most + 3 bytes long; an unreadable file
    // gives an empty string.
    return s.size() > most ? s.substr(0, most) + "..." : s;
}
