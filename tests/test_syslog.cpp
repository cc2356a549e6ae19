// A site built with LARKPOST_SYSLOG: every line of a run also reaches the
// system log's socket as one RFC 3164 datagram, "<PRI>Mmm dd hh:mm:ss
// larkpost[pid]: line", facility mail (16) and the severity of the line's
// kind: route and sent lines info (6), deferrals notice (5), refusals, lost
// connections and given-up messages warning (4), diagnostics err (3). The
// listing stays off the log. The socket is a datagram socket of the test's
// own at the site's SYSLOG_PATH, read while the daemon runs.
//
// Site build: the site that logs to syslog and reports sent messages, in
// the tree's framing (larkpost_syslog_tests; tests/CMakeLists.txt).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

static_assert(SYSLOG == 1 && REPORT_SENT == 1, "the site of these cases logs to syslog and reports sent mail");

using Logged = std::pair<int, std::string>;  // <PRI>, the line

// The stand-in for the system log: a datagram socket at SYSLOG_PATH that a
// thread reads until it is stopped.
class LogSocket {
public:
    bool open() {
        ::unlink(SYSLOG_PATH);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", SYSLOG_PATH);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
        reader_ = std::thread([this] { readUntilStopped(); });
        return true;
    }
    // Every datagram that came, once the reader has taken what is left.
    std::vector<std::string> close() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(SYSLOG_PATH);
        return got_;
    }
    ~LogSocket() { close(); }

private:
    void readUntilStopped() {
        char buf[16384];
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                if (stop_) return;
                continue;
            }
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n >= 0) got_.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::vector<std::string> got_;
};

class SyslogTest : public SiteTest {
protected:
    LogSocket log;
    void SetUp() override {
        SiteTest::SetUp();
        ASSERT_TRUE(log.open()) << SYSLOG_PATH;
    }

    // Each datagram as its priority and line, after its stamp and tag (the
    // daemon's pid, any for pid 0) are checked.
    std::vector<Logged> logged(pid_t pid) {
        const std::regex form("<([0-9]+)>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] larkpost\\[" +
                              (pid > 0 ? std::to_string(pid) : "[0-9]+") + "\\]: ([^\n]*)");
        std::vector<Logged> lines;
        for (const std::string& d : log.close()) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(d, m, form)) << d;
            if (!m.empty()) lines.emplace_back(std::stoi(m[1]), m[2]);
        }
        return lines;
    }
};

const int INFO = 16 + 6, NOTICE = 16 + 5, WARNING = 16 + 4, ERR = 16 + 3;

std::string route(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt;
}

// One run with a line of every kind: sent, refused, deferred, given up, a
// body that cannot be opened (said before its route), and a lost
// connection, which stops the run.
// Each line reaches the log once, in the order of the run, with its
// priority, and the streams have what a build without the log gives them.
TEST_F(SyslogTest, EachLineReachesTheLogWithThePriorityOfItsKind) {
    primary.on(Step::Rcpt, {"250 ok\r\n", "550 5.1.1 no such user\r\n"});
    secondary.on(Step::Rcpt, {Reply("451 4.7.1 later\r\n"), Reply("451 4.7.1 later\r\n"), Reply::close()});
    startRelays();
    std::vector<QueueRecord> rs = {rec("out/M.1", "bob@bbs.example.org"), rec("out/M.2", "nobody@bbs.example.org"),
                                   rec("out/M.3", "carol@mail.example.com"), rec("out/M.4", "gina@mail.example.com"),
                                   rec("out/M.5", "ida@mail.example.com"), rec("out/M.6", "hank@mail.example.com")};
    rs[3].mailtime = static_cast<std::int32_t>(std::time(nullptr) - 6 * 86400 - 3600);
    for (const QueueRecord& r : rs) {
        if (r.filepath == "out/M.5")
            appendQueue(queueIndex(), r);
        else
            queueMessage(r, "x\n");
    }
    firstRun();
    const std::vector<Logged> want = {
        {INFO, route(PRIMARY_LABEL, "bob@bbs.example.org")},
        {INFO, "out/M.1: sent by 127.0.0.1: 250 ok"},
        {INFO, route(PRIMARY_LABEL, "nobody@bbs.example.org")},
        {WARNING, "out/M.2: refused by 127.0.0.1: 550 5.1.1 no such user"},
        {INFO, route(SECONDARY_LABEL, "carol@mail.example.com")},
        {NOTICE, "out/M.3: deferred by 127.0.0.2: 451 4.7.1 later"},
        {INFO, route(SECONDARY_LABEL, "gina@mail.example.com")},
        {WARNING, "out/M.4: gave up after 6 days: 451 4.7.1 later"},
        {ERR, "out/M.5: No such file or directory"},
        {INFO, route(SECONDARY_LABEL, "hank@mail.example.com")},
        {WARNING, "127.0.0.2: connection lost at rcpt to: closed by relay; out/M.6 kept for the next run"},
    };
    EXPECT_EQ(logged(daemon->pid()), want);
    std::string out, err;
    for (const Logged& l : want) (l.first == INFO ? out : err) += l.second + "\n";
    EXPECT_EQ(daemon->out(), out);
    EXPECT_EQ(daemon->err(), err);
}

// The listing answers its caller and logs nothing but its diagnostics.
TEST_F(SyslogTest, TheListingStaysOffTheLog) {
    writeFile(queueIndex(), layoutRecord(rec("out/M.1", "bob@bbs.example.org")) + "torn");
    const RunResult r = runToExit({"larkpost", "-q"}, 5000);
    EXPECT_EQ(r.out, "out/M.1:Alice -> bob@bbs.example.org:Hi\n\nTotal: 1 mails in queue\n");
    const std::string torn = queueIndex() + ": torn record of 4 bytes ignored";
    EXPECT_EQ(r.err, torn + "\n");
    const std::vector<Logged> want = {{ERR, torn}};
    EXPECT_EQ(logged(0), want);
}

}  // namespace
}  // namespace lp
