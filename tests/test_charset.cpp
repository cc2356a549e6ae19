// A site that names its character set (UTF-8 here), in standard framing: the
// MIME header lines after the date and the message id, an 8-bit subject as
// RFC 2047 encoded words of at most 75 characters, and BODY=8BITMIME on
// "mail from" only where the relay offers it and the body goes out with
// 8-bit bytes (not quoted-printable).
//
// Site build: the character-set site, standard framing and UTF-8
// (larkpost_charset_tests; tests/CMakeLists.txt).
#include <string>

#include <gtest/gtest.h>

#include "records_util.h"
#include "same_bytes.h"
#include "site.h"

namespace lp {
namespace {

const std::string kMime =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n";
const std::string kRcpt = "bob@bbs.example.org";

// The header block and body as the relay stores them, for a message queued
// with mailtime 1798713870 as out/M.1.
std::string stored(const std::string& subjectLine, const std::string& body) {
    return "From: alice.bbs@bbs.example.org\r\nTo: " + kRcpt + "\r\nSubject: " + subjectLine +
           "\r\nDate: Thu, 31 Dec 2026 10:44:30 +0000\r\nMessage-ID: <1798713870.548367d8991ae737@bbs.example.org>\r\n" +
           kMime + "\r\n" + body;
}

std::string repeated(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += s;
    return out;
}

struct CharsetCase {
    const char* name;
    std::string subject, body;
    bool offers8bit;         // the relay's ehlo offers 8BITMIME
    std::string subjectLine; // as sent
    bool body8bit;           // mail from asks for BODY=8BITMIME
};

void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }

class CharsetTest : public SiteTest, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(CharsetTest, MimeLinesEncodedSubjectAndBodyParameter) {
    const CharsetCase& c = GetParam();
    if (c.offers8bit) primary.on(Step::Helo, {"250-relay.test\r\n250 8BITMIME\r\n"});
    startRelays();
    QueueRecord r = rec("out/M.1", kRcpt, c.subject);
    r.mailtime = 1798713870;
    queueMessage(r, c.body);
    firstRun();
    ASSERT_EQ(primary.rawMessages().size(), 1u) << daemon->err();
    std::string body;
    for (char ch : c.body) body += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(primary.rawMessages()[0], stored(c.subjectLine, body));
    const std::string from = "mail from:<alice.bbs@bbs.example.org>";
    EXPECT_NE(primary.transcript(0).find(from + (c.body8bit ? " BODY=8BITMIME\r\n" : "\r\n")), std::string::npos)
        << primary.transcript(0);
    EXPECT_EQ(daemon->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Subjects, CharsetTest,
    ::testing::Values(
        CharsetCase{"AsciiStaysAsItIs", "Notes", "plain\n", true, "Notes", false},
        CharsetCase{"ShortEightBitSubjectIsOneWord", "K\xc3\xa4se", "plain\n", false, "=?UTF-8?B?S8Okc2U=?=", false},
        // 54 bytes: two words, cut after two ASCII bytes in a row, so that no
        // character is split; each word at most 75 characters.
        CharsetCase{"LongSubjectIsCutBetweenCharacters",
                    "Gr\xc3\xbc\xc3\x9f" "e aus dem BBS, mit einem sehr langen Betreff \xc3\xa4\xc3\xb6\xc3\xbc",
                    "plain\n", false,
                    "=?UTF-8?B?R3LDvMOfZSBhdXMgZGVtIEJCUywgbWl0IGVpbmVtIHNlaHIgbGFuZ2VuIEJl?=\r\n"
                    " =?UTF-8?B?dHJlZmYgw6TDtsO8?=",
                    false},
        CharsetCase{"EightBitBodyToARelayThatOffersIt", "Notes", "K\xc3\xa4se\n", true, "Notes", true},
        CharsetCase{"EightBitBodyToARelayThatDoesNot", "Notes", "K\xc3\xa4se\n", false, "Notes", false},
        // Over one 64 KiB read block, its 8-bit bytes in the first block
        // alone: the test takes every block, not the last one's answer.
        CharsetCase{"EightBitInTheFirstOfSeveralBlocks", "Notes", "K\xc3\xa4se\n" + repeated("plain line\n", 8000),
                    true, "Notes", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A body with a line too long to go as it stands goes quoted-printable: the
// MIME block names the character set and that encoding, the 8-bit bytes go
// as "=XX", and the body, now 7-bit, goes without BODY=8BITMIME to a relay
// that offers it.
TEST_F(SiteTest, LongEightBitLineGoesQuotedPrintableWithoutBody8BitMime) {
    primary.on(Step::Helo, {"250-relay.test\r\n250 8BITMIME\r\n"});
    startRelays();
    std::string line;
    while (line.size() < 1200) line += "Gr\xc3\xbc\xc3\x9f" "e ";
    QueueRecord r = rec("out/M.1", kRcpt, "Notes");
    r.mailtime = 1798713870;
    queueMessage(r, line + "\n");
    firstRun();
    ASSERT_EQ(primary.rawMessages().size(), 1u) << daemon->err();
    std::string head = stored("Notes", "");
    head.replace(head.find("8bit"), 4, "quoted-printable");
    EXPECT_TRUE(quotedAs(primary.rawMessages()[0], head, line + "\r\n"));
    EXPECT_NE(primary.transcript(0).find("mail from:<alice.bbs@bbs.example.org>\r\n"), std::string::npos)
        << primary.transcript(0);
}

}  // namespace
}  // namespace lp
