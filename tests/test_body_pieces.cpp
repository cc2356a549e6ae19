// Message bodies on the wire against the piece rule: bodies written byte for
// byte into the queue, sent by the built daemon, and what the relay received
// compared with a model of the rule (piece_rule.h). The daemon reads a body in
// blocks of 64 KiB and sends NUL-free stretches as they stand; the rule is
// stated line by line, so the cases put NULs, periods, CRs and line feeds
// at the edges of blocks and pieces. Every case runs in the framing this
// build speaks (tests/unit checks standard framing's block edges in every
// build); in standard framing a body that would send a line over 998 octets
// goes quoted-printable and is read back.
//
// Site build: the sandbox slots, in the tree's framing (larkpost_tests;
// tests/CMakeLists.txt).
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "piece_rule.h"
#include "records_util.h"
#include "same_bytes.h"
#include "site.h"

namespace lp {
namespace {

const std::size_t kBlock = 65536;  // the daemon's reads of a body file
const std::string kRcpt = "bob@bbs.example.org";  // routed to the primary relay
const std::string kNul(1, '\0');

// The message as the relay stores it (messages()): the header block and the
// body by the rule, with the line end that the end-of-data mark brings. In
// standard framing a body whose text has a line of more than 998 octets
// goes quoted-printable instead, and must read back as that text.
::testing::AssertionResult sentByTheRule(const std::string& got, const std::string& body) {
    char last = '\n';  // the header block ends with its empty line
    const std::string sent = pieceRule(body, &last, STANDARD_SMTP);
    const std::string lead = STANDARD_SMTP ? (last == '\n' ? "" : "\r\n") : "\n";
#if STANDARD_SMTP
    const std::string text = unstuffed(sent);
    if (longestLine(text) > 998) return quotedAs(got, quotedHeader("alice", kRcpt, "Hi"), text + lead);
#endif
    return sameBytes(got, header("alice", kRcpt, "Hi") + sent + lead);
}

// n bytes of 72-character lines, some starting with a period, some a lone
// period, and no NUL.
std::string textLines(std::size_t n) {
    std::string s;
    for (std::size_t line = 0; s.size() < n; line++) {
        std::string text = line % 13 == 4 ? "." : std::string(71, static_cast<char>('a' + line % 26));
        if (line % 5 == 1) text[0] = '.';
        s += text + "\n";
    }
    s.resize(n);
    return s;
}

// `base` with the bytes at the given offsets replaced.
std::string with(std::string base, const std::vector<std::pair<std::size_t, char>>& bytes) {
    for (const auto& [at, c] : bytes) base[at] = c;
    return base;
}

struct Body {
    std::string name;
    std::string bytes;
};

std::vector<Body> edgeBodies() {
    const std::size_t B = kBlock, P = kPiece;
    const std::string text = textLines(3 * B);
    // A line of `n` bytes before its line feed, after a line that ends.
    auto longLine = [](std::size_t n) { return "x\n" + std::string(n, 'y') + "\n.after\n"; };
    // NUL at the last byte of each of four blocks.
    std::string nulEachBlockEnd = textLines(4 * B);
    for (std::size_t k = 1; k <= 4; k++) nulEachBlockEnd[k * B - 1] = '\0';
    // A line of n octets and a CR at the first block's end, its line feed
    // the next block's first byte.
    auto crLfAcrossBlocks = [&](std::size_t n) {
        return textLines(B - 2 - n) + "\n" + std::string(n, 'y') + "\r\n.after\n";
    };
    std::string nulLineFeeds;
    for (int i = 0; i < 5000; i++) nulLineFeeds += i % 3 == 0 ? kNul + "\n.x\n" : kNul + "\n";
    return {
        {"NulAtLineStart", kNul + "abc\n.def\n" + kNul + ".x\n.y\n"},
        {"NulAtLineEnd", "abc" + kNul + "\n.x\nab\r" + kNul + "\n\n.y\n"},
        {"NulBeforeLastByteOfBlock", with(text, {{B - 2, '\0'}})},
        {"NulAtLastByteOfBlock", with(text, {{B - 1, '\0'}})},
        {"NulAtFirstByteOfBlock", with(text, {{B, '\0'}})},
        {"NulAtEachBlockEnd", nulEachBlockEnd},
        {"LineOfPieceSizeLessOne", longLine(P - 1)},
        {"LineOfPieceSize", longLine(P)},
        {"LineOfTextSize", longLine(P + 1)},
        {"LineOfPieceSizeNulAtItsEnd", with(longLine(P), {{2 + P - 1, '\0'}})},
        {"LineOfTextSizeNulAtItsEnd", with(longLine(P + 1), {{2 + P, '\0'}})},
        {"LineOfTextSizeNulFirst", with(longLine(P + 1), {{2, '\0'}})},
        {"PeriodAfterPieceEdgeNulInNextPiece", "x\n" + std::string(P, 'y') + ".z" + kNul + "w\n.v\n"},
        {"CutPieceThenPeriodStartsALine", kNul + std::string(P - 1, 'x') + ".\nmail from: evil@example.com\n"},
        {"PeriodAfterBlockEdge", with(text, {{B - 1, '\n'}, {B, '.'}})},
        {"PeriodAfterBlockEdgeAfterCutLine", with(text, {{B - 3, '\0'}, {B - 1, '\n'}, {B, '.'}})},
        {"CrAtBlockEndLineFeedAfter", with(text, {{B - 1, '\r'}, {B, '\n'}})},
        {"LineOf998CrLfAcrossBlocks", crLfAcrossBlocks(998)},
        {"LineOf999CrLfAcrossBlocks", crLfAcrossBlocks(999)},
        {"BareLineFeedAtBlockStart", with(text, {{B - 1, 'q'}, {B, '\n'}})},
        {"LineFeedAtBlockEnd", with(text, {{B - 2, 'q'}, {B - 1, '\n'}, {B, '.'}, {B + 1, '\n'}})},
        {"CrLfLinesAndLoneCr", "a\r\nb\r\n\r\n.\r\nc\rd\n\r"},
        {"OnlyNuls", std::string(3 * B + 5, '\0')},
        {"NulsAndLineFeeds", nulLineFeeds},
        {"NoFinalLineFeed", "abc\n.de"},
        {"LonePeriodNoLineFeed", "."},
        {"EndsInNul", "abc\n.de" + kNul},
        {"Empty", ""},
        // Pieces are counted from the line's start across blocks.
        {"LongLineNulAcrossBlocks",
         with(std::string(5 * B, 'z') + "\n.a\n", {{3 * B + 7, '\0'}, {4 * B - 1, '\0'}, {3 * B + P + 100, '.'}})},
        {"LongLineNoLineFeed", std::string(4 * B + 3, 'w')},
        {"LongStretchesWithoutPeriods", std::string(3 * B, 'm') + "\n" + std::string(40000, 'n') + "\n.\n"},
    };
}

// Bodies of mixed content from a seed: runs of text, periods, CRs, line
// feeds, NULs and long lines, with some of those bytes put at block edges.
std::string randomBody(unsigned seed) {
    std::mt19937 rng(seed);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::size_t size = below(5 * kBlock);
    const char special[] = {'\n', '.', '\r', '\0'};
    std::string s;
    while (s.size() < size) {
        switch (below(10)) {
        case 0: s += '\n'; break;
        case 1: s += '.'; break;
        case 2: s += '\r'; break;
        case 3: s.append(1 + below(3), '\0'); break;
        case 4: s += "\r\n"; break;
        case 5: s.append(1500 + below(4000), static_cast<char>('A' + below(26))); break;
        default: s.append(1 + below(100), static_cast<char>('a' + below(26))); s += '\n';
        }
    }
    s.resize(size);
    for (std::size_t edge = kBlock; edge + 1 < s.size(); edge += kBlock) {
        s[edge - 1] = special[below(4)];
        s[edge] = special[below(4)];
    }
    return s;
}

// Queues the bodies, one message each, runs the daemon once and compares
// every message the relay stored with the rule's.
class BodyPieces : public SiteTest {
protected:
    void sendAndCompare(const std::vector<Body>& bodies) {
        startRelays();
        for (std::size_t i = 0; i < bodies.size(); i++)
            queueMessage(rec("out/M." + std::to_string(i), kRcpt), bodies[i].bytes);
        firstRun();
        EXPECT_EQ(daemon->err(), "");
        const std::vector<std::string> got = primary.messages();
        ASSERT_EQ(got.size(), bodies.size()) << "a body ended the data early or a message was lost";
        EXPECT_EQ(primary.count(Step::Mail), bodies.size()) << "part of a body reached the relay as commands";
        for (std::size_t i = 0; i < bodies.size(); i++)
            EXPECT_TRUE(sentByTheRule(got[i], bodies[i].bytes)) << bodies[i].name;
    }
};

TEST_F(BodyPieces, EdgesOfBlocksPiecesAndLines) { sendAndCompare(edgeBodies()); }

TEST_F(BodyPieces, SeededMixedBodies) {
    std::vector<Body> bodies;
    for (unsigned seed = 1; seed <= 12; seed++) bodies.push_back({"seed " + std::to_string(seed), randomBody(seed)});
    sendAndCompare(bodies);
}

// A body that changes while its transaction runs is not ended with the
// mark, as what went may be neither the old text nor the new: the
// connection is dropped before it, the relay stores nothing, and the
// message is kept, after the record behind it, to go as the file then
// stands at the next run. The relay changes the file before it answers
// "data", when the daemon has opened it but not read it.
struct ChangedCase {
    const char* name;
    void (*change)(const std::string& path);
    std::string after;  // the body as the next run sends it
};

void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }

const std::string kBefore = textLines(kBlock + 100);

class ChangedBody : public SiteTest, public ::testing::WithParamInterface<ChangedCase> {};

TEST_P(ChangedBody, IsNotEndedAndWaitsForTheNextRun) {
    const ChangedCase& c = GetParam();
    int datas = 0;
    primary.intercept([&](Step step, const std::string&, const Reply& planned) {
        if (step == Step::Data && ++datas == 1) c.change("out/M.1");
        return planned;
    });
    startRelays();
    queueMessage(rec("out/M.1", kRcpt), kBefore);
    queueMessage(rec("out/M.2", kRcpt), "second\n");
    firstRun();
    EXPECT_EQ(daemon->err(), "127.0.0.1: connection lost at message data: the body changed while it was "
                             "sent; out/M.1 kept for the next run\n");
    EXPECT_TRUE(primary.messages().empty());
    EXPECT_EQ(primary.count(Step::DataEnd), 0u);
    EXPECT_EQ(readFile(queueIndex()), layoutRecords({rec("out/M.2", kRcpt), rec("out/M.1", kRcpt)}));
    nextRun(2, 2);
    const std::vector<std::string> got = primary.messages();
    ASSERT_EQ(got.size(), 2u) << daemon->err();
    EXPECT_TRUE(sentByTheRule(got[1], c.after));
    EXPECT_FALSE(exists("out/M.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChangedBody,
    ::testing::Values(
        ChangedCase{"Grown", [](const std::string& p) { appendFile(p, std::string(3 * kBlock, 'g') + "\n"); },
                    kBefore + std::string(3 * kBlock, 'g') + "\n"},
        ChangedCase{"CutShort",
                    [](const std::string& p) {
                        EXPECT_EQ(::truncate(homePath(p).c_str(), static_cast<off_t>(4000)), 0);
                    },
                    kBefore.substr(0, 4000)},
        // Rewritten in place to the same size: only its change time tells.
        ChangedCase{"RewrittenToTheSameSize",
                    [](const std::string& p) {
                        std::string text = kBefore;
                        std::replace(text.begin(), text.end(), 'a', 'z');
                        FILE* f = fopen(homePath(p).c_str(), "r+");
                        ASSERT_NE(f, nullptr);
                        EXPECT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
                        fclose(f);
                    },
                    [] {
                        std::string text = kBefore;
                        std::replace(text.begin(), text.end(), 'a', 'z');
                        return text;
                    }()},
        // Replaced by a new file of the same name: the one opened lost its name.
        ChangedCase{"ReplacedByAnotherFile",
                    [](const std::string& p) {
                        writeFile(p + ".new", "the new text\n");
                        EXPECT_EQ(::rename(homePath(p + ".new").c_str(), homePath(p).c_str()), 0);
                    },
                    "the new text\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body replaced by another file once its data has gone, while the relay's
// verdict is awaited: the message sent is the one accepted, and the file
// that took its name is left for what it is, with a line that says so.
TEST_F(SiteTest, FileThatTookASentBodysNameIsNotDeleted) {
    primary.intercept([&](Step step, const std::string&, const Reply& planned) {
        if (step == Step::DataEnd) {
            writeFile("out/M.1.new", "the new text\n");
            EXPECT_EQ(::rename(homePath("out/M.1.new").c_str(), homePath("out/M.1").c_str()), 0);
        }
        return planned;
    });
    startRelays();
    queueMessage(rec("out/M.1", kRcpt), "the old text\n");
    firstRun();
    ASSERT_EQ(primary.messages().size(), 1u);
    EXPECT_TRUE(sentByTheRule(primary.messages()[0], "the old text\n"));
    EXPECT_EQ(daemon->err(), "out/M.1: not deleted: another file took its name while it was sent\n");
    EXPECT_EQ(readFile("out/M.1"), "the new text\n");
}

}  // namespace
}  // namespace lp
