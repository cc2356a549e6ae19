// The relays' certificates checked against a hashed CA directory, looked up
// on demand: the daemon built for a site whose CA setting is a directory
// (the primary with STARTTLS, the secondary with TLS from the first byte,
// both named relay.test, no AUTH). The directory holds certificates under
// their subjects' hashes, as update-ca-certificates leaves /etc/ssl/certs.
//
// Site build: the CA directory's site, in standard framing
// (larkpost_tls_ca_dir_tests; tests/CMakeLists.txt), built where OpenSSL and
// the openssl command are found.
#include <sys/stat.h>

#include <string>

#include "records_util.h"
#include "site.h"
#include "tls_pki.h"

namespace lp {
namespace {

const std::string kLocal = "bob@bbs.example.org";      // goes to the primary
const std::string kOutside = "carol@mail.example.com";  // goes to the secondary
const std::string CONNECT_FAILED = "connect server failed...\n";

class TlsCaDirTest : public SiteTest {
protected:
    TestPki pki;

    void SetUp() override {
        SiteTest::SetUp();
        ASSERT_TRUE(makeTestPki(homePath("pki"), pki));
        ASSERT_EQ(::mkdir(TLS_CA_FILE, 0755), 0);
        Esmtp e;
        e.certFile = pki.relay.cert;
        e.keyFile = pki.relay.key;
        e.tls = Esmtp::Tls::StartTls;
        primary.esmtp(e);
        e.tls = Esmtp::Tls::Implicit;
        secondary.esmtp(e);
        startRelays();
        queueMessage(rec("out/M.1", kLocal), "one\n");
        queueMessage(rec("out/M.2", kOutside), "two\n");
    }

    void expectDelivered() {
        for (FakeRelay* r : {&primary, &secondary}) {
            const std::size_t last = r->connections() - 1;
            EXPECT_TRUE(r->tlsEstablished(last)) << r->address() << ": " << r->tlsError(last);
            EXPECT_EQ(r->messages().size(), 1u) << r->address();
        }
        EXPECT_FALSE(exists("out/M.1"));
        EXPECT_FALSE(exists("out/M.2"));
        EXPECT_FALSE(exists(queueBatch()));
    }
};

// Only the test CA there: both relays' chains verify, nothing is said.
TEST_F(TlsCaDirTest, ChainVerifiesAgainstTheCaInTheDirectory) {
    ASSERT_TRUE(addHashed(pki.caCert, TLS_CA_FILE));
    firstRun();
    daemon->stop();
    EXPECT_EQ(daemon->err(), "");
    expectDelivered();
}

// Another CA there: the chain does not verify, with the line a CA file
// gives, naming the directory; no relay is trusted and the batch waits.
// Once the operator adds the relay's CA, the next run takes it, without a
// restart.
TEST_F(TlsCaDirTest, WrongCaIsRefusedUntilTheRightOneIsAdded) {
    ASSERT_TRUE(addHashed(homePath("pki/other-ca.pem"), TLS_CA_FILE));
    firstRun();
    const std::string refused = "127.0.0.1: TLS handshake failed: unable to get local issuer certificate "
                                "(checked against " TLS_CA_FILE ")\n" + CONNECT_FAILED;
    EXPECT_TRUE(daemon->waitErr(refused, 5000)) << daemon->err();
    EXPECT_FALSE(primary.tlsEstablished(0));
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists(queueBatch()));

    ASSERT_TRUE(addHashed(pki.caCert, TLS_CA_FILE));
    nextRun(2, 1);
    daemon->stop();
    EXPECT_EQ(daemon->err(), refused);
    expectDelivered();
}

}  // namespace
}  // namespace lp
