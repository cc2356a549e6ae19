// A body at the edges of the 64 KiB blocks it is read in, in both framings
// in every build: doSendBody() of a core compiled for a standard-framing
// site and of one for a dialect site (one executable each), over a socket
// pair, against the piece rule (piece_rule.h). The black-box cases
// (test_body_pieces.cpp) speak the framing of the build, and only standard
// framing puts a CR before a bare LF, so only here does a build in the
// dialect see a CR LF that a block's edge cuts in two. In the dialect a
// body of several blocks goes out from the blocks themselves, in pieces, so
// the cases also take line-starting periods at every offset of the
// dialect's sixteen-byte search, more pieces than one write holds, and
// writes the relay takes in part; in standard framing it is converted into
// the outbox a span at a time, so they take bodies that it makes the most
// of, its spans ending on every kind of byte in them.
//
// Site build: the cores of both unit sites, standard framing
// (larkpost_unit_tests) and the dialect (larkpost_unit_dialect_tests;
// tests/unit/CMakeLists.txt).
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "message.h"
#include "piece_rule.h"
#include "relay.h"
#include "same_bytes.h"

namespace {

const std::size_t kBlock = BODY_BLOCK;
const bool kCrLf = STANDARD_SMTP;
const char* const kHeaderEnd = STANDARD_SMTP ? "\r\n\r\n" : "\n\n";

// Lines of 72 bytes, every fifth starting with a period, so that a block's
// edge falls inside a line.
std::string textLines(std::size_t n) {
    std::string s;
    for (std::size_t line = 0; s.size() < n; line++)
        s += (line % 5 == 1 ? "." : "") + std::string(71, static_cast<char>('a' + line % 26)) + "\n";
    s.resize(n);
    return s;
}

// What the far end of the socket pair reads, to its end, `most` bytes a read.
void drain(int fd, std::size_t most, std::string* got) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, std::min(most, sizeof buf))) > 0) got->append(buf, static_cast<std::size_t>(n));
}

struct Sent {
    std::string body;  // what followed the header block
    int last;          // what doSendBody() returned
    int coding;
};

// The body as doSendBody() writes it, from a file in memory, after the
// header block (the first empty line). With `slow` the socket's buffer is
// its smallest and the relay reads a few hundred bytes at a time, so that
// writes go through in part.
Sent sendBody(const std::string& body, bool slow = false) {
    Sent sent = {"", -1, -1};
    const int fd = memfd_create("body", MFD_CLOEXEC);
    int sv[2] = {-1, -1};
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
        lseek(fd, 0, SEEK_SET) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "no body file or socket pair";
        if (fd >= 0) close(fd);
        return sent;
    }
    if (slow) {
        const int least = 1;  // the kernel's minimum
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    }
    std::string wire;
    std::thread relay(drain, sv[1], slow ? 333 : 65536, &wire);
    const auto relayRecord = std::make_unique<Relay>();
    Relay* r = relayRecord.get();
    initRelay(r, "127.0.0.1", 25, "example");
    r->sock = sv[0];
    const long long size = static_cast<long long>(body.size());
    sent.coding = bodyCoding(fd, size);
    struct stat st;
    if (fstat(fd, &st) != 0) ADD_FAILURE() << "fstat";
    const Mail mail = {fd, "out/M.1", "alice.bbs@bbs.example.org", "bob@bbs.example.org", "Hi",
                       {1700000000, sent.coding, size, st.st_ctim}, 0};
    sent.last = doSendBody(r, &mail);
    if (sent.last < 0 || flushRelay(r) < 0) ADD_FAILURE() << r->why;
    shutdown(sv[0], SHUT_WR);
    relay.join();
    close(sv[0]);
    close(sv[1]);
    close(fd);
    const std::size_t head = wire.find(kHeaderEnd);
    sent.body = head == std::string::npos ? wire : wire.substr(head + strlen(kHeaderEnd));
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
                    const std::string want = lp::pieceRule(cut, &last, kCrLf);
                    const Sent got = sendBody(cut);
                    ASSERT_EQ(got.coding, BODY_AS_IS);
                    EXPECT_TRUE(lp::sameBytes(got.body, want));
                    EXPECT_EQ(got.last, static_cast<unsigned char>(last));
                }
            }
        }
    }
}

// The body sent and compared with the piece rule.
void expectPieceRule(const std::string& body, bool slow) {
    char last = '\n';  // the header block's empty line
    const std::string want = lp::pieceRule(body, &last, kCrLf);
    const Sent got = sendBody(body, slow);
    EXPECT_TRUE(lp::sameBytes(got.body, want));
    EXPECT_EQ(got.last, static_cast<unsigned char>(last));
}

// Lines before a line-starting period put it at every offset of the
// search's 64- and 16-byte steps, at both sides of a block's edge: short
// lines, every third of them with a period, and lines of up to 211 bytes,
// every other with one, so that whole steps go by without one. The sizes
// end the body inside the last sixteen bytes, on a line feed and on a period.
TEST(BodyAtBlockEdges, PeriodsAtEveryOffset) {
    for (std::size_t most : {37, 211}) {
        std::string text;
        for (std::size_t line = 0; text.size() < 2 * kBlock + 100; line++) {
            const std::size_t len = most == 37 ? line % 37 : line * 29 % most;
            const bool period = line % (most == 37 ? 3 : 2) == 0;
            text += (period ? "." : "") + std::string(len, 'a' + static_cast<char>(line % 26)) + "\n";
        }
        for (std::size_t size : {text.size(), kBlock + 1, kBlock + 15, kBlock + 16, kBlock + 17, 2 * kBlock}) {
            SCOPED_TRACE("lines of up to " + std::to_string(most) + " bytes, " + std::to_string(size) + " bytes");
            expectPieceRule(text.substr(0, size), false);
        }
    }
}

// Bodies that standard framing makes the most of, where it converts them
// into the outbox a span at a time and a span may end at any byte: only line
// feeds (each goes as two bytes), a line feed and a period over and over
// (so does each period), and the same with CR LF, with a lone CR, and with
// an empty line between. Several blocks each, so that the outbox fills and
// is sent many times.
TEST(BodyAtBlockEdges, BodiesThatGrowTheMost) {
    const std::vector<std::pair<const char*, std::string>> units = {
        {"LF", "\n"}, {"LF .", "\n."}, {"CR LF .", "\r\n."}, {"LF . CR", "\n.\r"}, {". LF LF", ".\n\n"}};
    for (const auto& [name, unit] : units) {
        std::string body;
        while (body.size() < 3 * kBlock + 7) body += unit;
        SCOPED_TRACE(name);
        expectPieceRule(body, false);
    }
}

// Lines that each start with a period, sent to a relay that takes them in
// part: of 513 bytes, so that a block makes more pieces than one write
// holds; of 990 (as long as a strict relay takes), so that a block's pieces
// with the header block or the doubled periods make more bytes than one
// write holds. With LF and with CR LF line ends, so that standard framing
// puts no CR in and its stretches are long too.
TEST(BodyAtBlockEdges, FullWritesTakenInPart) {
    for (std::size_t len : {513, 990}) {
        for (const char* end : {"\n", "\r\n"}) {
            std::string text;
            for (std::size_t line = 0; text.size() < 3 * kBlock; line++)
                text += "." + std::string(len - 2, 'a' + static_cast<char>(line % 26)) + end;
            SCOPED_TRACE(std::to_string(len) + "-byte lines, " + (strlen(end) == 1 ? "LF" : "CR LF"));
            expectPieceRule(text, true);
        }
    }
}

}  // namespace
