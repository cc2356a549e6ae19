// A relay given as an IPv6 address is reached over IPv6, as the dotted quad
// is over IPv4: the same bytes on the wire, the address in its lines, the
// same fallback when it cannot be reached. Skipped where the host has no
// ::1.
//
// Site build: the site whose primary relay is ::1, in the tree's framing
// (larkpost_ipv6_tests; tests/CMakeLists.txt).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

static_assert(std::string_view(PRIMARY_RELAY) == "::1", "the site of these cases has its primary on ::1");

class Ipv6Test : public SiteTest {
protected:
    void SetUp() override {
        if (!haveIpv6Loopback()) GTEST_SKIP() << "no ::1 on this host to bind to";
        SiteTest::SetUp();
    }
};

std::string routeLine(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt + "\n";
}

// A message for each relay: the primary's over IPv6, byte for byte as over
// IPv4, the secondary's over IPv4 beside it.
TEST_F(Ipv6Test, EachRelayTakesItsMessageOverItsFamily) {
    startRelays();
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "x\n");
    queueMessage(rec("out/M.2", "carol@mail.example.com"), "y\n");
    firstRun();
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, "bob@bbs.example.org") +
                                 routeLine(SECONDARY_LABEL, "carol@mail.example.com"));
    EXPECT_EQ(daemon->err(), "");
    ASSERT_EQ(primary.connections(), 1u);
    const std::string data = header("alice", "bob@bbs.example.org", "Hi") + (STANDARD_SMTP ? "x\r\n.\r\n" : "x\n\n.\n");
    EXPECT_EQ(primary.transcript(0), HELO + accepted("alice", "bob@bbs.example.org", data) + QUIT);
    EXPECT_EQ(secondary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
}

// The secondary down: its message falls back to the primary over IPv6.
TEST_F(Ipv6Test, FallbackReachesThePrimaryOverIpv6) {
    ASSERT_TRUE(primary.start());
    queueMessage(rec("out/M.1", "carol@mail.example.com"), "x\n");
    firstRun();
    EXPECT_EQ(daemon->err(), SECONDARY_RELAY ": Connection refused\n");
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));
}

// The primary down: its line names the IPv6 address, and the mail stays.
TEST_F(Ipv6Test, AnUnreachableIpv6RelayIsSaidByItsAddress) {
    ASSERT_TRUE(secondary.start());
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "x\n");
    firstRun();
    EXPECT_EQ(daemon->err(), "::1: Connection refused\nconnect server failed...\n");
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_TRUE(exists("out/M.1"));
}

}  // namespace
}  // namespace lp
