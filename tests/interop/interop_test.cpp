// The daemon against real relays: one batch through each relay, and what the
// relay stored, read back. This executable is built for one framing (the
// site's STANDARD_SMTP); it runs the relays that accept that framing.
//
// Site build: one interop site for each framing and TLS mode (default,
// standard, starttls, tls), and the IPv6 sites whose primary is Postfix on
// ::1, given as that address (ipv6-default, ipv6-standard) or by a name
// that only this process's /etc/hosts gives (name6-default, name6-standard,
// name6-starttls); an executable each (tests/interop/CMakeLists.txt).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "harness.h"
#include "mail_text.h"
#include "message_id.h"
#include "relays.h"

#ifndef LARKPOST_INTEROP_WORK
#error "LARKPOST_INTEROP_WORK must name the folder for the relays' logs"
#endif
#ifndef LARKPOST_INTEROP_CREDENTIALS
#error "LARKPOST_INTEROP_CREDENTIALS must name the site's credentials directory"
#endif

namespace lp::interop {
namespace {

namespace fs = std::filesystem;

static_assert(PRIMARY_TLS == SECONDARY_TLS, "an interop site has one TLS mode for both relays");
// Where the primary relay listens: its address, or for a primary given by
// host name, the address LARKPOST_INTEROP_HOSTS gives that name.
#ifndef LARKPOST_INTEROP_PRIMARY_AT
#define LARKPOST_INTEROP_PRIMARY_AT PRIMARY_RELAY
#endif
const std::string kPrimaryAt = LARKPOST_INTEROP_PRIMARY_AT;
// An IPv6 site (the primary on ::1) runs Postfix as shipped alone.
const bool kIpv6Site = kPrimaryAt == "::1";
const Tls kTls = PRIMARY_TLS == 1 ? Tls::StartTls : PRIMARY_TLS == 2 ? Tls::FirstByte : Tls::Off;
const char* const kFraming = STANDARD_SMTP ? "standard" : "default";
const char* const kSecurity = kTls == Tls::StartTls    ? ", STARTTLS and AUTH"
                              : kTls == Tls::FirstByte ? ", TLS from the first byte and AUTH"
                                                       : "";
// How the summary names an IPv6 site's primary: its address, or its name
// and the address the name has.
const std::string kPrimaryShown =
    !kIpv6Site ? ""
    : kPrimaryAt == PRIMARY_RELAY ? std::string(", primary ") + PRIMARY_RELAY
                                  : std::string(", primary ") + PRIMARY_RELAY + " at " + kPrimaryAt;

// How a relay meets the default framing's dialect (bare line feeds, bare
// addresses): it stores the batch, refuses every message at "mail from" (a
// strict relay wants the address in angle brackets), or cannot take it at
// all (it waits for "<CR><LF>.<CR><LF>" forever) and has no case there.
enum class Dialect { Stores, Refuses, NotRun };

struct RelayCase {
    const char* name;
    std::function<std::unique_ptr<Relay>()> make;
    Dialect defaultFraming;
    bool tls;  // a case for the TLS sites
};

// Every relay takes the standard framing. The TLS sites (standard framing)
// run each relay that has a case for them once in their mode.
const std::vector<RelayCase>& allRelays() {
    static const std::vector<RelayCase> cases = {
        {"Postfix", [] { return makePostfix(false, kTls); }, Dialect::Stores, true},
        {"PostfixNormalize", [] { return makePostfix(true); }, Dialect::NotRun, false},
        {"PostfixStrict", [] { return makeStrictPostfix(kTls); }, Dialect::Refuses, true},
        {"Exim", [] { return makeExim(kTls); }, Dialect::Stores, true},
        {"Opensmtpd", [] { return makeOpensmtpd(); }, Dialect::Refuses, false},
        {"Aiosmtpd", [] { return makeAiosmtpd(kTls); }, Dialect::NotRun, true},
    };
    return cases;
}

void PrintTo(const RelayCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<RelayCase> relaysForThisFraming() {
    if (kIpv6Site) return {{"Postfix", [] { return makePostfix(false, kTls, "::1"); }, Dialect::Stores, true}};
    std::vector<RelayCase> out;
    for (const RelayCase& c : allRelays())
        if (kTls != Tls::Off ? c.tls : STANDARD_SMTP || c.defaultFraming != Dialect::NotRun) out.push_back(c);
    return out;
}

#if !NOTICES
// One queued message and what should become of it.
struct Message {
    QueueRecord record;
    std::string body;
    const char* listener;  // "primary" or "secondary": where the route sends it
    bool refused;          // the relay's policy refuses it
};

std::string repeatLines(int n) {
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "Line " + std::to_string(i) + " of a longer message, to fill more than one write.\n";
        if (i % 17 == 0) s += ".a line that begins with a period\n";
    }
    return s;
}

// A paragraph of 5000 octets on one line, words and "=" and a blank at its
// end, between short lines, one of which begins with a period.
std::string longParagraph() {
    std::string line;
    for (int i = 0; line.size() < 4998; i++) line += "word" + std::to_string(i) + (i % 50 == 7 ? "=x " : " ");
    line.resize(4999);
    return "Dear all,\n" + line + " \n.signed\n";
}

// The batch: every route string, the upper-case miss, dot-stuffing, a body
// with and without a final line feed, an empty body, 8-bit subject bytes,
// the two refusals each followed by a message on the same connection, and
// in standard framing a line of 5000 octets.
std::vector<Message> batch() {
    auto msg = [](const char* file, const char* sender, const char* rcpt, const char* subject,
                  std::string body, const char* listener, bool refused) {
        Message m;
        m.record.filepath = file;
        m.record.sender = sender;
        m.record.username = sender;
        m.record.rcpt = rcpt;
        m.record.subject = subject;
        // Queued ten minutes ago, each a second after the one before.
        static const std::int32_t queued = static_cast<std::int32_t>(std::time(nullptr)) - 600;
        m.record.mailtime = queued + file[6] - '0';
        m.body = std::move(body);
        m.listener = listener;
        m.refused = refused;
        return m;
    };
    std::vector<Message> all = {
        msg("out/M.1.A", "alice", "alice@cs.edu.example", "Dots and a final line feed",
            "Hello\n.leading dot\n.\n..two dots\n", "primary", false),
        msg("out/M.2.A", "bob", kRefusedRcpt, "Refused at rcpt", "never stored\n", "secondary", true),
        msg("out/M.3.A", "carol", "carol@outside.example", "After a refused recipient",
            "No final line feed", "secondary", false),
        msg("out/M.4.A", "spammer", "dave@sister.example.net", "Refused at data", "never stored\n",
            "primary", true),
        msg("out/M.5.A", "erin", "erin@bbs.example.org", "After a refused sender", repeatLines(120),
            "primary", false),
        msg("out/M.6.A", "frank", "Frank@BBS.EXAMPLE.ORG", "Gr\xc3\xbc\xc3\x9f" "e, 8-bit bytes", "",
            "secondary", false),
        msg("out/M.7.A", "grace", "grace@news.bbsnet.example", "A last lone period",
            ".\nmiddle\n.", "primary", false),
    };
    // Standard framing sends a paragraph on one line of 5000 octets
    // quoted-printable, and no relay stores or refuses a line that long.
    if (STANDARD_SMTP)
        all.push_back(msg("out/M.8.A", "heidi", "heidi@bbs.example.org", "One long paragraph", longParagraph(),
                          "primary", false));
    return all;
}

// The body the relay should have stored (lines ending in LF): the file's
// bytes, plus a line end for a last line without one. In the default framing
// the end-of-data mark "\n.\n" also adds one empty line after a body that
// already ends with a line end (or is empty).
std::string expectedBody(const std::string& body) {
    if (!body.empty() && body.back() != '\n') return body + "\n";
    return STANDARD_SMTP ? body : body + "\n";
}

// The three header lines; in standard framing also the date the BBS queued
// the message at and the message id the daemon makes of that time and the
// body file's name (util/message_id.cpp).
std::string expectedHead(const Message& m) {
    std::string head = "From: " + m.record.sender + ".bbs@" MAIL_DOMAIN "\n" + "To: " + m.record.rcpt + "\n" +
                       "Subject: " + m.record.subject + "\n";
    if (STANDARD_SMTP) {
        const std::time_t when = m.record.mailtime;
        std::tm tm{};
        ::gmtime_r(&when, &tm);
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
        char id[320];
        putMessageId(id, sizeof id, m.record.mailtime, m.record.filepath.c_str());
        head += std::string("Date: ") + date + "\nMessage-ID: " + id + "\n";
    }
    return head;
}

bool sentQuoted(const Message& m) { return STANDARD_SMTP && longestLine(m.body) > 998; }

// The message as stored (lines ending in LF, the relay's own header fields
// left out): the header block and the body as the file holds it, or for a
// body sent quoted-printable the MIME lines and a body that decodes to it.
void expectStored(const Message& m, const std::string& stored) {
    if (!sentQuoted(m)) {
        EXPECT_EQ(stored, expectedHead(m) + "\n" + expectedBody(m.body));
        return;
    }
    const std::string head = expectedHead(m) +
                             "MIME-Version: 1.0\nContent-Type: text/plain\nContent-Transfer-Encoding: "
                             "quoted-printable\n\n";
    ASSERT_EQ(stored.substr(0, head.size()), head);
    std::string fault;
    EXPECT_EQ(decodeQuotedPrintable(stored.substr(head.size()), "\n", &fault), expectedBody(m.body));
    EXPECT_EQ(fault, "");
}

// Header fields a relay adds on its own when it stores a message.
bool relayAdded(const std::string& field) {
    std::string name = field.substr(0, field.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    for (const char* n : {"return-path", "received", "delivered-to", "x-original-to", "envelope-to"})
        if (name == n) return true;
    return false;
}

// The stored message without the relay's own (possibly folded) header fields.
std::string withoutRelayHeaders(const std::string& raw) {
    std::size_t end = raw.find("\n\n");
    if (end == std::string::npos) return raw;
    std::istringstream in(raw.substr(0, end + 1));
    std::vector<std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += "\n" + line;
        else
            fields.push_back(line);
    }
    std::string out;
    for (const std::string& f : fields)
        if (!relayAdded(f)) out += f + "\n";
    return out + raw.substr(end + 1);
}
#endif

std::string toLf(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

#if !NOTICES
std::size_t bareLineFeeds(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i++)
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) n++;
    return n;
}
#endif

std::string headerValue(const std::string& msg, const std::string& name) {
    std::istringstream in(msg);
    std::string line;
    while (std::getline(in, line) && !line.empty())
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return "";
}

// The CI log reads this file to show which relays ran and what they stored.
void noteRelayTried(const std::string& line) {
    std::ofstream(LARKPOST_INTEROP_SUMMARY, std::ios::app) << line << "\n";
    std::cout << "[ relay    ] " << line << std::endl;
}

// The relays' files go into a directory made for the case under /tmp and
// removed after it, not into the build tree: the relays run as users of
// their own (postfix, nobody, Debian-exim), who may not enter a checkout
// under a home of mode 700, and Postfix names its sockets after its queue
// directory (<queue>/public/postlog), which a deep tree pushes past the
// 107 bytes a socket's name may hold. The relay's log is kept in the build
// tree (LARKPOST_INTEROP_WORK/<case>.log). $LARKPOST_INTEROP_TMP, when set,
// stands for /tmp: the CI run names its own, to tell its relays' processes
// from any other's.
class Interop : public ::testing::TestWithParam<RelayCase> {
protected:
    void SetUp() override {
        relay = GetParam().make();
        const std::string why = relay->unavailable();
        // ctest prints the message after its summary (tests/skipped.sh).
        if (!why.empty()) GTEST_SKIP() << why;
        const char* base = std::getenv("LARKPOST_INTEROP_TMP");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/larkpost-interop.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << std::strerror(errno);
        top = tmpl;
        // Root's; the relays' users may pass through but not list it.
        ASSERT_EQ(::chmod(top.c_str(), 0711), 0) << top << ": " << std::strerror(errno);
        dir = top + "/" + GetParam().name;
        fs::create_directories(dir);
        resetHome();
#ifdef LARKPOST_INTEROP_HOSTS
        ASSERT_TRUE(hostsOfOurOwn());
#endif
        if (kTls != Tls::Off) setUpTls();
    }

#ifdef LARKPOST_INTEROP_HOSTS
    // The primary's name as the daemon looks it up: LARKPOST_INTEROP_HOSTS
    // as /etc/hosts, bound over the system's in a mount namespace of this
    // process's own (as root, which the relays need anyway), so that the
    // daemon it starts sees it and nothing else on the machine does.
    bool hostsOfOurOwn() {
        const std::string file = dir + "/hosts";
        std::ofstream(file) << "127.0.0.1 localhost\n" << LARKPOST_INTEROP_HOSTS << "\n";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "no mount namespace with an /etc/hosts of its own: " << std::strerror(errno);
            return false;
        }
        hostsMounted = true;
        return true;
    }
#endif

    // A fresh test CA and relay.test certificate for the relay (dir/tls),
    // the CA where the daemon's site looks for it, and the two auth files:
    // the primary's by its path, the secondary's by a bare name in
    // $CREDENTIALS_DIRECTORY, as systemd's LoadCredential= gives it.
    void setUpTls() {
        const std::string why = makeTestPki(dir + "/tls");
        ASSERT_EQ(why, "");
        fs::create_directories(fs::path(TLS_CA_FILE).parent_path());
        fs::copy_file(dir + "/tls/ca.pem", TLS_CA_FILE, fs::copy_options::overwrite_existing);
        static_assert(std::string_view(SECONDARY_AUTH_FILE).find('/') == std::string_view::npos);
        const std::string secondary = LARKPOST_INTEROP_CREDENTIALS "/" SECONDARY_AUTH_FILE;
        for (const auto& [path, user] : {std::pair<std::string, const char*>{PRIMARY_AUTH_FILE, kPrimaryUser},
                                         {secondary, kSecondaryUser}}) {
            std::ofstream(path, std::ios::trunc) << user << "\n" << kPassword << "\n";
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
        }
    }
    void TearDown() override {
        if (relay) relay->stop();
        if (hostsMounted) ::umount("/etc/hosts");
        if (top.empty()) return;
        fs::create_directories(LARKPOST_INTEROP_WORK);
        std::ofstream(std::string(LARKPOST_INTEROP_WORK) + "/" + GetParam().name + ".log") << relay->log();
        std::error_code ec;
        fs::remove_all(top, ec);
        EXPECT_FALSE(ec) << "cannot remove " << top << ": " << ec.message();
    }

    std::unique_ptr<Relay> relay;
    std::string top, dir;
    bool hostsMounted = false;
};

#if !NOTICES
TEST_P(Interop, OneBatchIsRoutedStoredAndRefusedAsTheRelaySays) {
    for (const std::string& addr : {kPrimaryAt, std::string(SECONDARY_RELAY)})
        ASSERT_FALSE(listening(addr, SMTP_PORT)) << "something else already listens on " << addr << ":" << SMTP_PORT;
    const std::string started = relay->start(dir, SMTP_PORT);
    ASSERT_EQ(started, "") << relay->version();

    // A relay that refuses the default framing's bare addresses refuses the
    // whole batch: every message reported with its reply, none stored or kept.
    const bool dialectRefused = !STANDARD_SMTP && GetParam().defaultFraming == Dialect::Refuses;
    std::vector<Message> msgs = batch();
    for (Message& m : msgs) m.refused = m.refused || dialectRefused;
    std::size_t accepted = 0;
    for (const Message& m : msgs) {
        queueMessage(m.record, m.body);
        accepted += m.refused ? 0 : 1;
    }

    DaemonOptions o;
    o.pty = true;  // route lines show while it runs
    o.env = defaultEnv();
    o.env->push_back("CREDENTIALS_DIRECTORY=" LARKPOST_INTEROP_CREDENTIALS);
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitTitle(kSleeping, 90000))
        << "the run did not end; title: " << d.title() << "\nstderr: " << d.err() << "\nrelay log:\n"
        << relay->log();
    d.stop();

    // The relay delivers into its store on its own time.
    bool settled = waitFor([&] { return relay->stored().size() >= accepted && relay->idle(); }, 60000, 50);
    const std::vector<Stored> stored = relay->stored();
    noteRelayTried(relay->version() + " (" + GetParam().name + ", " + kFraming + " framing" + kSecurity +
                   kPrimaryShown + "): " +
                   (dialectRefused ? "refused all " + std::to_string(msgs.size()) + " messages, stored "
                                   : std::string("stored ")) +
                   std::to_string(stored.size()) + " of " + std::to_string(accepted) + " messages");
    ASSERT_TRUE(settled) << "stored " << stored.size() << " of " << accepted << "\nstderr: " << d.err()
                         << "\nrelay log:\n" << relay->log();
    EXPECT_EQ(relay->unscreened(), "") << relay->log();
    EXPECT_EQ(stored.size(), accepted);

    // Every accepted message, once, through the relay its route chose, with
    // exactly the header lines of the framing and the body as the file holds it.
    std::map<std::string, Stored> byRcpt;
    for (const Stored& s : stored) {
        if (STANDARD_SMTP) {
            EXPECT_LE(longestLine(s.raw), 998u) << "a line over 998 octets: " << s.file;
        }
        std::string raw = s.raw;
        if (relay->storesWireBytes()) {
            if (STANDARD_SMTP) {
                EXPECT_EQ(bareLineFeeds(raw), 0u) << "a bare LF went out in standard framing: " << s.file;
            }
            raw = toLf(raw);
        }
        const std::string msg = withoutRelayHeaders(raw);
        const std::string to = headerValue(msg, "To");
        EXPECT_EQ(byRcpt.count(to), 0u) << "stored twice: " << to;
        byRcpt[to] = Stored{s.listener, s.file, msg, s.session};
    }
    for (const Message& m : msgs) {
        SCOPED_TRACE(m.record.filepath + " to " + m.record.rcpt);
        auto it = byRcpt.find(m.record.rcpt);
        if (m.refused) {
            EXPECT_TRUE(it == byRcpt.end()) << "a refused message was stored";
            continue;
        }
        ASSERT_TRUE(it != byRcpt.end()) << "not stored";
        EXPECT_EQ(it->second.listener, m.listener) << it->second.file;
        {
            SCOPED_TRACE(it->second.file);
            expectStored(m, it->second.raw);
        }
        // Over TLS, as the relay's own user: PLAIN where it is offered (the
        // primary), else LOGIN.
        if (kTls != Tls::Off) {
            const bool primary = std::string(m.listener) == "primary";
            EXPECT_EQ(it->second.session, std::string("TLS ") + (primary ? "PLAIN " : "LOGIN ") +
                                              (primary ? kPrimaryUser : kSecondaryUser))
                << it->second.file;
        }
    }

    // The route line for each message, the refusals named on standard error
    // with the relay's reply, and nothing else; every body file deleted and
    // the batch gone.
    std::string routes;
    for (const Message& m : msgs)
        routes += std::string("relay server: ") +
                  (std::string(m.listener) == "primary" ? PRIMARY_LABEL : SECONDARY_LABEL) + ", to " +
                  m.record.rcpt + "\n";
    EXPECT_EQ(d.out(), routes);
    const std::string err = d.err();
    std::istringstream lines(err);
    std::string line;
    std::vector<std::string> refusals;
    while (std::getline(lines, line)) refusals.push_back(line);
    std::vector<std::string> expectedPrefixes;
    for (const Message& m : msgs) {
        if (m.refused)
            expectedPrefixes.push_back(m.record.filepath + ": refused by " +
                                       (std::string(m.listener) == "primary" ? PRIMARY_RELAY : SECONDARY_RELAY) +
                                       ": 5");
    }
    ASSERT_EQ(refusals.size(), expectedPrefixes.size()) << err;
    for (std::size_t i = 0; i < refusals.size(); i++)
        EXPECT_EQ(refusals[i].rfind(expectedPrefixes[i], 0), 0u) << refusals[i];
    // The relay's own words: the refused sender at "data" (or after it), or
    // for each message the sender's address.
    if (dialectRefused) {
        for (const std::string& r : refusals) EXPECT_NE(r.find("address syntax"), std::string::npos) << r;
    } else {
        EXPECT_NE(err.find("sender refused at data"), std::string::npos) << err;
        EXPECT_NE(err.find("no such user here"), std::string::npos) << err;
    }

    for (const Message& m : msgs) EXPECT_FALSE(exists(m.record.filepath)) << m.record.filepath;
    EXPECT_FALSE(exists(QUEUE_INDEX));
    EXPECT_FALSE(exists(QUEUE_BATCH));
}
#else
// A site that sends notices: a message the relay refuses comes back to its
// writer as a delivery status notice, queued by the run that met the
// refusal and sent by the next, from the null reverse-path through the
// primary, and the relay stores it. A relay that refuses the dialect's bare
// addresses may refuse the notice too: then it is reported and deleted,
// and nothing follows it.
TEST_P(Interop, ARefusalComesBackAsANoticeTheRelayStores) {
    for (const char* addr : {PRIMARY_RELAY, SECONDARY_RELAY})
        ASSERT_FALSE(listening(addr, SMTP_PORT)) << "something else already listens on " << addr << ":" << SMTP_PORT;
    const std::string started = relay->start(dir, SMTP_PORT);
    ASSERT_EQ(started, "") << relay->version();
    const bool dialectRefused = !STANDARD_SMTP && GetParam().defaultFraming == Dialect::Refuses;
    QueueRecord r;
    r.filepath = "out/M.1.A";
    r.sender = "kim";
    r.username = "Kim";
    r.rcpt = kRefusedRcpt;
    r.subject = "Refused at rcpt";
    r.mailtime = static_cast<std::int32_t>(std::time(nullptr)) - 600;
    queueMessage(r, "never stored\n");

    DaemonOptions o;
    o.pty = true;
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitTitle(kSleeping, 90000)) << "stderr: " << d.err() << "\nrelay log:\n" << relay->log();
    const std::string writer = "kim.bbs@" MAIL_DOMAIN;
    EXPECT_NE(d.out().find("out/M.1.A: notice queued for " + writer + "\n"), std::string::npos) << d.out();
    ASSERT_TRUE(d.wake(15000));
    ASSERT_TRUE(waitFor([&] { return d.out().find("relay server: " PRIMARY_LABEL ", to " + writer) != std::string::npos; },
                        30000));
    ASSERT_TRUE(d.waitAsleep(90000)) << "stderr: " << d.err();
    d.stop();

    bool settled = waitFor([&] { return relay->stored().size() >= (dialectRefused ? 0u : 1u) && relay->idle(); },
                           60000, 50);
    const std::vector<Stored> stored = relay->stored();
    noteRelayTried(relay->version() + " (" + GetParam().name + ", " + kFraming + " framing, notices): stored " +
                   std::to_string(stored.size()) + " notice(s)");
    ASSERT_TRUE(settled) << "stderr: " << d.err() << "\nrelay log:\n" << relay->log();
    if (dialectRefused) {
        EXPECT_EQ(stored.size(), 0u);
        EXPECT_NE(d.err().find(": refused by " PRIMARY_RELAY ": 5"), std::string::npos) << d.err();
    } else {
        ASSERT_EQ(stored.size(), 1u) << "stderr: " << d.err();
        const std::string msg = toLf(stored[0].raw);
        EXPECT_EQ(stored[0].listener, "primary");
        EXPECT_EQ(headerValue(msg, "To"), writer);
        EXPECT_EQ(headerValue(msg, "Auto-Submitted"), "auto-replied");
        EXPECT_EQ(headerValue(msg, "Content-Type").rfind("multipart/report; report-type=delivery-status; boundary=", 0),
                  0u)
            << msg;
        EXPECT_NE(msg.find("\nFinal-Recipient: rfc822; " + std::string(kRefusedRcpt) + "\nAction: failed\nStatus: 5."),
                  std::string::npos)
            << msg;
        EXPECT_NE(msg.find("\nContent-Type: message/rfc822\n\nFrom: " + writer + "\nTo: " + kRefusedRcpt),
                  std::string::npos)
            << msg;
    }
    EXPECT_EQ(d.out().find("notice queued", d.out().find("notice queued") + 1), std::string::npos) << d.out();
    EXPECT_FALSE(exists(r.filepath));
    EXPECT_FALSE(exists(QUEUE_INDEX));
    EXPECT_FALSE(exists(QUEUE_BATCH));
}
#endif

// Two runs of one daemon, a message to each relay in each: the first run's
// handshakes are full ones; at the second the daemon offers each relay the
// session it gave, and a relay that issues tickets (Postfix) resumes it, as
// its log shows. Relays whose log does not tell the two apart are skipped.
TEST_P(Interop, TlsSessionIsResumedAtTheNextRun) {
    if (kTls == Tls::Off) GTEST_SKIP() << "a TLS site's case";
    if (relay->handshakes().first < 0) GTEST_SKIP() << relay->version() << ": its log does not tell resumed handshakes";
    ASSERT_EQ(relay->start(dir, SMTP_PORT), "") << relay->version();
    const auto queueOne = [](int run) {
        for (const char* rcpt : {"bob@bbs.example.org", "carol@outside.example"}) {
            QueueRecord r;
            r.filepath = "out/R." + std::to_string(run) + "." + rcpt[0];
            r.sender = r.username = "alice";
            r.rcpt = rcpt;
            r.subject = "Run " + std::to_string(run);
            r.mailtime = static_cast<std::int32_t>(std::time(nullptr)) - 60;
            queueMessage(r, "run " + std::to_string(run) + "\n");
        }
    };
    queueOne(1);
    DaemonOptions o;
    o.pty = true;
    o.env = defaultEnv();
    o.env->push_back("CREDENTIALS_DIRECTORY=" LARKPOST_INTEROP_CREDENTIALS);
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitTitle(kSleeping, 90000)) << d.err() << relay->log();
    ASSERT_TRUE(waitFor([&] { return relay->handshakes().first >= 2; }, 10000, 50)) << relay->log();
    queueOne(2);
    ASSERT_TRUE(d.wake(15000)) << "title: " << d.title();
    ASSERT_TRUE(waitFor([&] { return relay->stored().size() >= 4 && relay->idle(); }, 60000, 50))
        << d.err() << relay->log();
    d.stop();
    const auto [full, resumed] = relay->handshakes();
    noteRelayTried(relay->version() + " (" + GetParam().name + kSecurity + "): " + std::to_string(full) +
                   " full handshakes, " + std::to_string(resumed) + " resumed over two runs");
    EXPECT_EQ(full, 2) << relay->log();
    EXPECT_EQ(resumed, 2) << relay->log();
    EXPECT_EQ(d.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Relays, Interop, ::testing::ValuesIn(relaysForThisFraming()),
                         [](const ::testing::TestParamInfo<RelayCase>& i) { return i.param.name; });

}  // namespace
}  // namespace lp::interop
