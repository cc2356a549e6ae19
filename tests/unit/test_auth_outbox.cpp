// AUTH on a relay record whose connection is one end of a socket pair, with
// a peer thread on the other end answering as a relay would. Its commands
// hold the secret in base64, and the outbox they went through outlives the
// exchange: once authenticate() has returned, PLAIN or LOGIN, accepted or
// refused, no byte of it is left, and the reason shows nothing that was sent
// even where the relay quotes it back. authenticate() runs on a thread whose
// stack is a mapping of the test's own, so that what its calls left there
// can be read once it has ended: no stretch of the secret, in clear or in
// base64, is left on it either (where the relay did not quote it back), nor
// anywhere in the relay record. And once AUTH went, a reply on the same
// connection that quotes the secret gives a reason without it.
//
// Site build: the TLS site's core (larkpost_unit_auth_tests;
// tests/unit/CMakeLists.txt).
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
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
#include "message.h"
#include "relay.h"
#include "reply.h"
#include "secret.h"
#include "transaction.h"

namespace {

const std::string kUser = "relay-user";
const std::string kPassword = "Sw0rdf1sh-42";
// What goes on the wire, base64: "\0user\0password" for PLAIN, each on its
// own for LOGIN.
const std::string kPlain64 = "AHJlbGF5LXVzZXIAU3cwcmRmMXNoLTQy";
const std::string kUser64 = "cmVsYXktdXNlcg==";
const std::string kPassword64 = "U3cwcmRmMXNoLTQy";

// The relay's side: answers each line it reads with the next reply, and
// keeps every line without its CR LF; after a 354 it takes the message's
// lines without a word, up to the end-of-data mark. Each wait is bounded by
// the socket's receive time limit.
void answer(int fd, const std::vector<std::string>* replies, std::vector<std::string>* got) {
    std::string line;
    std::size_t next = 0;
    bool inData = false;
    char c;
    while (line.size() < 4096 && recv(fd, &c, 1, 0) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool data = inData && line != ".";
        if (!data) got->push_back(line);
        line.clear();
        if (data) continue;
        inData = false;
        if (next < replies->size()) {
            const std::string reply = (*replies)[next++] + "\r\n";
            inData = reply.rfind("354", 0) == 0;
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
}

struct AuthCase {
    const char* name;
    int offers;
    std::vector<std::string> replies;   // the relay's, in order (none: it has closed the connection)
    std::vector<std::string> commands;  // what it must have read
    int result;
    std::string why;
    bool quoted = false;  // a reply holds the secret: its bytes were read onto the stack
    std::string file = kUser + "\n" + kPassword + "\n";  // the auth file; "@" in why stands for its path
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

const std::string kUserPrompt = "334 VXNlcm5hbWU6";
const std::string kPasswordPrompt = "334 UGFzc3dvcmQ6";
const std::vector<std::string> kPlainSent = {"auth PLAIN " + kPlain64};
const std::vector<std::string> kLoginSent = {"auth LOGIN", kUser64, kPassword64};

const AuthCase kCases[] = {
    {"PlainAccepted", OFFERS_AUTH_PLAIN | OFFERS_AUTH_LOGIN, {"235 2.7.0 authenticated"}, kPlainSent, 0, ""},
    {"PlainRefused", OFFERS_AUTH_PLAIN, {"535 5.7.8 bad credentials"}, kPlainSent, -1,
     "authentication failed: 535 5.7.8"},
    {"PlainRefusedQuotingTheSecret", OFFERS_AUTH_PLAIN, {"535 5.7.8 bad " + kPlain64 + " (" + kPassword + ")"},
     kPlainSent, -1, "authentication failed: 535 5.7.8", true},
    {"LoginAccepted", OFFERS_AUTH_LOGIN, {kUserPrompt, kPasswordPrompt, "235 2.7.0 authenticated"}, kLoginSent, 0,
     ""},
    {"LoginRefused", OFFERS_AUTH_LOGIN, {kUserPrompt, kPasswordPrompt, "535 5.7.8 bad credentials"}, kLoginSent, -1,
     "authentication failed: 535 5.7.8"},
    {"LoginRefusedQuotingTheSecret", OFFERS_AUTH_LOGIN,
     {kUserPrompt, kPasswordPrompt, "535 5.7.8 bad " + kUser64 + " " + kPassword64 + " (" + kPassword + ")"},
     kLoginSent, -1, "authentication failed: 535 5.7.8", true},
    {"LoginRefusedAtTheUserName", OFFERS_AUTH_LOGIN, {kUserPrompt, "535 5.7.8 no " + kUser64},
     {"auth LOGIN", kUser64}, -1, "authentication failed: 535 5.7.8", true},
    // The command could not go: the outbox is wiped all the same.
    {"PlainToARelayGone", OFFERS_AUTH_PLAIN, {}, {}, -1, "authentication failed: Broken pipe"},
    // An auth file refused once read: its text, the password in it, is
    // wiped too. Nothing else runs after it, so nothing else would hide it.
    {"UserLineTooLong", OFFERS_AUTH_PLAIN, {}, {}, -1, "@: a line is longer than 511 bytes", false,
     std::string(512, 'u') + "\n" + kPassword + "\n"},
    {"FirstLineEmpty", OFFERS_AUTH_PLAIN, {}, {}, -1, "@: no user name and password on its first two lines", false,
     "\n" + kUser + "\n" + kPassword + "\n"},
};

// The first stretch of eight bytes of the secret, clear or base64, that
// `bytes` holds; empty when there is none.
std::string stretchIn(const std::string& bytes) {
    for (const std::string& secret : {kPassword, kPlain64, kUser64, kPassword64})
        for (std::size_t at = 0; at + 8 <= secret.size(); at++)
            if (bytes.find(secret.substr(at, 8)) != std::string::npos) return secret.substr(at, 8);
    return "";
}

// Whether what a stack holds tells what the daemon's code left there: the
// sanitizer's runtime, checking the bytes that a write sends, spills
// registers that held them onto the stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kStackIsOurs = false;
#elif defined(__has_feature)
constexpr bool kStackIsOurs = !__has_feature(address_sanitizer);
#else
constexpr bool kStackIsOurs = true;
#endif

// The bytes of a stack its thread has left: the sanitizer may still mark
// some of them as a frame's.
__attribute__((no_sanitize_address)) std::string bytesOf(const char* p, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = p[i];
    return s;
}

// Runs work(arg) on a thread whose stack is a fresh mapping, and returns
// what that stack holds once the thread has ended.
std::string leftOnOwnStack(void* (*work)(void*), void* arg) {
    const std::size_t size = 1 << 20;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return "no stack";
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, size);
    pthread_t thread;
    if (pthread_create(&thread, &attr, work, arg) == 0) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::string left = bytesOf(static_cast<const char*>(stack), size);
    munmap(stack, size);
    return left;
}

// authenticate() as a thread's work: its arguments and its result.
struct AuthenticateCall {
    Relay* r;
    int offers;
    int result;
};

void* authenticateCall(void* arg) {
    auto* a = static_cast<AuthenticateCall*>(arg);
    a->result = authenticate(a->r, a->offers);
    return nullptr;
}

// A directory of the case's own, with the auth file in it.
class AuthFileTest : public ::testing::Test {
protected:
    std::string dir, authFile;

    virtual std::string fileText() const { return kUser + "\n" + kPassword + "\n"; }

    void SetUp() override {
        char tmpl[] = "/tmp/larkpost-unit-auth-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        authFile = dir + "/auth";
        std::ofstream(authFile) << fileText();
        ASSERT_EQ(chmod(authFile.c_str(), 0600), 0);
    }
    void TearDown() override {
        unlink(authFile.c_str());
        unlink((dir + "/body").c_str());
        rmdir(dir.c_str());
    }
};

class AuthOutbox : public AuthFileTest, public ::testing::WithParamInterface<AuthCase> {
protected:
    std::string fileText() const override { return GetParam().file; }
};

TEST_P(AuthOutbox, NothingOfTheSecretIsLeft) {
    const AuthCase& c = GetParam();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const timeval limit = {10, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (c.replies.empty()) shutdown(sv[1], SHUT_RDWR);
    std::vector<std::string> got;
    std::thread relay(answer, sv[1], &c.replies, &got);

    const auto relayRecord = std::make_unique<Relay>();  // zeroed
    Relay& r = *relayRecord;
    initRelay(&r, "127.0.0.1", 25, "example");
    r.sock = sv[0];
    r.authFile = authFile.c_str();
    AuthenticateCall call = {&r, c.offers, -2};
    const std::string stack = leftOnOwnStack(authenticateCall, &call);
    const int result = call.result;
    close(sv[0]);
    relay.join();
    close(sv[1]);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(got, c.commands);
    std::string wanted = c.why;
    if (!wanted.empty() && wanted[0] == '@') wanted.replace(0, 1, authFile);
    EXPECT_EQ(std::string(r.why), wanted);
    const std::string why(r.why, sizeof r.why);  // past its NUL too
    for (const std::string& secret : {kPassword, kPlain64, kUser64, kPassword64})
        EXPECT_EQ(why.find(secret), std::string::npos) << secret;
    std::size_t left = 0;
    while (left < sizeof r.out && r.out[left] == '\0') left++;
    EXPECT_EQ(left, sizeof r.out) << "the outbox still holds "
                                  << ::testing::PrintToString(std::string(r.out + left, std::min<std::size_t>(40, sizeof r.out - left)));
    EXPECT_EQ(stretchIn(std::string(reinterpret_cast<const char*>(&r), sizeof r)), "") << "in the relay record";
    if (!c.quoted && kStackIsOurs) {
        EXPECT_EQ(stretchIn(stack), "") << "on the stack";
    }
}

INSTANTIATE_TEST_SUITE_P(Exchanges, AuthOutbox, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

void* rememberCall(void* arg) {
    rememberSecrets(static_cast<SentSecrets*>(arg), kUser.c_str(), kPassword.c_str());
    return nullptr;
}

// What the relay record keeps of the secret is made without a copy left
// behind: the forms it hashes are wiped.
TEST(SentSecrets, RememberedWithoutACopyLeft) {
    const auto sent = std::make_unique<SentSecrets>();
    const std::string stack = leftOnOwnStack(rememberCall, sent.get());
    EXPECT_GT(sent->count, 0u);
    EXPECT_EQ(stretchIn(std::string(reinterpret_cast<const char*>(sent.get()), sizeof *sent)), "");
    if (kStackIsOurs) {
        EXPECT_EQ(stretchIn(stack), "") << "on the stack";
    }
}

// Once AUTH went, no reason that quotes the relay shows what it sent: here
// the reply that accepts the message, which a site that reports sent mail
// prints in its "sent by" line (the other replies' lines are the TLS
// site's black-box cases).
TEST_F(AuthFileTest, AcceptingReplyQuotingTheSecretIsBlotted) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const timeval limit = {10, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::vector<std::string> replies = {"235 2.7.0 authenticated", "250 2.1.0 ok", "250 2.1.5 ok", "354 go ahead",
                                              "250 2.0.0 queued as " + kPlain64 + " for " + kPassword};
    std::vector<std::string> got;
    std::thread relay(answer, sv[1], &replies, &got);

    const auto relayRecord = std::make_unique<Relay>();
    Relay& r = *relayRecord;
    initRelay(&r, "127.0.0.1", 25, "example");
    r.sock = sv[0];
    r.authFile = authFile.c_str();
    const int authenticated = authenticate(&r, OFFERS_AUTH_PLAIN);
    const std::string body = dir + "/body";
    std::ofstream(body) << "one\n";
    const int fd = open(body.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    if (fd >= 0) fstat(fd, &st);
    const Mail mail = {fd, "out/M.1", "alice.bbs@bbs.example.org", "bob@example.com", "Hi", {0, BODY_AS_IS, 4, st.st_ctim}, 0};
    Outcome o = {};
    if (authenticated == 0 && fd >= 0) doSendMail(&r, &mail, nullptr, &o);
    close(fd);
    close(sv[0]);
    relay.join();
    close(sv[1]);

    ASSERT_EQ(authenticated, 0) << r.why;
    EXPECT_EQ(o.result, MAIL_SENT) << o.why;
    EXPECT_EQ(std::string(o.why), "250 2.0.0 queued as [secret] for [secret]");
}

}  // namespace
