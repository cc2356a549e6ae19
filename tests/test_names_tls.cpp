// A relay given by host name with STARTTLS: SNI and the certificate check
// take that name (no LARKPOST_PRIMARY_NAME), and the line for each message
// a relay accepted quotes the relay as the build names it.
//
// Site build: the site whose primary is localhost with STARTTLS and whose
// secondary is 127.0.0.2 in clear text, reporting sent mail
// (larkpost_names_tls_tests; tests/CMakeLists.txt), built where OpenSSL
// and the openssl command are found.
#include <string>

#include "records_util.h"
#include "site.h"
#include "tls_pki.h"

namespace lp {
namespace {

static_assert(std::string_view(PRIMARY_RELAY) == "localhost" && std::string_view(PRIMARY_NAME) == "localhost" &&
                  REPORT_SENT == 1,
              "the site of these cases names its primary, checks TLS against it and reports sent mail");

const std::string kLocal = "bob@bbs.example.org";      // goes to the primary
const std::string kOutside = "carol@mail.example.com";  // goes to the secondary
const std::string EHLO = "ehlo " MAIL_DOMAIN "\r\n";

std::string routeLine(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt + "\n";
}

class NamedTlsTest : public SiteTest {
protected:
    TestPki pki;

    void SetUp() override {
        SiteTest::SetUp();
        ASSERT_TRUE(makeTestPki(homePath("pki"), pki));
        writeFile(TLS_CA_FILE, readFile(pki.caCert).value_or(""), 0644);
    }

    // The primary presents `cert` after STARTTLS.
    void presents(const TestPki::Pair& cert) {
        Esmtp e;
        e.tls = Esmtp::Tls::StartTls;
        e.certFile = cert.cert;
        e.keyFile = cert.key;
        primary.esmtp(e);
    }

    // One run, then the daemon is stopped: what it wrote is all in.
    void run() {
        firstRun();
        daemon->stop();
    }
};

// A certificate for localhost: the primary's mail goes inside TLS, the
// server name asked for is localhost, and each sent line names its relay
// as the build does.
TEST_F(NamedTlsTest, ACertificateForTheNameIsAccepted) {
    TestPki::Pair cert;
    ASSERT_TRUE(makeTrustedCert(homePath("pki"), "localhost", "localhost", {"localhost"}, cert));
    presents(cert);
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    queueMessage(rec("out/M.2", kOutside), "two\n");
    run();
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, kLocal) + "out/M.1: sent by localhost: 250 ok\n" +
                                 routeLine(SECONDARY_LABEL, kOutside) + "out/M.2: sent by 127.0.0.2: 250 ok\n");
    EXPECT_EQ(daemon->err(), "");
    ASSERT_EQ(primary.connections(), 1u);
    EXPECT_TRUE(primary.tlsEstablished(0)) << primary.tlsError(0);
    EXPECT_EQ(primary.tlsServerName(0), "localhost");
    const std::string intro = EHLO + "starttls\r\n" + FakeRelay::kTlsBegins + EHLO + mailFrom("alice.bbs@" MAIL_DOMAIN);
    EXPECT_EQ(primary.transcript(0).rfind(intro, 0), 0u) << primary.transcript(0);
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
}

// The secondary down: its message goes through the primary, and the line
// names the primary by its name.
TEST_F(NamedTlsTest, AfterAFallbackTheLineNamesThePrimaryByName) {
    TestPki::Pair cert;
    ASSERT_TRUE(makeTrustedCert(homePath("pki"), "localhost", "localhost", {"localhost"}, cert));
    presents(cert);
    ASSERT_TRUE(primary.start());
    queueMessage(rec("out/M.1", kOutside), "x\n");
    run();
    EXPECT_EQ(daemon->out(), routeLine(SECONDARY_LABEL, kOutside) + "out/M.1: sent by localhost: 250 ok\n");
    EXPECT_EQ(daemon->err(), "127.0.0.2: Connection refused\n");
    EXPECT_EQ(primary.messages().size(), 1u);
}

// A certificate for relay.test only: the handshake fails on the name, said
// with the name and the address, and the batch waits.
TEST_F(NamedTlsTest, ACertificateForAnotherNameIsRefused) {
    presents(pki.relay);
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    run();
    EXPECT_EQ(daemon->err(), "localhost[127.0.0.1]: TLS handshake failed: certificate is for relay.test, not localhost\n"
                             "connect server failed...\n");
    EXPECT_EQ(daemon->out(), "");
    EXPECT_EQ(primary.messages().size(), 0u);
    EXPECT_TRUE(exists("out/M.1"));
}

}  // namespace
}  // namespace lp
