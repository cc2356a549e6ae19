// AUTH on a relay record whose connection is one end of a socket pair, with
// a peer thread on the other end answering as a relay would. Its commands
// hold the secret in base64, and the outbox they went through outlives the
// exchange: once authenticate() has returned, PLAIN or LOGIN, accepted or
// refused, no byte of it is left, and the reason shows nothing that was sent
// even where the relay quotes it back.
//
// Site build: the TLS site's core (larkpost_unit_auth_tests;
// tests/unit/CMakeLists.txt).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth.h"
#include "io.h"
#include "reply.h"

namespace {

const std::string kUser = "relay-user";
const std::string kPassword = "Sw0rdf1sh-42";
// What goes on the wire, base64: "\0user\0password" for PLAIN, each on its
// own for LOGIN.
const std::string kPlain64 = "AHJlbGF5LXVzZXIAU3cwcmRmMXNoLTQy";
const std::string kUser64 = "cmVsYXktdXNlcg==";
const std::string kPassword64 = "U3cwcmRmMXNoLTQy";

// The relay's side: answers each line it reads with the next reply, and
// keeps every line without its CR LF. Each wait is bounded by the socket's
// receive time limit.
void answer(int fd, const std::vector<std::string>* replies, std::vector<std::string>* got) {
    std::string line;
    std::size_t next = 0;
    char c;
    while (line.size() < 4096 && recv(fd, &c, 1, 0) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        got->push_back(line);
        line.clear();
        if (next < replies->size()) {
            const std::string reply = (*replies)[next++] + "\r\n";
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
}

struct AuthCase {
    const char* name;
    int offers;
    std::vector<std::string> replies;   // the relay's, in order
    std::vector<std::string> commands;  // what it must have read
    int result;
    std::string why;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

const std::string kUserPrompt = "334 VXNlcm5hbWU6";
const std::string kPasswordPrompt = "334 UGFzc3dvcmQ6";
const std::vector<std::string> kPlainSent = {"auth PLAIN " + kPlain64};
const std::vector<std::string> kLoginSent = {"auth LOGIN", kUser64, kPassword64};

const AuthCase kCases[] = {
    {"PlainAccepted", OFFERS_AUTH_PLAIN | OFFERS_AUTH_LOGIN, {"235 2.7.0 authenticated"}, kPlainSent, 0, ""},
    {"PlainRefusedQuotingTheSecret", OFFERS_AUTH_PLAIN, {"535 5.7.8 bad " + kPlain64 + " (" + kPassword + ")"},
     kPlainSent, -1, "authentication failed: 535 5.7.8 bad [secret] ([secret])"},
    {"LoginAccepted", OFFERS_AUTH_LOGIN, {kUserPrompt, kPasswordPrompt, "235 2.7.0 authenticated"}, kLoginSent, 0,
     ""},
    {"LoginRefusedQuotingTheSecret", OFFERS_AUTH_LOGIN,
     {kUserPrompt, kPasswordPrompt, "535 5.7.8 bad " + kUser64 + " " + kPassword64 + " (" + kPassword + ")"},
     kLoginSent, -1, "authentication failed: 535 5.7.8 bad [secret] [secret] ([secret])"},
    {"LoginRefusedAtTheUserName", OFFERS_AUTH_LOGIN, {kUserPrompt, "535 5.7.8 no " + kUser64},
     {"auth LOGIN", kUser64}, -1, "authentication failed: 535 5.7.8 no [secret]"},
};

class AuthOutbox : public ::testing::TestWithParam<AuthCase> {
protected:
    std::string dir, authFile;

    void SetUp() override {
        char tmpl[] = "/tmp/larkpost-unit-auth-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        authFile = dir + "/auth";
        std::ofstream(authFile) << kUser << "\n" << kPassword << "\n";
        ASSERT_EQ(chmod(authFile.c_str(), 0600), 0);
    }
    void TearDown() override {
        unlink(authFile.c_str());
        rmdir(dir.c_str());
    }
};

TEST_P(AuthOutbox, NothingOfTheSecretIsLeft) {
    const AuthCase& c = GetParam();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const timeval limit = {10, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::string> got;
    std::thread relay(answer, sv[1], &c.replies, &got);

    const auto relayRecord = std::make_unique<Relay>();  // zeroed
    Relay& r = *relayRecord;
    initRelay(&r, "127.0.0.1", 25, "example");
    r.sock = sv[0];
    r.authFile = authFile.c_str();
    const int result = authenticate(&r, c.offers);
    close(sv[0]);
    relay.join();
    close(sv[1]);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(got, c.commands);
    EXPECT_EQ(std::string(r.why), c.why);
    const std::string why(r.why, sizeof r.why);  // past its NUL too
    for (const std::string& secret : {kPassword, kPlain64, kUser64, kPassword64})
        EXPECT_EQ(why.find(secret), std::string::npos) << secret;
    std::size_t left = 0;
    while (left < sizeof r.out && r.out[left] == '\0') left++;
    EXPECT_EQ(left, sizeof r.out) << "the outbox still holds "
                                  << ::testing::PrintToString(std::string(r.out + left, std::min<std::size_t>(40, sizeof r.out - left)));
}

INSTANTIATE_TEST_SUITE_P(Exchanges, AuthOutbox, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
