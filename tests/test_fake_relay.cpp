// A check of the fake relay itself, driven by a plain client, so that the
// transaction tests stand on a peer whose framing is known.
//
// Site build: the sandbox slots, for a slot's port and the tree's framing
// (larkpost_tests; tests/CMakeLists.txt).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_relay.h"
#include "harness.h"

namespace lp {
namespace {

class Client {
public:
    explicit Client(const char* addr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(smtpPort());
        ::inet_pton(AF_INET, addr, &sa.sin_addr);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { ::close(fd_); }
    bool ok() const { return ok_; }
    void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // One read, as the daemon does it ("" on EOF or after 10 s).
    std::string read() {
        char buf[256];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(FakeRelaySelfCheck, ScriptsRepliesAndRecordsTheDialogue) {
    FakeRelay relay(SECONDARY_RELAY);
    relay.on(Step::Greeting, {Reply::split({"2", "20 split\r\n"}, 150)});
    relay.on(Step::Rcpt, {"550 no such user\r\n"});
    ASSERT_TRUE(relay.start());
    {
        Client c(SECONDARY_RELAY);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.read(), "2");  // the first chunk alone
        EXPECT_EQ(c.read(), "20 split\r\n");
        c.send("HELO me\r\n");
        EXPECT_EQ(c.read(), "250 ok\r\n");
        c.send("mail from: a\n");
        EXPECT_EQ(c.read(), "250 ok\r\n");
        c.send("rcpt to: b\n");
        EXPECT_EQ(c.read(), "550 no such user\r\n");
        c.send("rcpt to: c\n");
        EXPECT_EQ(c.read(), "250 ok\r\n");  // the script was used once, then the default
        c.send("data\n");
        EXPECT_EQ(c.read(), "354 go ahead\r\n");
        c.send("Subject: x\n\n..dot\n");
        c.send("\n.\n");
        EXPECT_EQ(c.read(), "250 ok\r\n");
        c.send("quit\n");
        EXPECT_EQ(c.read(), "221 bye\r\n");
        EXPECT_EQ(c.read(), "");  // closed after quit
    }
    ASSERT_TRUE(relay.waitEnded(1, 10000));
    EXPECT_EQ(relay.connections(), 1u);
    EXPECT_EQ(relay.quits(), 1u);
    EXPECT_EQ(relay.count(Step::Rcpt), 2u);
    ASSERT_EQ(relay.messages().size(), 1u);
    EXPECT_EQ(relay.messages()[0], "Subject: x\n\n..dot\n\n");
    EXPECT_EQ(relay.transcript(0),
              "HELO me\r\nmail from: a\nrcpt to: b\nrcpt to: c\ndata\nSubject: x\n\n..dot\n\n.\nquit\n");
}

}  // namespace
}  // namespace lp
