// Relays given by host name: looked up at each connection, tried at each
// address the name has, a line for each address that fails
// ("name[address]: why") and one for a name without any; a relay whose
// name does not resolve is one that could not be reached, and a resolver
// that never answers holds a run no longer than the connect limit (as
// root only: the case gives itself a resolver of its own).
//
// Site build: the site whose primary is localhost (the fake relay on
// 127.0.0.1) and whose secondary is nonexistent.invalid, which never
// resolves (larkpost_names_tests; tests/CMakeLists.txt).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

static_assert(std::string_view(PRIMARY_RELAY) == "localhost" &&
                  std::string_view(SECONDARY_RELAY) == "nonexistent.invalid",
              "the site of these cases names its relays");

std::string routeLine(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt + "\n";
}

// Standard error as these cases compare it: without the lines for an ::1
// that localhost may also have here (no relay listens there), and with a
// resolver that does not answer said as one that finds no host. Either is
// a documented line; any other line stays and fails the case.
std::string shown(std::string err) {
    for (const std::string drop : {"localhost[::1]: Connection refused\n"}) {
        for (size_t at; (at = err.find(drop)) != std::string::npos;) err.erase(at, drop.size());
    }
    const std::string noAnswer = "nonexistent.invalid: no answer from the resolver within 2 s\n";
    size_t at = err.find(noAnswer);
    if (at != std::string::npos) err.replace(at, noAnswer.size(), "nonexistent.invalid: host not found\n");
    return err;
}

// The primary is reached by its name; the secondary, whose name has no
// address, is said in one line, and its message falls back to the primary.
TEST_F(SiteTest, ARelayIsReachedByItsNameAndANameWithoutAddressIsSaidOnce) {
    ASSERT_TRUE(primary.start());
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "x\n");
    queueMessage(rec("out/M.2", "carol@mail.example.com"), "y\n");
    firstRun();
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, "bob@bbs.example.org") +
                                 routeLine(SECONDARY_LABEL, "carol@mail.example.com"));
    EXPECT_EQ(shown(daemon->err()), "nonexistent.invalid: host not found\n");
    ASSERT_EQ(primary.connections(), 1u);
    auto data = [](const std::string& rcpt, const std::string& body) {
        return header("alice", rcpt, "Hi") + (STANDARD_SMTP ? body + "\r\n.\r\n" : body + "\n\n.\n");
    };
    EXPECT_EQ(primary.transcript(0), HELO + accepted("alice", "bob@bbs.example.org", data("bob@bbs.example.org", "x")) +
                                         accepted("alice", "carol@mail.example.com", data("carol@mail.example.com", "y")) +
                                         QUIT);
    EXPECT_EQ(primary.messages().size(), 2u);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
}

// Nothing listens at the primary's address: its line names it with the
// address tried, and the mail is kept for the next run.
TEST_F(SiteTest, AnAddressThatRefusesIsSaidWithTheName) {
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "x\n");
    firstRun();
    EXPECT_EQ(shown(daemon->err()), "localhost[127.0.0.1]: Connection refused\nconnect server failed...\n");
    EXPECT_TRUE(exists("out/M.1"));
}

// A resolver that takes every query and never answers, as this process
// (and the daemon it starts) sees it: a UDP socket on 127.0.0.153 port 53,
// named by an /etc/resolv.conf bound over the system's in a mount
// namespace of the process's own. Needs root; `why` says what is missing.
struct SilentResolver {
    int sock = -1;
    bool mounted = false;
    std::string file;
    std::string why;

    SilentResolver() {
        if (!runningAsRoot()) {
            why = "only root can bind port 53 and mount over /etc/resolv.conf";
            return;
        }
        sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        ::inet_pton(AF_INET, "127.0.0.153", &sa.sin_addr);
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            why = std::string("cannot bind 127.0.0.153:53: ") + std::strerror(errno);
            return;
        }
        file = homeDir() + ".resolv.conf";
        // A timeout longer than the daemon's bound, once: the lookup outlives
        // the run's wait, and ends a little later, while the daemon lives.
        std::ofstream(file) << "nameserver 127.0.0.153\noptions timeout:4 attempts:1\n";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            why = std::string("no mount namespace with a resolv.conf of its own: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~SilentResolver() {
        if (mounted) ::umount("/etc/resolv.conf");
        if (sock >= 0) ::close(sock);
        if (!file.empty()) ::unlink(file.c_str());
    }
};

// A resolver of the case's own that answers every query, whatever its name,
// with the addresses it is given of the type asked (A or AAAA), TTL 0, in
// the order given; SilentResolver's namespace and socket, and a thread
// that reads and answers until the end of the case.
struct AnsweringResolver : SilentResolver {
    std::mutex lock;
    std::vector<std::string> addresses;
    std::atomic<bool> stop{false};
    std::thread thread;

    AnsweringResolver() {
        if (why.empty()) thread = std::thread([this] { serve(); });
    }
    ~AnsweringResolver() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    void give(std::vector<std::string> a) {
        std::lock_guard<std::mutex> hold(lock);
        addresses = std::move(a);
    }
    void serve() {
        while (!stop) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            unsigned char q[512];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(sock, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            std::string reply = answer(q, n);
            if (!reply.empty())
                ::sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    // The reply to one query: its id and question, then the answers.
    std::string answer(const unsigned char* q, ssize_t n) {
        if (n < 17) return "";
        ssize_t end = 12;
        while (end < n && q[end] != 0) end += q[end] + 1;
        if (end + 5 > n) return "";
        const int type = q[end + 1] << 8 | q[end + 2];
        std::string records;
        int count = 0;
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& a : addresses) {
            unsigned char bytes[16];
            const int family = a.find(':') == std::string::npos ? AF_INET : AF_INET6;
            if ((family == AF_INET ? 1 : 28) != type || ::inet_pton(family, a.c_str(), bytes) != 1) continue;
            const char size = family == AF_INET ? 4 : 16;
            records += std::string("\xc0\x0c\x00", 3) + char(type) + std::string("\x00\x01\x00\x00\x00\x00\x00", 7) + size;
            records.append(reinterpret_cast<const char*>(bytes), size);
            count++;
        }
        std::string reply(reinterpret_cast<const char*>(q), end + 5);
        reply[2] = '\x81';  // a response, recursion desired
        reply[3] = '\x80';  // recursion available, no error
        reply[6] = 0;
        reply[7] = char(count);
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        return reply + records;
    }
};

// What the secondary's name gives changes between two runs, and each run
// follows it: six addresses where none listens (four tried, a line for
// each, the mail through the primary); then ::1 where none listens and
// 127.0.0.2 where the secondary does (a line for the first, the mail
// through the second).
TEST_F(SiteTest, EachAddressTheNameGivesIsTriedUpToFour) {
    AnsweringResolver resolver;
    if (!resolver.why.empty()) GTEST_SKIP() << resolver.why;
    startRelays();
    resolver.give({"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"});
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    std::string err = daemon->err();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("]: Connection refused\n", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 4u) << err;
    EXPECT_EQ(err.rfind("nonexistent.invalid[127.0.0.1", 0), 0u) << err;
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(secondary.connections(), 0u);

    resolver.give({"::1", "127.0.0.2"});
    queueMessage(rec("out/M.2", "dave@mail.example.com"), "y\n");
    nextRun(2, 1);
    EXPECT_EQ(daemon->err().substr(err.size()), "nonexistent.invalid[::1]: Connection refused\n");
    EXPECT_EQ(secondary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.2"));
}

// A name with one AAAA record and no A record: the secondary is reached
// over IPv6 at ::1, without a line, and takes its mail there.
TEST_F(SiteTest, ANameWithOnlyAnIpv6AddressIsReachedThere) {
    AnsweringResolver resolver;
    if (!resolver.why.empty()) GTEST_SKIP() << resolver.why;
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no ::1 on this host to bind to";
    FakeRelay atIpv6("::1");
    ASSERT_TRUE(atIpv6.start());
    startRelays();
    resolver.give({"::1"});
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    ASSERT_TRUE(atIpv6.waitEnded(1, 15000));
    EXPECT_EQ(daemon->out(), routeLine(SECONDARY_LABEL, "carol@mail.example.com"));
    EXPECT_EQ(daemon->err(), "");
    const std::string data = header("alice", "carol@mail.example.com", "Hi") + (STANDARD_SMTP ? "x\r\n.\r\n" : "x\n\n.\n");
    EXPECT_EQ(atIpv6.transcript(0), HELO + accepted("alice", "carol@mail.example.com", data) + QUIT);
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_EQ(primary.messages().size(), 0u);
    EXPECT_FALSE(exists("out/M.1"));
    atIpv6.stop();
}

// The secondary's lookup gets no answer: the run waits for it no longer
// than the connect limit, says so in one line, and sends the secondary's
// mail through the primary. The next run, after the abandoned lookup has
// ended by itself, looks the name up again and goes the same way.
TEST_F(SiteTest, AResolverThatNeverAnswersHoldsTheRunOnlyForTheBound) {
    SilentResolver resolver;
    if (!resolver.why.empty()) GTEST_SKIP() << resolver.why;
    ASSERT_TRUE(primary.start());
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    const std::string line = "nonexistent.invalid: no answer from the resolver within 2 s\n";
    EXPECT_EQ(daemon->err(), line);
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));

    ::sleep(3);  // the first run's lookup gives up at the resolver's own timeout
    queueMessage(rec("out/M.2", "dave@mail.example.com"), "y\n");
    nextRun(2, 0);
    EXPECT_EQ(daemon->err(), line + line);
    EXPECT_EQ(primary.messages().size(), 2u);
    EXPECT_FALSE(exists("out/M.2"));
}

}  // namespace
}  // namespace lp
