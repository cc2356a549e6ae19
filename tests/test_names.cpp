// Relays given by host name: looked up at each connection, tried at each
// address the name has, a line for each address that fails
// ("name[address]: why") and one for a name without any; a relay whose
// name does not resolve is one that could not be reached.
//
// Site build: the site whose primary is localhost (the fake relay on
// 127.0.0.1) and whose secondary is nonexistent.invalid, which never
// resolves (larkpost_names_tests; tests/CMakeLists.txt).
#include <string>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

static_assert(std::string_view(PRIMARY_RELAY) == "localhost" &&
                  std::string_view(SECONDARY_RELAY) == "nonexistent.invalid",
              "the site of these cases names its relays");

std::string routeLine(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt + "\n";
}

// Standard error as these cases compare it: without the lines for an ::1
// that localhost may also have here (no relay listens there), and with a
// resolver that does not answer said as one that finds no host. Either is
// a documented line; any other line stays and fails the case.
std::string shown(std::string err) {
    for (const std::string drop : {"localhost[::1]: Connection refused\n"}) {
        for (size_t at; (at = err.find(drop)) != std::string::npos;) err.erase(at, drop.size());
    }
    const std::string noAnswer = "nonexistent.invalid: no answer from the resolver within 2 s\n";
    size_t at = err.find(noAnswer);
    if (at != std::string::npos) err.replace(at, noAnswer.size(), "nonexistent.invalid: host not found\n");
    return err;
}

// The primary is reached by its name; the secondary, whose name has no
// address, is said in one line, and its message falls back to the primary.
TEST_F(SiteTest, ARelayIsReachedByItsNameAndANameWithoutAddressIsSaidOnce) {
    ASSERT_TRUE(primary.start());
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "x\n");
    queueMessage(rec("out/M.2", "carol@mail.example.com"), "y\n");
    firstRun();
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, "bob@bbs.example.org") +
                                 routeLine(SECONDARY_LABEL, "carol@mail.example.com"));
    EXPECT_EQ(shown(daemon->err()), "nonexistent.invalid: host not found\n");
    ASSERT_EQ(primary.connections(), 1u);
    auto data = [](const std::string& rcpt, const std::string& body) {
        return header("alice", rcpt, "Hi") + (STANDARD_SMTP ? body + "\r\n.\r\n" : body + "\n\n.\n");
    };
    EXPECT_EQ(primary.transcript(0), HELO + accepted("alice", "bob@bbs.example.org", data("bob@bbs.example.org", "x")) +
                                         accepted("alice", "carol@mail.example.com", data("carol@mail.example.com", "y")) +
                                         QUIT);
    EXPECT_EQ(primary.messages().size(), 2u);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
}

// Nothing listens at the primary's address: its line names it with the
// address tried, and the mail is kept for the next run.
TEST_F(SiteTest, AnAddressThatRefusesIsSaidWithTheName) {
    queueMessage(rec("out/M.1", "bob@bbs.example.org"), "x\n");
    firstRun();
    EXPECT_EQ(shown(daemon->err()), "localhost[127.0.0.1]: Connection refused\nconnect server failed...\n");
    EXPECT_TRUE(exists("out/M.1"));
}

}  // namespace
}  // namespace lp
