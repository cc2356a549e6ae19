// Standard framing's body at the edges of the 64 KiB blocks it is read in,
// in every build: doSendBody() of a core compiled for a standard-framing
// site, over a socket pair, against the piece rule (piece_rule.h). The
// black-box cases (test_body_pieces.cpp) speak the framing of the build, and
// only standard framing puts a CR before a bare LF, so only here does a
// build in the dialect see a CR LF that a block's edge cuts in two.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "io.h"
#include "message.h"
#include "piece_rule.h"
#include "same_bytes.h"

namespace {

static_assert(STANDARD_SMTP, "these cases are for a standard-framing site");

const std::size_t kBlock = BODY_BLOCK;

// Lines of 72 bytes, every fifth starting with a period, so that a block's
// edge falls inside a line.
std::string textLines(std::size_t n) {
    std::string s;
    for (std::size_t line = 0; s.size() < n; line++)
        s += (line % 5 == 1 ? "." : "") + std::string(71, static_cast<char>('a' + line % 26)) + "\n";
    s.resize(n);
    return s;
}

// What the far end of the socket pair reads, to its end.
void drain(int fd, std::string* got) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got->append(buf, static_cast<std::size_t>(n));
}

struct Sent {
    std::string body;  // what followed the header block
    int last;          // what doSendBody() returned
    int coding;
};

// The body as doSendBody() writes it, from a file in memory, after the
// header block (the first empty line).
Sent sendBody(const std::string& body) {
    Sent sent = {"", -1, -1};
    const int fd = memfd_create("body", MFD_CLOEXEC);
    int sv[2] = {-1, -1};
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
        lseek(fd, 0, SEEK_SET) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "no body file or socket pair";
        if (fd >= 0) close(fd);
        return sent;
    }
    std::string wire;
    std::thread relay(drain, sv[1], &wire);
    const auto relayRecord = std::make_unique<Relay>();
    Relay* r = relayRecord.get();
    initRelay(r, "127.0.0.1", 25, "example");
    r->sock = sv[0];
    const long long size = static_cast<long long>(body.size());
    sent.coding = bodyCoding(fd, size);
    const MessageInfo info = {1700000000, "out/M.1", sent.coding, size};
    sent.last = doSendBody(r, fd, "alice.bbs@bbs.example.org", "bob@bbs.example.org", "Hi", &info);
    if (flushRelay(r) < 0) ADD_FAILURE() << r->why;
    shutdown(sv[0], SHUT_WR);
    relay.join();
    close(sv[0]);
    close(sv[1]);
    close(fd);
    const std::size_t head = wire.find("\r\n\r\n");
    sent.body = head == std::string::npos ? wire : wire.substr(head + 4);
    return sent;
}

std::string shown(char c) {
    switch (c) {
    case '\r': return "CR";
    case '\n': return "LF";
    case '\0': return "NUL";
    default: return std::string(1, c);
    }
}

// Every three bytes of CR, LF, period, NUL and a letter at the block's last
// two bytes and the next block's first, in a body that goes on past it, in
// one that ends with the third byte, and (the third byte a letter) in one
// that ends with the block.
TEST(BodyAtBlockEdges, SentByThePieceRule) {
    const std::string kinds("\r\n.\0x", 5);
    const std::string text = textLines(2 * kBlock + 300);
    for (char a : kinds) {
        for (char b : kinds) {
            for (char c : kinds) {
                std::string body = text;
                body[kBlock - 2] = a;
                body[kBlock - 1] = b;
                body[kBlock] = c;
                std::vector<std::size_t> sizes = {body.size(), kBlock + 1};
                if (c == 'x') sizes.push_back(kBlock);
                for (std::size_t size : sizes) {
                    SCOPED_TRACE(shown(a) + " " + shown(b) + " | " + shown(c) + ", " + std::to_string(size) +
                                 " bytes");
                    const std::string cut = body.substr(0, size);
                    char last = '\n';  // the header block's empty line
                    const std::string want = lp::pieceRule(cut, &last, true);
                    const Sent got = sendBody(cut);
                    ASSERT_EQ(got.coding, BODY_AS_IS);
                    EXPECT_TRUE(lp::sameBytes(got.body, want));
                    EXPECT_EQ(got.last, static_cast<unsigned char>(last));
                }
            }
        }
    }
}

}  // namespace
