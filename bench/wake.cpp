// larkpost_bench_wake: how soon a message queued with `larkpost-queue -w`
// reaches the relay while the daemon sleeps. A benchmark, not a test: it
// judges nothing but that each message arrived.
//
//   build/bench/larkpost_bench_wake [-n tries]
//
// It starts the benchmark site's daemon (its interval is a day, so nothing
// but the signal starts a run) against a small relay of its own on both
// relay addresses at the site's port, and then, n times (default 20):
// waits until the daemon is in its sleep, runs `larkpost-queue -w` for one
// message to the primary relay, and takes the time from the moment the
// writer has exited (and been reaped here) to the moment the relay writes
// its "250" to the end of the message. It prints each figure, and the
// median, minimum and maximum, in milliseconds; also the writer's own time
// from its start to its exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What the relay saw: when it wrote its last "250" to an end of data, and
// how many connections have ended.
struct Relay {
    std::mutex mu;
    std::condition_variable cv;
    long accepted = 0;
    int ended = 0;
    Clock::time_point lastAccepted{};
    std::vector<int> listeners;
    std::atomic<bool> stopping{false};
};

bool sendAll(int fd, const std::string& s)
{
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// One connection: every command answered at once, data taken to its "."
// line (either framing), then the "250" and its time.
void serve(Relay* relay, int fd)
{
    const std::string eol = STANDARD_SMTP ? "\r\n" : "\n";
    bool inData = false;
    bool open = sendAll(fd, "220 wake bench" + eol);
    std::string buf;
    char chunk[65536];
    while (open) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t at; open && (at = buf.find('\n')) != std::string::npos; buf.erase(0, at + 1)) {
            std::string line = buf.substr(0, at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (inData) {
                if (line != ".") continue;
                inData = false;
                open = sendAll(fd, "250 taken" + eol);
                std::lock_guard<std::mutex> lock(relay->mu);
                relay->lastAccepted = Clock::now();
                relay->accepted++;
                relay->cv.notify_all();
            } else if (line.rfind("data", 0) == 0) {
                inData = true;
                open = sendAll(fd, "354 go ahead" + eol);
            } else {
                const bool quit = line.rfind("quit", 0) == 0;
                open = sendAll(fd, (quit ? "221 bye" : "250 ok") + eol) && !quit;
            }
        }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(relay->mu);
    relay->ended++;
    relay->cv.notify_all();
}

int listenOn(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "wake bench: %s:%d: %s\n", address, port, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void acceptLoop(Relay* relay, int listener)
{
    while (!relay->stopping) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(serve, relay, fd).detach();
    }
}

pid_t spawnQuiet(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The daemon in its sleep between runs: the title says so and its thread
// waits in the sleep call, sigtimedwait, where a wake cuts it short.
bool asleep(pid_t pid)
{
    std::ifstream title("/proc/" + std::to_string(pid) + "/cmdline");
    std::string t;
    std::getline(title, t, '\0');
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    call >> first;
    return t == "larkpost: sleeping" && first == std::to_string(SYS_rt_sigtimedwait);
}

bool waitAsleep(pid_t pid)
{
    for (int i = 0; i < 2000; i++) {
        if (asleep(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void summary(const char* what, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("%s: median %.2f ms (min %.2f, max %.2f) over %zu tries\n", what, median, v.front(), v.back(),
                v.size());
}

// One try: the writer with -w, then the relay's "250". False when the
// message did not come within ten seconds.
bool oneTry(Relay* relay, pid_t daemon, double* latency, double* writer)
{
    if (!waitAsleep(daemon)) return false;
    long before;
    int endedBefore;
    {
        std::lock_guard<std::mutex> lock(relay->mu);
        before = relay->accepted;
        endedBefore = relay->ended;
    }
    const Clock::time_point start = Clock::now();
    const pid_t q = spawnQuiet({LARKPOST_BENCH_QUEUE_TOOL, "-w", "-H", HOME_DIR, "-s", "wake", "bob@" MAIL_DOMAIN});
    int st = 0;
    if (q < 0 || ::waitpid(q, &st, 0) != q || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
    const Clock::time_point returned = Clock::now();
    std::unique_lock<std::mutex> lock(relay->mu);
    // A run opens both relays and closes both: wait for the two ends too.
    if (!relay->cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return relay->accepted > before && relay->ended >= endedBefore + 2; }))
        return false;
    *latency = ms(relay->lastAccepted - returned);
    *writer = ms(returned - start);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int tries = 20;
    if (argc == 3 && std::strcmp(argv[1], "-n") == 0) tries = std::atoi(argv[2]);
    if (tries < 1 || (argc != 1 && argc != 3)) {
        std::fprintf(stderr, "usage: larkpost_bench_wake [-n tries]\n");
        return 2;
    }
    std::filesystem::remove_all(HOME_DIR);
    std::filesystem::create_directories(QUEUE_DIR);
    Relay relay;
    for (const char* a : {PRIMARY_RELAY, SECONDARY_RELAY}) {
        const int fd = listenOn(a, SMTP_PORT);
        if (fd < 0) return 1;
        relay.listeners.push_back(fd);
    }
    std::vector<std::thread> acceptors;
    for (int fd : relay.listeners) acceptors.emplace_back(acceptLoop, &relay, fd);

    const pid_t daemon = spawnQuiet({LARKPOST_BENCH_DAEMON});
    std::vector<double> latencies, writers;
    int failed = 0;
    for (int i = 0; daemon > 0 && i < tries; i++) {
        double latency = 0, writer = 0;
        if (!oneTry(&relay, daemon, &latency, &writer)) {
            failed++;
            break;
        }
        latencies.push_back(latency);
        writers.push_back(writer);
        std::printf("try %d: %.2f ms from the writer's exit to the relay's 250 (writer %.2f ms)\n", i + 1, latency,
                    writer);
    }
    if (daemon > 0) {
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
    }
    relay.stopping = true;
    for (int fd : relay.listeners) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : acceptors) t.join();
    for (int fd : relay.listeners) ::close(fd);
    if (daemon <= 0 || failed > 0 || latencies.empty()) {
        std::fprintf(stderr, "wake bench: %s\n", daemon <= 0 ? "the daemon did not start" : "a message did not come");
        return 1;
    }
    summary("larkpost-queue -w returned -> relay's 250", latencies);
    summary("larkpost-queue -w, start to exit", writers);
    return 0;
}
