// A site built with LARKPOST_NOTICES: a message refused by its relay (at
// mail from, rcpt to or the end of data), given up after the lifetime, or
// unsendable gets one delivery status notice, queued in the run that met
// the failure and sent by the next one, to its writer at the primary relay,
// from the null reverse-path. Each notice is read by Python's email package
// (notice_check.py): a multipart/report whose delivery-status fields are
// right and whose returned message is what the daemon sent, or would have
// sent. A notice refused in turn is reported and deleted, never noticed; a
// record the BBS writes, however like a notice, is sent as the BBS's; a
// crash around the notice's append loses no notice.
//
// Site build: the site that sends notices, in the tree's framing
// (larkpost_notices_tests; tests/CMakeLists.txt).
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "records_util.h"
#include "siphash.h"
#include "site.h"

namespace lp {
namespace {

static_assert(NOTICES == 1, "the site of these cases sends notices");

const std::string kWriter = "kim.bbs@" MAIL_DOMAIN;
const std::string kFar = "bob@mail.example.com";  // the secondary's
const std::string kNullFrom = mailFrom(STANDARD_SMTP ? "" : "<>");

QueueRecord kimTo(const std::string& path, const std::string& rcpt, const std::string& subject = "Hello") {
    QueueRecord r = rec(path, rcpt, subject);
    r.sender = "kim";
    r.username = "Kim";
    return r;
}

// Text with its line feeds as the framing sends them.
std::string framed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += EOL;
        else out += c;
    }
    return out;
}

// Standard framing's Date: and Message-ID: lines taken out of a header
// block, as the expectations leave them out.
std::string withoutDateAndId(std::string text) {
    for (const char* name : {"Date: ", "Message-ID: "}) {
        const std::size_t at = text.find(EOL + name);
        if (at != std::string::npos) text.erase(at + EOL.size(), text.find(EOL, at + EOL.size()) - at);
    }
    return text;
}

// The data a relay stored, as its writer reads it: unstuffed, and in the
// dialect without the mark's leading line feed.
std::string stored(std::string raw) {
    if (!STANDARD_SMTP && !raw.empty()) raw.pop_back();
    std::string out;
    bool lineStart = true;
    for (char c : raw) {
        if (c == '.' && lineStart) {
            lineStart = false;
            continue;
        }
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

// What notice_check.py made of a notice.
struct Checked {
    std::multimap<std::string, std::string> fields;
    std::string words;     // the plain part, its lines joined
    std::string returned;  // the third part as it stands

    std::string operator[](const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? "(none)" : it->second;
    }
    std::size_t has(const std::string& name) const { return fields.count(name); }
};

Checked checkNotice(const std::string& raw) {
    const std::string in = homePath("notice.in"), part = homePath("notice.part");
    writeFile(in, raw);
    const std::string command = "python3 " LARKPOST_TEST_NOTICE_CHECK " '" + in + "' '" + part + "'";
    Checked c;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return c;
    }
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        const std::size_t colon = l.find(": ");
        if (colon == std::string::npos) continue;
        if (l.compare(0, colon, "words") == 0) c.words += l.substr(colon + 2) + "\n";
        else c.fields.emplace(l.substr(0, colon), l.substr(colon + 2));
    }
    EXPECT_EQ(pclose(p), 0) << command;
    c.returned = readFile(part).value_or("");
    return c;
}

// The notice bodies in out/.
std::vector<std::string> noticeBodies() {
    std::vector<std::string> names;
    DIR* d = opendir(queueDir().c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("N.", 0) == 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// The primary's messages that came from the null reverse-path, by the
// envelopes in its transcripts.
std::size_t noticesAt(const FakeRelay& relay) {
    std::size_t n = 0;
    const std::string all = relay.allTranscripts();
    for (std::size_t at = all.find(kNullFrom); at != std::string::npos; at = all.find(kNullFrom, at + 1)) n++;
    return n;
}

class NoticeTest : public SiteTest {
protected:
    // The first run meets the failure and queues the notice; the second
    // sends it. Returns the notice as the primary stored it.
    std::string failThenNotice() {
        firstRun();
        EXPECT_EQ(noticeBodies().size(), 1u);
        const std::size_t before = primary.rawMessages().size();
        nextRun(primary.connections() + 1, secondary.connections() + 1);
        const std::vector<std::string> got = primary.rawMessages();
        EXPECT_EQ(got.size(), before + 1);
        EXPECT_TRUE(noticeBodies().empty());
        EXPECT_FALSE(exists(queueIndex()));
        return got.empty() ? std::string() : got.back();
    }

    // A notice that failed in turn: no second notice was queued, and
    // nothing of it or of its message is left in the queue.
    void expectNoticeEnded() {
        EXPECT_EQ(daemon->out().find("notice queued for", daemon->out().find("notice queued for") + 1), std::string::npos);
        EXPECT_TRUE(noticeBodies().empty());
        EXPECT_FALSE(exists(queueIndex()));
        EXPECT_FALSE(exists(queueBatch()));
    }
};

struct RefusalCase {
    const char* name;
    Step step;
    const char* reply;
    const char* status;
    const char* at;  // the step as the plain words name it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class NoticeRefusalTest : public NoticeTest, public ::testing::WithParamInterface<RefusalCase> {};

// The secondary refuses a message; the next run sends one notice to its
// writer at the primary, which the email package reads as the report.
TEST_P(NoticeRefusalTest, OneNoticeAtThePrimaryFromTheNullPath) {
    const RefusalCase& c = GetParam();
    secondary.on(c.step, {c.reply});
    startRelays();
    const std::string body = "Dear Bob,\n.a line with a period\nKim\n";
    queueMessage(kimTo("out/M.1", kFar, "Hello"), body);
    firstRun();
    EXPECT_EQ(daemon->out(), "relay server: " SECONDARY_LABEL ", to " + kFar + "\nout/M.1: notice queued for " + kWriter + "\n");
    EXPECT_EQ(daemon->err(), "out/M.1: refused by 127.0.0.2: " + std::string(c.reply, strlen(c.reply) - 2) + "\n");
    EXPECT_FALSE(exists("out/M.1"));
    const std::string original = c.step == Step::DataEnd ? stored(secondary.rawMessages().at(0)) : std::string();
    nextRun(primary.connections() + 1, secondary.connections() + 1);
    ASSERT_EQ(primary.rawMessages().size(), 1u);
    EXPECT_EQ(secondary.rawMessages().size(), c.step == Step::DataEnd ? 1u : 0u);
    EXPECT_NE(primary.transcript(1).find(kNullFrom + rcptTo(kWriter) + DATA), std::string::npos) << primary.transcript(1);
    EXPECT_EQ(daemon->out().substr(daemon->out().rfind("relay server")), "relay server: " PRIMARY_LABEL ", to " + kWriter + "\n");

    const Checked n = checkNotice(primary.rawMessages()[0]);
    EXPECT_EQ(n["type"], "multipart/report");
    EXPECT_EQ(n["report-type"], "delivery-status");
    EXPECT_EQ(n["parts"], "text/plain message/delivery-status message/rfc822");
    EXPECT_EQ(n["defects"], "0");
    EXPECT_EQ(n["header.To"], kWriter);
    EXPECT_EQ(n["header.From"], "MAILER-DAEMON@" MAIL_DOMAIN);
    EXPECT_EQ(n["header.Auto-Submitted"], "auto-replied");
    EXPECT_EQ(n["header.MIME-Version"], "1.0");
    EXPECT_EQ(n["header.has-date"], "True");
    EXPECT_EQ(n["header.has-id"], "True");
    EXPECT_EQ(n["status-blocks"], "2");
    EXPECT_EQ(n["message.Reporting-MTA"], "dns; " MAIL_DOMAIN);
    EXPECT_EQ(n["recipient.Final-Recipient"], "rfc822; " + kFar);
    EXPECT_EQ(n["recipient.Action"], "failed");
    EXPECT_EQ(n["recipient.Status"], c.status);
    EXPECT_EQ(n["recipient.Remote-MTA"], "dns; 127.0.0.2");
    EXPECT_EQ(n["recipient.Diagnostic-Code"], "smtp; " + std::string(c.reply, strlen(c.reply) - 2));
    EXPECT_NE(n.words.find("The relay 127.0.0.2 refused it at " + std::string(c.at) + ":"), std::string::npos) << n.words;
    EXPECT_NE(n.words.find("Subject:  Hello"), std::string::npos) << n.words;
    EXPECT_NE(n.words.find("To:       " + kFar), std::string::npos) << n.words;
    // The message as the daemon sent it, or would have.
    EXPECT_EQ(withoutDateAndId(n.returned), header("kim", kFar, "Hello") + framed(body));
    if (c.step == Step::DataEnd) {
        EXPECT_EQ(n.returned, original);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, NoticeRefusalTest,
                         ::testing::Values(RefusalCase{"MailFrom", Step::Mail,
                                                       "553 5.7.1 <kim.bbs@bbs.example.org>: Sender address rejected: not owned by user\r\n",
                                                       "5.7.1", "mail from"},
                                           RefusalCase{"RcptTo", Step::Rcpt, "550 5.1.1 no such user\r\n", "5.1.1", "rcpt to"},
                                           RefusalCase{"EndOfData", Step::DataEnd, "554 message refused\r\n", "5.0.0",
                                                       "end of data"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Deferred past the lifetime: given up, and noticed with the last answer.
TEST_F(NoticeTest, GivenUpAfterTheLifetime) {
    secondary.on(Step::Rcpt, {"451 4.3.0 try again later\r\n"});
    startRelays();
    QueueRecord old = kimTo("out/M.1", kFar);
    old.mailtime = static_cast<std::int32_t>(std::time(nullptr) - QUEUE_LIFETIME - 86400);
    queueMessage(old, "old news\n");
    const Checked n = checkNotice(failThenNotice());
    EXPECT_NE(daemon->err().find("out/M.1: gave up after 6 days: 451 4.3.0 try again later\n"), std::string::npos) << daemon->err();
    EXPECT_EQ(n["recipient.Status"], "4.3.0");
    EXPECT_EQ(n["recipient.Action"], "failed");
    EXPECT_EQ(n["recipient.Remote-MTA"], "dns; 127.0.0.2");
    EXPECT_EQ(n["recipient.Diagnostic-Code"], "smtp; 451 4.3.0 try again later");
    EXPECT_NE(n.words.find("It was tried for 6 days and given up."), std::string::npos) << n.words;
    EXPECT_EQ(withoutDateAndId(n.returned), header("kim", kFar, "Hello") + framed("old news\n"));
}

// An address that cannot go into a command: no relay answered, so no
// Remote-MTA and no Diagnostic-Code; the recipient shown with '?'.
TEST_F(NoticeTest, UnsendableAddress) {
    startRelays();
    queueMessage(kimTo("out/M.1", "bob@bbs.example.org\nrcpt to: eve@x"), "x\n");
    const Checked n = checkNotice(failThenNotice());
    EXPECT_EQ(n["recipient.Final-Recipient"], "rfc822; bob@bbs.example.org?rcpt to: eve@x");
    EXPECT_EQ(n["recipient.Status"], "5.1.3");
    EXPECT_EQ(n.has("recipient.Remote-MTA"), 0u);
    EXPECT_EQ(n.has("recipient.Diagnostic-Code"), 0u);
    EXPECT_NE(n.words.find("It cannot be sent: address holds a line break."), std::string::npos) << n.words;
    EXPECT_EQ(n["parts"], "text/plain message/delivery-status message/rfc822");
    // The line break does not reach the returned header block either.
    EXPECT_EQ(withoutDateAndId(n.returned), header("kim", "bob@bbs.example.org?rcpt to: eve@x", "Hello") + framed("x\n"));
    EXPECT_EQ(primary.count(Step::Mail), 1u);  // the notice's alone
}

// A body over the limit returns its header block alone.
TEST_F(NoticeTest, LongMessageReturnsItsHeaderBlock) {
    secondary.on(Step::Rcpt, {"550 5.1.1 no such user\r\n"});
    startRelays();
    std::string body;
    while (body.size() < 60000) body += "a line of a long letter\n";
    queueMessage(kimTo("out/M.1", kFar), body);
    const Checked n = checkNotice(failThenNotice());
    EXPECT_EQ(n["parts"], "text/plain message/delivery-status text/rfc822-headers");
    EXPECT_EQ(withoutDateAndId(n.returned), header("kim", kFar, "Hello"));
}

// A notice that its relay refuses is reported and deleted; none follows.
TEST_F(NoticeTest, RefusedNoticeIsNeverNoticed) {
    secondary.on(Step::Rcpt, {"550 5.1.1 no such user\r\n"});
    primary.on(Step::Rcpt, {"550 5.1.1 no such mailbox\r\n"});
    startRelays();
    queueMessage(kimTo("out/M.1", kFar), "x\n");
    firstRun();
    const std::vector<std::string> bodies = noticeBodies();
    ASSERT_EQ(bodies.size(), 1u);
    nextRun(primary.connections() + 1, secondary.connections() + 1);
    EXPECT_NE(daemon->err().find("out/" + bodies[0] + ": refused by 127.0.0.1: 550 5.1.1 no such mailbox\n"),
              std::string::npos)
        << daemon->err();
    expectNoticeEnded();
}

// A notice deferred past the lifetime is given up, reported and deleted;
// none follows it. Its record is the one the daemon queued, its stamp set
// six days back and its mark made anew as the queue's format gives it:
// SipHash-2-4 of the first 208 bytes under the site's key, little-endian.
TEST_F(NoticeTest, GivenUpNoticeIsNeverNoticed) {
    secondary.on(Step::Rcpt, {"550 5.1.1 no such user\r\n"});
    primary.otherwise(Step::Rcpt, "451 4.3.0 try again later\r\n");
    startRelays();
    queueMessage(kimTo("out/M.1", kFar), "x\n");
    firstRun();
    const std::vector<std::string> bodies = noticeBodies();
    ASSERT_EQ(bodies.size(), 1u);
    std::string notice = readFile(queueIndex()).value();
    ASSERT_EQ(notice.size(), 216u);
    const std::uint32_t old = static_cast<std::uint32_t>(std::time(nullptr) - QUEUE_LIFETIME - 86400);
    for (int i = 0; i < 4; i++) notice[116 + i] = static_cast<char>(old >> (8 * i));
    static const unsigned char key[SIPHASH_KEY_SIZE] = MESSAGE_ID_KEY;
    const std::uint64_t mark = sipHash24(key, reinterpret_cast<const unsigned char*>(notice.data()), 208);
    for (int i = 0; i < 8; i++) notice[208 + i] = static_cast<char>(mark >> (8 * i));
    writeFile(queueIndex(), notice);
    nextRun(primary.connections() + 1, secondary.connections() + 1);
    EXPECT_NE(daemon->err().find("out/" + bodies[0] + ": gave up after 6 days: 451 4.3.0 try again later\n"),
              std::string::npos)
        << daemon->err();
    EXPECT_EQ(primary.count(Step::Mail), 1u);
    EXPECT_NE(primary.allTranscripts().find(kNullFrom + rcptTo(kWriter)), std::string::npos);
    expectNoticeEnded();
}

// Records the BBS writes, as like a notice as it can make them: one with
// every field a notice has and a writer's method and pointer, one a copy of
// a real notice's record with a byte of its subject changed. Both go as
// the BBS's mail: from the writer's address, with the daemon's header block.
TEST_F(NoticeTest, LookAlikeRecordsAreTheBbsMail) {
    secondary.on(Step::Rcpt, {"550 5.1.1 no such user\r\n"});
    startRelays();
    queueMessage(kimTo("out/M.1", kFar), "x\n");
    firstRun();
    const std::vector<std::string> bodies = noticeBodies();
    ASSERT_EQ(bodies.size(), 1u);
    std::string copy = readFile(queueIndex()).value();
    ASSERT_EQ(copy.size(), 216u);
    const std::string text = readFile("out/" + bodies[0]).value();
    copy[33] = 'u';  // "undelivered"
    copy.replace(0, 33, std::string("out/L.1").append(26, '\0'));
    writeFile("out/L.1", text);
    appendFile(queueIndex(), copy);
    QueueRecord like = kimTo("out/L.2", kWriter, "Undelivered Mail Returned to Sender");
    like.username = "MAILER-DAEMON";
    like.mailtime = static_cast<std::int32_t>(std::time(nullptr));
    like.method = 0x12345678;
    like.niamod = 0x9abcdef0;
    queueMessage(like, text);
    nextRun(primary.connections() + 1, secondary.connections() + 1);
    ASSERT_EQ(primary.rawMessages().size(), 3u);
    EXPECT_EQ(noticesAt(primary), 1u);
    const std::string all = primary.allTranscripts();
    EXPECT_NE(all.find(mailFrom(kWriter) + rcptTo(kWriter) + DATA + header("kim", kWriter, "undelivered Mail Returned to Sender")),
              std::string::npos);
    EXPECT_NE(all.find(mailFrom(kWriter) + rcptTo(kWriter) + DATA + header("kim", kWriter, "Undelivered Mail Returned to Sender")),
              std::string::npos);
}

// Killed (kill -9) right after the notice's append, before or after the
// refused body's deletion: the notice goes once or twice, never not at all.
// While the append waits for the index's lock, which the case holds, the
// refused body is still there: its deletion comes only after the append.
TEST_F(NoticeTest, KillAfterTheAppendLosesNoNotice) {
    secondary.otherwise(Step::Rcpt, "550 5.1.1 no such user\r\n");
    startRelays();
    queueMessage(kimTo("out/M.1", kFar), "x\n");
    ASSERT_EQ(::rename(queueIndex().c_str(), queueBatch().c_str()), 0);  // claimed, as a killed run leaves it
    writeFile(queueIndex(), "");
    const int held = ::open(queueIndex().c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    DaemonOptions opts;
    opts.pty = true;
    daemon = std::make_unique<Daemon>(opts);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(waitFor([] { return !noticeBodies().empty(); }, 5000)) << daemon->err();
    sleepMs(300);
    EXPECT_TRUE(exists("out/M.1")) << "the refused body went before its notice was queued";
    flock(held, LOCK_UN);
    close(held);
    struct stat st;
    ASSERT_TRUE(waitFor([&] { return ::stat(queueIndex().c_str(), &st) == 0 && st.st_size >= 216; }, 5000, 1));
    daemon->signal(SIGKILL);
    daemon->stop();
    firstRun();
    for (int i = 0; i < 3 && (exists(queueIndex()) || exists(queueBatch())); i++)
        nextRun(primary.connections() + 1, secondary.connections() + 1);
    const std::size_t sent = noticesAt(primary);
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, 2u);
    EXPECT_FALSE(exists(queueIndex()));
    EXPECT_FALSE(exists(queueBatch()));
}

}  // namespace
}  // namespace lp
