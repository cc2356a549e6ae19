// A sandbox site for delivery tests: the home directory, both fake relays and
// a daemon whose standard output is a terminal, so route lines show at once.
#ifndef LARKPOST_TESTS_SITE_H
#define LARKPOST_TESTS_SITE_H

#include <memory>
#include <string>

#include "config.h"
#include "fake_relay.h"
#include "harness.h"

namespace lp {

// Framing of the build under test, for the expected wire bytes.
#if STANDARD_SMTP
inline const std::string EOL = "\r\n";
inline std::string mailFrom(const std::string& a) { return "mail from:<" + a + ">\r\n"; }
inline std::string rcptTo(const std::string& a) { return "rcpt to:<" + a + ">\r\n"; }
#else
inline const std::string EOL = "\n";
inline std::string mailFrom(const std::string& a) { return "mail from: " + a + "\n"; }
inline std::string rcptTo(const std::string& a) { return "rcpt to: " + a + "\n"; }
#endif
inline std::string line(const std::string& s) { return s + EOL; }
// The introduction: "ehlo" in standard framing, "helo" in the dialect.
inline const std::string HELO = line(STANDARD_SMTP ? "ehlo " MAIL_DOMAIN : "helo " MAIL_DOMAIN);
inline const std::string QUIT = line("quit");
inline const std::string DATA = line("data");
inline const std::string RSET = line("rset");

// The header block for a sender id, recipient and subject.
inline std::string header(const std::string& sender, const std::string& rcpt,
                          const std::string& subject) {
    return line("From: " + sender + ".bbs@" MAIL_DOMAIN) + line("To: " + rcpt) +
           line("Subject: " + subject) + EOL;
}

#if STANDARD_SMTP
// The same for a body that goes quoted-printable, at a site that names no
// character set.
inline std::string quotedHeader(const std::string& sender, const std::string& rcpt, const std::string& subject) {
    std::string head = header(sender, rcpt, subject);
    return head.insert(head.size() - EOL.size(),
                       "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n");
}
#endif

// Every command of one message that the relay accepts; `data` is what follows
// the "data" command up to and including the end-of-data mark.
inline std::string accepted(const std::string& sender, const std::string& rcpt,
                            const std::string& data) {
    return mailFrom(sender + ".bbs@" MAIL_DOMAIN) + rcptTo(rcpt) + DATA + data;
}

// Where the fake relays listen: at the relays' addresses, or, for a site
// that names a relay by host name, at the address the case's build gives.
#ifndef LARKPOST_TEST_PRIMARY_AT
#define LARKPOST_TEST_PRIMARY_AT PRIMARY_RELAY
#endif
#ifndef LARKPOST_TEST_SECONDARY_AT
#define LARKPOST_TEST_SECONDARY_AT SECONDARY_RELAY
#endif

class SiteTest : public SandboxTest {
protected:
    FakeRelay primary{LARKPOST_TEST_PRIMARY_AT};
    FakeRelay secondary{LARKPOST_TEST_SECONDARY_AT};
    std::unique_ptr<Daemon> daemon;

    void TearDown() override {
        if (daemon) daemon->stop();
        primary.stop();
        secondary.stop();
    }

    void startRelays() {
        ASSERT_TRUE(primary.start());
        ASSERT_TRUE(secondary.start());
    }

    // Starts the daemon (stdout on a terminal) and waits until its first run
    // is over and every connection it opened has ended.
    void firstRun(DaemonOptions opts = {}) {
        opts.pty = true;
        daemon = std::make_unique<Daemon>(std::move(opts));
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(daemon->waitTitle(kSleeping, 15000)) << "title: " << daemon->title();
        settle();
    }

    // Asks for the next run with SIGHUP, once the daemon is asleep (a SIGHUP
    // that lands between the title and the sleep is not remembered), waits
    // until both relays have seen `primaryConns` / `secondaryConns`
    // connections end, and then until the run is over and the daemon
    // sleeps again.
    void nextRun(std::size_t primaryConns, std::size_t secondaryConns) {
        const std::size_t before = primary.connections() + secondary.connections();
        ASSERT_TRUE(daemon->wake(15000)) << "title: " << daemon->title();
        ASSERT_TRUE(waitFor([&] { return primary.connections() + secondary.connections() > before; }, 15000))
            << "the SIGHUP started no run";
        ASSERT_TRUE(primary.waitEnded(primaryConns, 15000));
        ASSERT_TRUE(secondary.waitEnded(secondaryConns, 15000));
        ASSERT_TRUE(daemon->waitAsleep(15000)) << "title: " << daemon->title();
    }

    void settle() {
        ASSERT_TRUE(primary.waitEnded(primary.connections(), 15000));
        ASSERT_TRUE(secondary.waitEnded(secondary.connections(), 15000));
    }
};

}  // namespace lp

#endif
