// A site built with LARKPOST_REPORT_SENT: after the relay's 250 to the end
// of the data, one line on standard output names the message, the relay
// that took it (the primary, after a fallback) and its reply, cleaned and
// cut as a refusal's is. Nothing else that becomes of a message says so.
//
// Site build: the site that reports sent messages, in the tree's framing
// (larkpost_sent_tests; tests/CMakeLists.txt).
#include <string>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

static_assert(REPORT_SENT == 1, "the site of these cases reports sent mail");

std::string routeLine(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt + "\n";
}

// One message for each relay, one refused, one deferred and one whose reply
// is long and holds a control byte.
TEST_F(SiteTest, EachAcceptedMessageIsSaidOnceWithItsRelayAndReply) {
    const std::string longReply = "250 2.0.0 Ok:\x01queued " + std::string(300, 'q');
    primary.on(Step::Rcpt, {"250 ok\r\n", "550 5.1.1 no such user\r\n"});
    primary.on(Step::DataEnd, {"250 2.0.0 Ok: queued as 4F2A1\r\n"});
    secondary.on(Step::Rcpt, {"250 ok\r\n", "451 4.7.1 try again later\r\n"});
    secondary.on(Step::DataEnd, {"250-2.0.0 taken\r\n250 more\r\n", longReply + "\r\n"});
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "one\n");
    queueMessage(rec("out/M.2", "nobody@bbs.example.org"), "two\n");
    queueMessage(rec("out/M.3", "carol@mail.example.com"), "three\n");
    queueMessage(rec("out/M.4", "gina@mail.example.com"), "four\n");
    queueMessage(rec("out/M.5", "hank@mail.example.com"), "five\n");
    firstRun();
    const std::string cut = "250 2.0.0 Ok:?queued " + std::string(200 - 21, 'q');
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, "bob@bbs.example.org") +
                                 "out/M.1: sent by 127.0.0.1: 250 2.0.0 Ok: queued as 4F2A1\n" +
                                 routeLine(PRIMARY_LABEL, "nobody@bbs.example.org") +
                                 routeLine(SECONDARY_LABEL, "carol@mail.example.com") +
                                 "out/M.3: sent by 127.0.0.2: 250-2.0.0 taken\n" +
                                 routeLine(SECONDARY_LABEL, "gina@mail.example.com") +
                                 routeLine(SECONDARY_LABEL, "hank@mail.example.com") +
                                 "out/M.5: sent by 127.0.0.2: " + cut + "\n");
    EXPECT_EQ(daemon->err(), "out/M.2: refused by 127.0.0.1: 550 5.1.1 no such user\n"
                             "out/M.4: deferred by 127.0.0.2: 451 4.7.1 try again later\n");
}

// The secondary is down: its message goes through the primary, and the
// line names the relay that took it.
TEST_F(SiteTest, AfterAFallbackTheLineNamesThePrimary) {
    ASSERT_TRUE(primary.start());
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    EXPECT_EQ(daemon->out(), routeLine(SECONDARY_LABEL, "carol@mail.example.com") + "out/M.1: sent by 127.0.0.1: 250 ok\n");
    EXPECT_EQ(daemon->err(), "127.0.0.2: Connection refused\n");
    EXPECT_EQ(primary.messages().size(), 1u);
}

// A message whose verdict never came may have been taken: it is not said
// to be sent.
TEST_F(SiteTest, NoLineWithoutTheVerdict) {
    primary.on(Step::DataEnd, {Reply::stall()});
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "one\n");
    firstRun();
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, "bob@bbs.example.org"));
    EXPECT_EQ(daemon->err(), "127.0.0.1: connection lost after end of data: Connection timed out; out/M.1 may arrive twice\n");
}

}  // namespace
}  // namespace lp
