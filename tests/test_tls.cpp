// TLS and AUTH with the relays, through the daemon built for the TLS site:
// the primary relay takes STARTTLS, the secondary speaks TLS from the first
// byte, both are named relay.test and both want AUTH (the primary's file by
// its absolute path, the secondary's by name in $CREDENTIALS_DIRECTORY).
// The fake relays present certificates made for each case; their
// transcripts are what the daemon sent, in clear text, with
// FakeRelay::kTlsBegins where TLS began.
//
// Site build: the TLS site, in standard framing (larkpost_tls_tests;
// tests/CMakeLists.txt), built where OpenSSL and the openssl command are found.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "records_util.h"
#include "site.h"
#include "tls_pki.h"

namespace lp {
namespace {

const std::string kLocal = "bob@bbs.example.org";      // goes to the primary
const std::string kOutside = "carol@mail.example.com";  // goes to the secondary

// An AUTH account and its base64 forms, worked out by hand (base64(1)).
struct Account {
    std::string user, password;
    std::string plain;     // base64 of NUL user NUL password
    std::string user64, password64;
};
const Account kPrimaryAccount{"bbs-relay", "Pr1m@ry-s3cret", "AGJicy1yZWxheQBQcjFtQHJ5LXMzY3JldA==", "YmJzLXJlbGF5",
                              "UHIxbUByeS1zM2NyZXQ="};
// A password with spaces: the whole second line is the password.
const Account kSecondaryAccount{"bbs@provider.example", "s3c0nd Pa55 w0rd",
                                "AGJic0Bwcm92aWRlci5leGFtcGxlAHMzYzBuZCBQYTU1IHcwcmQ=",
                                "YmJzQHByb3ZpZGVyLmV4YW1wbGU=", "czNjMG5kIFBhNTUgdzByZA=="};

const std::string EHLO = "ehlo " MAIL_DOMAIN "\r\n";
const std::string STARTTLS = "starttls\r\n";
const std::string TLS = FakeRelay::kTlsBegins;
const std::string CONNECT_FAILED = "connect server failed...\n";

std::string authPlain(const Account& a) { return "auth PLAIN " + a.plain + "\r\n"; }
std::string authLogin(const Account& a) { return "auth LOGIN\r\n" + a.user64 + "\r\n" + a.password64 + "\r\n"; }

// What each relay sees before the mail: its introduction, TLS and AUTH.
std::string primaryIntro(const std::string& auth) { return EHLO + STARTTLS + TLS + EHLO + auth; }
std::string secondaryIntro(const std::string& auth) { return TLS + EHLO + auth; }

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Connection `conn` of `relay` delivered message `index` from alice, subject
// "Hi", after `intro`: the whole transcript byte for byte, the message as
// the relay stored it. The header lines past From, To and Subject are the
// transaction cases' concern; here the message starts with those three and
// ends with the body as it goes on the wire.
::testing::AssertionResult delivered(const FakeRelay& relay, std::size_t conn, std::size_t index,
                                     const std::string& intro, const std::string& rcpt,
                                     const std::string& wireBody) {
    const std::vector<std::string> messages = relay.messages();
    const std::string wire = relay.transcript(conn);
    if (messages.size() <= index)
        return ::testing::AssertionFailure() << relay.address() << " stored " << messages.size()
                                             << " messages; it saw " << ::testing::PrintToString(wire);
    const std::string& m = messages[index];
    const std::string want = intro + mailFrom("alice.bbs@" MAIL_DOMAIN) + rcptTo(rcpt) + DATA + m + ".\r\n" + QUIT;
    if (wire != want)
        return ::testing::AssertionFailure() << relay.address() << " saw\n  " << ::testing::PrintToString(wire)
                                             << "\nwhere it was to see\n  " << ::testing::PrintToString(want);
    const std::string head = "From: alice.bbs@" MAIL_DOMAIN "\r\nTo: " + rcpt + "\r\nSubject: Hi\r\n";
    if (m.rfind(head, 0) != 0 || !endsWith(m, "\r\n\r\n" + wireBody + "\r\n"))
        return ::testing::AssertionFailure() << relay.address() << " stored " << ::testing::PrintToString(m);
    return ::testing::AssertionSuccess();
}

std::string routeLine(const char* label, const std::string& rcpt) {
    return std::string("relay server: ") + label + ", to " + rcpt + "\n";
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string withoutBlanks(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }),
            s.end());
    return s;
}

// The first stretch of eight characters (white space aside) of what AUTH
// sends for either account that `said` holds: of the password, the PLAIN
// response, the user name's or the password's base64. Empty when none.
std::string secretIn(const std::string& said) {
    const std::string text = withoutBlanks(said);
    for (const Account* a : {&kPrimaryAccount, &kSecondaryAccount})
        for (const std::string& form : {withoutBlanks(a->password), a->plain, a->user64, a->password64})
            for (std::size_t at = 0; at + 8 <= form.size(); at++)
                if (has(text, form.substr(at, 8))) return form.substr(at, 8);
    return "";
}

class TlsSiteTest : public SiteTest {
protected:
    TestPki pki;

    static std::string primaryAuthFile() { return PRIMARY_AUTH_FILE; }
    static std::string credentialsDir() { return homePath("creds"); }
    static std::string secondaryAuthFile() { return credentialsDir() + "/" SECONDARY_AUTH_FILE; }

    static void writeAccount(const std::string& path, const Account& a, mode_t mode = 0600) {
        writeFile(path, a.user + "\n" + a.password + "\n", mode);
    }

    // The relay's side: TLS as the site has it, the certificate for
    // relay.test, AUTH PLAIN and LOGIN with the account.
    Esmtp relaySide(Esmtp::Tls tls, const Account& a) const {
        Esmtp e;
        e.tls = tls;
        e.certFile = pki.relay.cert;
        e.keyFile = pki.relay.key;
        e.auth = Esmtp::Auth::PlainLogin;
        e.user = a.user;
        e.password = a.password;
        return e;
    }
    Esmtp primarySide() const { return relaySide(Esmtp::Tls::StartTls, kPrimaryAccount); }
    Esmtp secondarySide() const { return relaySide(Esmtp::Tls::Implicit, kSecondaryAccount); }

    void SetUp() override {
        SiteTest::SetUp();
        ASSERT_TRUE(makeTestPki(homePath("pki"), pki));
        writeFile(TLS_CA_FILE, readFile(pki.caCert).value_or(""), 0644);
        writeAccount(primaryAuthFile(), kPrimaryAccount);
        ASSERT_EQ(::mkdir(credentialsDir().c_str(), 0700), 0);
        writeAccount(secondaryAuthFile(), kSecondaryAccount);
        primary.esmtp(primarySide());
        secondary.esmtp(secondarySide());
    }

    // No stretch of what AUTH sends, in clear or base64, in anything the
    // daemon wrote.
    void TearDown() override {
        if (daemon) {
            daemon->stop();
            for (const std::string& said : {daemon->out(), daemon->err()})
                EXPECT_EQ(secretIn(said), "") << "the daemon wrote a secret: " << said;
        }
        SiteTest::TearDown();
    }

    static DaemonOptions withCredentials(const std::string& dir) {
        DaemonOptions o;
        o.env = defaultEnv();
        o.env->push_back("CREDENTIALS_DIRECTORY=" + dir);
        return o;
    }

    // One run, then the daemon is stopped: what it wrote is all in, read to
    // the end of its pipes (asleep, it writes nothing more).
    void run(DaemonOptions o) {
        firstRun(std::move(o));
        daemon->stop();
    }
    void run() { run(withCredentials(credentialsDir())); }
};

// --- delivery inside TLS -------------------------------------------------------

TEST_F(TlsSiteTest, EachRelayTakesItsMailInsideTlsAfterAuthPlain) {
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    queueMessage(rec("out/M.2", kOutside), ".dot\nlast");
    run();
    EXPECT_TRUE(delivered(primary, 0, 0, primaryIntro(authPlain(kPrimaryAccount)), kLocal, "one"));
    EXPECT_TRUE(delivered(secondary, 0, 0, secondaryIntro(authPlain(kSecondaryAccount)), kOutside, "..dot\r\nlast"));
    for (FakeRelay* r : {&primary, &secondary}) {
        ASSERT_EQ(r->connections(), 1u) << r->address();
        EXPECT_TRUE(r->tlsEstablished(0)) << r->address() << ": " << r->tlsError(0);
        EXPECT_EQ(r->tlsServerName(0), "relay.test") << r->address();
        EXPECT_TRUE(r->tlsVersion(0) == "TLSv1.2" || r->tlsVersion(0) == "TLSv1.3") << r->tlsVersion(0);
        ASSERT_EQ(r->auths().size(), 1u) << r->address();
        EXPECT_TRUE(r->auths()[0].accepted && r->auths()[0].inTls) << r->address();
    }
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, kLocal) + routeLine(SECONDARY_LABEL, kOutside));
    EXPECT_EQ(daemon->err(), "");
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
    EXPECT_FALSE(exists(queueBatch()));
}

// The ehlo reply inside TLS decides AUTH, not the one before it: here the
// clear-text reply lists PLAIN and LOGIN, the one inside TLS only LOGIN.
TEST_F(TlsSiteTest, AuthLoginWhenTheEhloInsideTlsOffersOnlyLogin) {
    Esmtp p = primarySide();
    p.auth = Esmtp::Auth::LoginOnly;
    primary.esmtp(p);
    primary.on(Step::Helo, {"250-fake.relay.test hello\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n"});
    Esmtp s = secondarySide();
    s.auth = Esmtp::Auth::LoginOnly;
    secondary.esmtp(s);
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    queueMessage(rec("out/M.2", kOutside), "two\n");
    run();
    EXPECT_TRUE(delivered(primary, 0, 0, primaryIntro(authLogin(kPrimaryAccount)), kLocal, "one"));
    EXPECT_TRUE(delivered(secondary, 0, 0, secondaryIntro(authLogin(kSecondaryAccount)), kOutside, "two"));
    for (FakeRelay* r : {&primary, &secondary}) {
        ASSERT_EQ(r->auths().size(), 1u) << r->address();
        EXPECT_EQ(r->auths()[0].mechanism, "login");
        EXPECT_TRUE(r->auths()[0].accepted) << r->auths()[0].user << " / " << r->auths()[0].password;
    }
    EXPECT_EQ(daemon->err(), "");
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists("out/M.2"));
}

// --- what AUTH sent, quoted back -----------------------------------------------

// A form in which a relay may quote what AUTH sent for an account, and how
// a line quoting that relay shows it.
struct EchoForm {
    const char* name;
    bool loginOnly;
    std::string (*echo)(const Account& a);
    std::string (*shown)(const Account& a);
};

void PrintTo(const EchoForm& f, std::ostream* os) { *os << f.name; }

std::string blotted(const Account&) { return "[secret]"; }

// s with `gap` after every `every` characters.
std::string spaced(const std::string& s, std::size_t every, const std::string& gap) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += every) out += (i > 0 ? gap : "") + s.substr(i, every);
    return out;
}

const EchoForm kEchoForms[] = {
    {"PlainResponse", false, [](const Account& a) { return a.plain; }, blotted},
    {"StartOfThePlainResponse", false, [](const Account& a) { return a.plain.substr(0, 12); }, blotted},
    {"TailOfThePlainResponse", false, [](const Account& a) { return a.plain.substr(a.plain.size() - 16); }, blotted},
    {"EightFromTheMiddleOfIt", false, [](const Account& a) { return a.plain.substr(a.plain.size() / 2 - 4, 8); },
     blotted},
    {"PlainResponseWithASpace", false, [](const Account& a) { return a.plain.substr(0, 13) + " " + a.plain.substr(13); },
     blotted},
    {"PlainResponseInFoursSpacedAndTabbed", false, [](const Account& a) { return spaced(a.plain, 4, " \t"); }, blotted},
    {"PasswordInBase64", false, [](const Account& a) { return a.password64; }, blotted},
    {"PasswordInBase64Unpadded", false,
     [](const Account& a) { return a.password64.substr(0, a.password64.find('=')); }, blotted},
    {"Password", false, [](const Account& a) { return a.password; }, blotted},
    {"PasswordButItsLast", false, [](const Account& a) { return a.password.substr(0, a.password.size() - 1); },
     blotted},
    {"PasswordButItsFirst", false, [](const Account& a) { return a.password.substr(1); }, blotted},
    {"EightOfThePassword", false, [](const Account& a) { return withoutBlanks(a.password).substr(2, 8); }, blotted},
    {"PasswordInThrees", false, [](const Account& a) { return spaced(a.password, 3, " "); }, blotted},
    {"LoginUserName", true, [](const Account& a) { return a.user64; }, blotted},
    {"LoginPassword", true, [](const Account& a) { return a.password64; }, blotted},
    {"LoginResponses", true, [](const Account& a) { return a.user64 + " " + a.password64; },
     [](const Account&) { return std::string("[secret] [secret]"); }},
    // The PLAIN response decoded: the user name is no secret, and shows.
    {"PlainResponseDecoded", false,
     [](const Account& a) { return std::string(1, '\0') + a.user + std::string(1, '\0') + a.password; },
     [](const Account& a) { return "?" + a.user + "?[secret]"; }},
    {"UserName", false, [](const Account& a) { return a.user; }, [](const Account& a) { return a.user; }},
};

class TlsEchoTest : public TlsSiteTest, public ::testing::WithParamInterface<EchoForm> {};

// The secondary refuses AUTH quoting what it was sent: the line gives the
// reply's codes only. The primary, standing in for it, and on its own
// behalf, refuses "mail from" quoting what it was sent: the lines show the
// rest of its words, the quote blotted out.
TEST_P(TlsEchoTest, NoLineShowsWhatAuthSent) {
    const EchoForm& f = GetParam();
    Esmtp p = primarySide();
    Esmtp s = secondarySide();
    if (f.loginOnly) p.auth = s.auth = Esmtp::Auth::LoginOnly;
    primary.esmtp(p);
    secondary.esmtp(s);
    secondary.on(Step::Auth, {"535 5.7.8 bad credentials: " + f.echo(kSecondaryAccount) + "\r\n"});
    const std::string refusal = "550 5.7.1 you said " + f.echo(kPrimaryAccount) + " here\r\n";
    primary.on(Step::Mail, {refusal, refusal});
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    queueMessage(rec("out/M.2", kOutside), "two\n");
    run();
    const std::string shown = "550 5.7.1 you said " + f.shown(kPrimaryAccount) + " here\n";
    EXPECT_EQ(daemon->err(), "127.0.0.2: authentication failed: 535 5.7.8\n"
                             "out/M.1: refused by 127.0.0.1: " + shown +
                             "out/M.2: deferred: refused by 127.0.0.1 in place of 127.0.0.2: " + shown);
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, kLocal) + routeLine(SECONDARY_LABEL, kOutside));
    ASSERT_EQ(primary.auths().size(), 1u);
    EXPECT_EQ(primary.auths()[0].mechanism, f.loginOnly ? "login" : "plain");
}

INSTANTIATE_TEST_SUITE_P(Forms, TlsEchoTest, ::testing::ValuesIn(kEchoForms),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal of AUTH, whatever its words, gives the reply code and the
// enhanced status code only, the latter where the reply has one.
struct AuthRefusalCase {
    const char* name;
    std::string reply;
    std::string shown;
};

void PrintTo(const AuthRefusalCase& c, std::ostream* os) { *os << c.name; }

class TlsAuthRefusalTest : public TlsSiteTest, public ::testing::WithParamInterface<AuthRefusalCase> {};

TEST_P(TlsAuthRefusalTest, LineGivesTheCodesOnly) {
    primary.on(Step::Auth, {GetParam().reply});
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    run();
    EXPECT_EQ(daemon->err(), "127.0.0.1: authentication failed: " + GetParam().shown + "\n" + CONNECT_FAILED);
    EXPECT_TRUE(exists("out/M.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TlsAuthRefusalTest,
    ::testing::Values(AuthRefusalCase{"Words", "535 5.7.8 Authentication credentials invalid\r\n", "535 5.7.8"},
                      AuthRefusalCase{"NoEnhancedStatus", "535 no such user or wrong password\r\n", "535"},
                      AuthRefusalCase{"CodeAlone", "454\r\n", "454"},
                      AuthRefusalCase{"StatusOfLongParts", "535 5.123.456 bad\r\n", "535 5.123.456"},
                      // Not a status: words that start with digits.
                      AuthRefusalCase{"DottedWord", "535 5.7.8x bad\r\n", "535"},
                      AuthRefusalCase{"Lines", "535-5.7.8 bad\r\n535-5.7.8 credentials\r\n535 5.7.8 here\r\n",
                                      "535 5.7.8"}),
    [](const auto& info) { return std::string(info.param.name); });

// AUTH is judged as strictly as a transaction: a reply whose lines carry
// different codes, bytes after the final line, or a reply without a whole
// code is no login, however it starts. The relay is of no use for the
// run, as after a "535": no mail goes to it, and the batch waits, though
// this relay would answer each "mail from" as if AUTH had not been given.
struct LooseAuthCase {
    const char* name;
    Reply reply;
};

void PrintTo(const LooseAuthCase& c, std::ostream* os) { *os << c.name; }

class LooseAuthReplyTest : public TlsSiteTest, public ::testing::WithParamInterface<LooseAuthCase> {};

TEST_P(LooseAuthReplyTest, NoLoginAndNoMail) {
    primary.on(Step::Auth, {GetParam().reply});
    primary.otherwise(Step::Mail, "530 5.7.0 Authentication required\r\n");
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    queueMessage(rec("out/M.2", kLocal), "two\n");
    run();
    const std::string err = daemon->err();
    EXPECT_EQ(err.rfind("127.0.0.1: authentication failed: ", 0), 0u) << err;
    EXPECT_TRUE(endsWith(err, "\n" + CONNECT_FAILED)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_FALSE(has(primary.transcript(0), "mail from")) << primary.transcript(0);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists("out/M.2"));
    EXPECT_TRUE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LooseAuthReplyTest,
    ::testing::Values(LooseAuthCase{"LinesDisagree", "235-2.7.0 ok\r\n535 5.7.8 invalid\r\n"},
                      LooseAuthCase{"RefusalInTheSameRead", "235 ok\r\n535 no\r\n"},
                      LooseAuthCase{"ClassAlone", "2\r\n"},
                      LooseAuthCase{"NoWholeCode", "2xx what\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each kind of line that quotes the relay after AUTH, the relay quoting
// what AUTH sent (the PLAIN response and the password) in it.
struct EchoKind {
    const char* name;
    void (*script)(FakeRelay& relay, const std::string& echo);
    std::string err;  // "%" stands for the quote as shown
    bool kept;        // the body stays for the next run
    bool old = false;     // a message past the lifetime
    bool large = false;   // a body larger than the socket buffers: the unasked bytes come meanwhile
};

void PrintTo(const EchoKind& k, std::ostream* os) { *os << k.name; }

const EchoKind kEchoKinds[] = {
    {"RefusedAtMailFrom", [](FakeRelay& r, const std::string& e) { r.on(Step::Mail, {"550 5.7.1 you said " + e + "\r\n"}); },
     "out/M.1: refused by 127.0.0.1: 550 5.7.1 you said %\n", false},
    {"RefusedAtRcptTo", [](FakeRelay& r, const std::string& e) { r.on(Step::Rcpt, {"550 5.1.1 no " + e + "\r\n"}); },
     "out/M.1: refused by 127.0.0.1: 550 5.1.1 no %\n", false},
    {"RefusedAtData", [](FakeRelay& r, const std::string& e) { r.on(Step::Data, {"554 5.5.1 not after " + e + "\r\n"}); },
     "out/M.1: refused by 127.0.0.1: 554 5.5.1 not after %\n", false},
    {"RefusedAtEndOfData",
     [](FakeRelay& r, const std::string& e) { r.on(Step::DataEnd, {"554 5.7.1 spam from " + e + "\r\n"}); },
     "out/M.1: refused by 127.0.0.1: 554 5.7.1 spam from %\n", false},
    {"DeferredAtMailFrom", [](FakeRelay& r, const std::string& e) { r.on(Step::Mail, {"451 4.7.1 later, " + e + "\r\n"}); },
     "out/M.1: deferred by 127.0.0.1: 451 4.7.1 later, %\n", true},
    {"DeferredAtEndOfData",
     [](FakeRelay& r, const std::string& e) { r.on(Step::DataEnd, {"452 4.3.1 full for " + e + "\r\n"}); },
     "out/M.1: deferred by 127.0.0.1: 452 4.3.1 full for %\n", true},
    {"GivenUp", [](FakeRelay& r, const std::string& e) { r.on(Step::Rcpt, {"451 4.7.1 later, " + e + "\r\n"}); },
     "out/M.1: gave up after 6 days: 451 4.7.1 later, %\n", false, true},
    {"UnaskedAfterAReply",
     [](FakeRelay& r, const std::string& e) { r.on(Step::Mail, {"250 2.1.0 ok\r\n" + e + "\r\n"}); },
     "127.0.0.1: connection lost at mail from: reply not asked for: %; out/M.1 kept for the next run\n", true},
    {"UnaskedDuringTheData",
     [](FakeRelay& r, const std::string& e) {
         // The relay reads no more of the data for a while after its line:
         // a body larger than the socket buffers then cannot all be sent
         // before the line has come, however fast it goes.
         r.on(Step::Data, {Reply("354 go ahead\r\n").duringData(1, Reply::split({e + "\r\n", ""}, 300))});
     },
     "127.0.0.1: connection lost at end of data: reply not asked for: %; out/M.1 kept for the next run\n", true, false,
     true},
    {"UnaskedAfterThePipelinedGroup",
     [](FakeRelay& r, const std::string& e) {
         r.on(Step::Helo, {"250-fake.relay.test hello\r\n250-STARTTLS\r\n250 8BITMIME\r\n",
                           "250-fake.relay.test hello\r\n250-AUTH PLAIN LOGIN\r\n250-PIPELINING\r\n250 8BITMIME\r\n"});
         r.on(Step::Data, {"354 go ahead\r\n" + e + "\r\n"});
     },
     "127.0.0.1: connection lost at data: reply not asked for: %; out/M.1 kept for the next run\n", true},
    {"UnexpectedReply", [](FakeRelay& r, const std::string& e) { r.on(Step::Rcpt, {"354 " + e + "\r\n"}); },
     "127.0.0.1: connection lost at rcpt to: unexpected reply: 354 %; out/M.1 kept for the next run\n", true},
    {"Closing", [](FakeRelay& r, const std::string& e) { r.on(Step::Data, {"421 4.3.2 closing, " + e + "\r\n"}); },
     "127.0.0.1: connection lost at data: 421 4.3.2 closing, %; out/M.1 kept for the next run\n", true},
    {"UnexpectedAfterTheMark", [](FakeRelay& r, const std::string& e) { r.on(Step::DataEnd, {"hello " + e + "\r\n"}); },
     "127.0.0.1: connection lost after end of data: unexpected reply: hello %; out/M.1 may arrive twice\n", true},
};

class TlsEchoKindTest : public TlsSiteTest, public ::testing::WithParamInterface<EchoKind> {};

TEST_P(TlsEchoKindTest, LineShowsTheQuoteBlotted) {
    const EchoKind& k = GetParam();
    k.script(primary, kPrimaryAccount.plain + " " + kPrimaryAccount.password);
    startRelays();
    QueueRecord r = rec("out/M.1", kLocal);
    if (k.old) r.mailtime = static_cast<std::int32_t>(std::time(nullptr) - 6 * 86400 - 3600);
    std::string body = "one\n";
    while (k.large && body.size() < (8u << 20)) body += std::string(63, 'x') + "\n";
    queueMessage(r, body);
    run();
    std::string err = k.err;
    err.replace(err.find('%'), 1, "[secret] [secret]");
    EXPECT_EQ(daemon->err(), err);
    EXPECT_EQ(daemon->out(), routeLine(PRIMARY_LABEL, kLocal));
    EXPECT_EQ(exists("out/M.1"), k.kept);
}

INSTANTIATE_TEST_SUITE_P(Lines, TlsEchoKindTest, ::testing::ValuesIn(kEchoKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that came in clear text with the 220 to starttls are not taken for
// the relay's reply inside TLS: a line slipped in there would otherwise
// stand for the ehlo reply that TLS protects.
TEST_F(TlsSiteTest, ClearTextAfterTheStarttlsReplyIsNotReadInsideTls) {
    primary.on(Step::Starttls, {"220 2.0.0 go ahead\r\n250 8BITMIME\r\n"});
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    run();
    EXPECT_TRUE(delivered(primary, 0, 0, primaryIntro(authPlain(kPrimaryAccount)), kLocal, "one"));
    EXPECT_EQ(daemon->err(), "");
}

// Replies in pieces, one byte per write: what an ehlo reply offers is read
// across the pieces, before TLS and inside it.
TEST_F(TlsSiteTest, EhloRepliesInPiecesStillOfferWhatTheyList) {
    primary.on(Step::Helo, {Reply::bytewise("250-fake.relay.test hello\r\n250-STARTTLS\r\n250 8BITMIME\r\n", 2),
                            Reply::bytewise("250-fake.relay.test hello\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n", 2)});
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    run();
    EXPECT_TRUE(delivered(primary, 0, 0, primaryIntro(authPlain(kPrimaryAccount)), kLocal, "one"));
    EXPECT_EQ(daemon->err(), "");
}

// The auth file is read at each run: once the operator has put the right
// password in it, the next run goes through, without a restart.
TEST_F(TlsSiteTest, AuthFileIsReadAgainAtTheNextRun) {
    writeAccount(primaryAuthFile(), Account{kPrimaryAccount.user, "an old password"});
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    firstRun(withCredentials(credentialsDir()));
    const std::string refused = "127.0.0.1: authentication failed: 535 5.7.8\n" + CONNECT_FAILED;
    EXPECT_TRUE(daemon->waitErr(refused, 5000)) << daemon->err();
    EXPECT_TRUE(exists("out/M.1"));

    writeAccount(primaryAuthFile(), kPrimaryAccount);
    nextRun(2, 1);
    EXPECT_TRUE(delivered(primary, 1, 0, primaryIntro(authPlain(kPrimaryAccount)), kLocal, "one"));
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists(queueBatch()));
    daemon->stop();
    EXPECT_EQ(daemon->err(), refused);
}

// Eight MiB inside TLS to a relay that stops reading for half a second after
// the first 256 KiB: the daemon's TLS writes come back short or not at all,
// at any byte, and must go on with what was left.
TEST_F(TlsSiteTest, LargeBodyThroughARelayThatStopsReadingArrivesWhole) {
    std::string body, wire;
    for (int i = 0; body.size() < 8 * 1024 * 1024; i++) {
        const std::string text = (i % 5 == 0 ? "." : "") + std::to_string(i) + std::string(i % 250, 'y');
        body += text + "\n";
        wire += (text[0] == '.' ? "." : "") + text + "\r\n";
    }
    wire.resize(wire.size() - 2);  // delivered() adds the last line end
    primary.on(Step::Data, {Reply("354 go ahead\r\n").duringData(256 * 1024, Reply::pause(500))});
    startRelays();
    queueMessage(rec("out/M.1", kLocal), body);
    run();
    EXPECT_TRUE(delivered(primary, 0, 0, primaryIntro(authPlain(kPrimaryAccount)), kLocal, wire));
    EXPECT_EQ(daemon->err(), "");
    EXPECT_FALSE(exists("out/M.1"));
}

// --- never in clear text -----------------------------------------------------

// A STARTTLS relay that does not come to TLS gets neither AUTH nor mail, not
// even when it offers AUTH in clear text, and no helo either: the primary
// cannot be reached, and the whole batch waits.
struct ClearCase {
    const char* name;
    bool offerStarttls;
    std::vector<Reply> ehlo;      // the relay's replies to ehlo (empty: its own)
    std::vector<Reply> starttls;  // and to starttls
    std::string err;
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class TlsClearTextTest : public TlsSiteTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(TlsClearTextTest, NoAuthNoMailAndTheBatchWaits) {
    const ClearCase& c = GetParam();
    Esmtp p = primarySide();
    p.offerStarttls = c.offerStarttls;
    p.authInClear = true;
    primary.esmtp(p);
    primary.on(Step::Helo, c.ehlo).on(Step::Starttls, c.starttls);
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    queueMessage(rec("out/M.2", kOutside), "two\n");
    run();
    const std::string wire = primary.allTranscripts();
    EXPECT_TRUE(wire.rfind(EHLO, 0) == 0) << wire;
    for (const char* never : {"auth", "mail from", "helo", "data", FakeRelay::kTlsBegins})
        EXPECT_FALSE(has(wire, never)) << never << " in " << ::testing::PrintToString(wire);
    EXPECT_TRUE(primary.auths().empty());
    EXPECT_EQ(daemon->err(), c.err + CONNECT_FAILED);
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_EQ(daemon->out(), "");
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists("out/M.2"));
    EXPECT_TRUE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(
    Primary, TlsClearTextTest,
    ::testing::Values(
        ClearCase{"StarttlsNotOffered", false, {}, {}, "127.0.0.1: STARTTLS not offered\n"},
        ClearCase{"StarttlsRefused", true, {}, {"454 4.7.0 TLS not available\r\n"},
                  "127.0.0.1: STARTTLS refused: 454 4.7.0 TLS not available\n"},
        // No fall-back to helo for a relay that is to speak TLS.
        ClearCase{"EhloRefused", true, {"502 5.5.2 ehlo not here\r\n"}, {}, "127.0.0.1: ehlo refused: 502 5.5.2 ehlo not here\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a relay that cannot be reached ------------------------------------------

// What goes wrong with one relay, set up on it by the case.
enum class Fault {
    WrongName,           // its certificate is for other.test
    UnknownCa,           // signed by a CA the daemon does not trust
    HandshakeStalls,     // the ClientHello is never answered
    WrongPassword,       // the relay answers 535
    NoAuthOffered,       // no AUTH in the ehlo reply inside TLS
    AuthFileGroupReadable,
    AuthFileOthersReadable,
    AuthFileGroupWritable,
    AuthFileOthersWritable,
    AuthFileMissing,
    AuthFileOneLine,     // a user name and no password
    AuthFileEmptyFirstLine,
    AuthFileEmptySecondLine,
    AuthFileLineTooLong,  // a password of 4 KiB: never sent cut
    NoCaFile,                   // the CA file is not there
    CaFileIsDirectory,          // a directory where the CA file should be, without the CA
    CaFileIsFifo,               // a FIFO there, which no one writes
    NoCredentialsDirectory,     // $CREDENTIALS_DIRECTORY unset (the secondary's file)
    CredentialsDirectoryEmpty,  // set, but the file is not there
};

struct FaultCase {
    const char* name;
    Fault fault;
    // The diagnostic after "<address>: "; "@" stands for the relay's auth
    // file (for the CA file's cases and UnknownCa, the CA file).
    std::string why;
    // What the relay sees after TLS began, if anything.
    std::string afterTls;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class TlsFaultTest : public TlsSiteTest {
protected:
    // Sets up the fault on `relay` (primary or secondary) and starts both relays.
    // Returns the relay's diagnostic line.
    std::string arrange(const FaultCase& c, bool onPrimary) {
        FakeRelay& relay = onPrimary ? primary : secondary;
        const Account& account = onPrimary ? kPrimaryAccount : kSecondaryAccount;
        const std::string authFile = onPrimary ? primaryAuthFile() : secondaryAuthFile();
        Esmtp e = onPrimary ? primarySide() : secondarySide();
        switch (c.fault) {
        case Fault::WrongName:
            e.certFile = pki.wrongName.cert;
            e.keyFile = pki.wrongName.key;
            break;
        case Fault::UnknownCa:
            e.certFile = pki.stranger.cert;
            e.keyFile = pki.stranger.key;
            break;
        case Fault::HandshakeStalls: e.stallHandshake = true; break;
        case Fault::WrongPassword: e.password = "not " + account.password; break;
        case Fault::NoAuthOffered: e.auth = Esmtp::Auth::None; break;
        case Fault::AuthFileGroupReadable: writeAccount(authFile, account, 0640); break;
        case Fault::AuthFileOthersReadable: writeAccount(authFile, account, 0604); break;
        case Fault::AuthFileGroupWritable: writeAccount(authFile, account, 0620); break;
        case Fault::AuthFileOthersWritable: writeAccount(authFile, account, 0602); break;
        case Fault::AuthFileMissing: ::unlink(authFile.c_str()); break;
        case Fault::AuthFileOneLine: writeFile(authFile, account.user + "\n", 0600); break;
        case Fault::AuthFileEmptySecondLine:
            writeFile(authFile, account.user + "\n\n" + account.password + "\n", 0600);
            break;
        case Fault::AuthFileEmptyFirstLine:
            writeFile(authFile, "\n" + account.user + "\n" + account.password + "\n", 0600);
            break;
        case Fault::AuthFileLineTooLong:
            writeFile(authFile, account.user + "\n" + std::string(4096, 'p') + "\n", 0600);
            break;
        case Fault::NoCaFile: ::unlink(TLS_CA_FILE); break;
        case Fault::CaFileIsDirectory:
            ::unlink(TLS_CA_FILE);
            ::mkdir(TLS_CA_FILE, 0755);
            break;
        case Fault::CaFileIsFifo:
            ::unlink(TLS_CA_FILE);
            ::mkfifo(TLS_CA_FILE, 0644);
            break;
        case Fault::NoCredentialsDirectory:
        case Fault::CredentialsDirectoryEmpty: break;  // runFor() sees to it
        }
        relay.esmtp(e);
        startRelays();
        // The file the diagnostic names: where the daemon looks for it.
        const bool caFile = c.fault == Fault::NoCaFile || c.fault == Fault::CaFileIsDirectory ||
                            c.fault == Fault::CaFileIsFifo ||
                            c.fault == Fault::UnknownCa;
        const std::string named = c.fault == Fault::CredentialsDirectoryEmpty
                                      ? homePath("empty") + "/" SECONDARY_AUTH_FILE
                                  : caFile ? std::string(TLS_CA_FILE)
                                           : authFile;
        std::string why = c.why;
        const std::size_t at = why.find('@');
        if (at != std::string::npos) why.replace(at, 1, named);
        return relay.address() + ": " + why + "\n";
    }

    void runFor(const FaultCase& c) {
        if (c.fault == Fault::NoCredentialsDirectory) {
            run(DaemonOptions{});  // the default environment
        } else if (c.fault == Fault::CredentialsDirectoryEmpty) {
            // The file is where it always is, not in the directory named.
            ASSERT_EQ(::mkdir(homePath("empty").c_str(), 0700), 0);
            run(withCredentials(homePath("empty")));
        } else {
            run();
        }
    }

    // What the relay saw: up to TLS as usual, then `afterTls`, and never
    // the mail nor (unless the case sends it to a relay that refuses it)
    // the secret.
    void expectSeen(const FakeRelay& relay, const std::string& beforeTls, const FaultCase& c) {
        ASSERT_GE(relay.connections(), 1u);
        const std::string wire = relay.transcript(0);
        EXPECT_TRUE(wire.rfind(beforeTls + c.afterTls, 0) == 0) << ::testing::PrintToString(wire);
        EXPECT_FALSE(has(wire, "mail from")) << ::testing::PrintToString(wire);
        if (c.fault != Fault::WrongPassword) {
            EXPECT_FALSE(has(wire, "auth")) << ::testing::PrintToString(wire);
        }
        EXPECT_EQ(relay.messages().size(), 0u);
    }
};

const std::vector<FaultCase> kFaults = {
    // What the operator compares: the names the certificate holds with the
    // relay's, the CA file with the relay's issuer.
    {"WrongName", Fault::WrongName, "TLS handshake failed: certificate is for other.test, not relay.test", ""},
    {"UnknownCa", Fault::UnknownCa, "TLS handshake failed: unable to get local issuer certificate (checked against @)",
     ""},
    {"HandshakeStalls", Fault::HandshakeStalls, "TLS handshake timed out", ""},
    {"WrongPassword", Fault::WrongPassword, "authentication failed: 535 5.7.8", "ehlo"},
    {"NoAuthOffered", Fault::NoAuthOffered, "AUTH PLAIN or LOGIN not offered", "ehlo"},
    {"AuthFileGroupReadable", Fault::AuthFileGroupReadable, "@: readable or writable by others", "ehlo"},
    {"AuthFileOthersReadable", Fault::AuthFileOthersReadable, "@: readable or writable by others", "ehlo"},
    {"AuthFileGroupWritable", Fault::AuthFileGroupWritable, "@: readable or writable by others", "ehlo"},
    {"AuthFileOthersWritable", Fault::AuthFileOthersWritable, "@: readable or writable by others", "ehlo"},
    {"AuthFileMissing", Fault::AuthFileMissing, "@: No such file or directory", "ehlo"},
    {"AuthFileOneLine", Fault::AuthFileOneLine, "@: no user name and password on its first two lines", "ehlo"},
    // The lines are the first two, not the first two that are not empty.
    {"AuthFileEmptyFirstLine", Fault::AuthFileEmptyFirstLine,
     "@: no user name and password on its first two lines", "ehlo"},
    {"AuthFileEmptySecondLine", Fault::AuthFileEmptySecondLine,
     "@: no user name and password on its first two lines", "ehlo"},
    {"AuthFileLineTooLong", Fault::AuthFileLineTooLong, "@: a line is longer than 511 bytes", "ehlo"},
};

// The secondary's file is looked up by name; these concern it alone.
const std::vector<FaultCase> kCredentialsFaults = {
    {"NoCredentialsDirectory", Fault::NoCredentialsDirectory,
     SECONDARY_AUTH_FILE ": CREDENTIALS_DIRECTORY is not set", "ehlo"},
    {"CredentialsDirectoryEmpty", Fault::CredentialsDirectoryEmpty, "@: No such file or directory", "ehlo"},
};

// The primary cannot be reached: one line says why, the secondary is not
// tried, nothing is sent and the whole batch waits.
class TlsPrimaryFaultTest : public TlsFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TlsPrimaryFaultTest, BatchWaits) {
    const FaultCase& c = GetParam();
    const std::string why = arrange(c, true);
    queueMessage(rec("out/M.1", kLocal), "one\n");
    queueMessage(rec("out/M.2", kOutside), "two\n");
    runFor(c);
    EXPECT_EQ(daemon->err(), why + CONNECT_FAILED);
    EXPECT_EQ(daemon->out(), "");
    expectSeen(primary, EHLO + STARTTLS + TLS, c);
    EXPECT_EQ(secondary.connections(), 0u);
    EXPECT_TRUE(exists("out/M.1"));
    EXPECT_TRUE(exists("out/M.2"));
    EXPECT_TRUE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(Faults, TlsPrimaryFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });
// Without its CA file the daemon trusts no relay: no handshake is tried,
// none goes on unchecked, and the line is the file's own, as for any other
// file; a FIFO there is not waited on. A directory there is a hashed CA
// directory: without the relay's CA in it, the chain does not verify.
// (Both relays use the file: the primary's case says it all.)
INSTANTIATE_TEST_SUITE_P(CaFile, TlsPrimaryFaultTest,
                         ::testing::Values(FaultCase{"NoCaFile", Fault::NoCaFile, "@: No such file or directory", ""},
                                           FaultCase{"CaFileIsFifo", Fault::CaFileIsFifo,
                                                     "@: No such device or address", ""},
                                           FaultCase{"CaFileIsDirectory", Fault::CaFileIsDirectory,
                                                     "TLS handshake failed: unable to get local issuer certificate "
                                                     "(checked against @)",
                                                     ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The secondary cannot be reached: one line says why, and its mail goes
// through the primary (over STARTTLS and AUTH) under the secondary's label.
class TlsSecondaryFaultTest : public TlsFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TlsSecondaryFaultTest, MailGoesThroughThePrimary) {
    const FaultCase& c = GetParam();
    const std::string why = arrange(c, false);
    queueMessage(rec("out/M.1", kOutside), "two\n");
    runFor(c);
    EXPECT_EQ(daemon->err(), why);
    EXPECT_EQ(daemon->out(), routeLine(SECONDARY_LABEL, kOutside));
    expectSeen(secondary, TLS, c);
    EXPECT_TRUE(delivered(primary, 0, 0, primaryIntro(authPlain(kPrimaryAccount)), kOutside, "two"));
    EXPECT_FALSE(exists("out/M.1"));
    EXPECT_FALSE(exists(queueBatch()));
}

INSTANTIATE_TEST_SUITE_P(Faults, TlsSecondaryFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Credentials, TlsSecondaryFaultTest, ::testing::ValuesIn(kCredentialsFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a session resumed from one run to the next -------------------------------

// Every file under the home but the directories, with its size and change
// time: what the daemon leaves on disk.
std::vector<std::string> filesUnderHome() {
    std::vector<std::string> seen;
    for (const auto& e : std::filesystem::recursive_directory_iterator(homePath("."))) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        seen.push_back(e.path().string() + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

class TlsSessionTest : public TlsSiteTest, public ::testing::WithParamInterface<bool> {
protected:
    bool tls12() const { return GetParam(); }
    Esmtp side(Esmtp e) const {
        e.tls12 = tls12();
        return e;
    }
    void SetUp() override {
        TlsSiteTest::SetUp();
        primary.esmtp(side(primarySide()));
        secondary.esmtp(side(secondarySide()));
    }
    // Both relays' mail of the run with `n` in its paths.
    void queueBoth(int n) {
        queueMessage(rec("out/M." + std::to_string(n), kLocal), "to the primary\n");
        queueMessage(rec("out/N." + std::to_string(n), kOutside), "to the secondary\n");
    }
    void firstRunWithTickets() {
        startRelays();
        queueBoth(1);
        firstRun(withCredentials(credentialsDir()));
        for (FakeRelay* r : {&primary, &secondary}) {
            ASSERT_EQ(r->connections(), 1u) << r->address();
            EXPECT_TRUE(r->tlsEstablished(0)) << r->address() << ": " << r->tlsError(0);
            EXPECT_FALSE(r->tlsSessionOffered(0)) << r->address();
            EXPECT_EQ(r->tlsVersion(0), tls12() ? "TLSv1.2" : "TLSv1.3");
        }
    }
};

// The relay's session, kept in the daemon's memory, is offered at its next
// handshake and resumed there, and again at the run after (TLS 1.3: a ticket
// given on the resumed connection; TLS 1.2: the same session). Nothing of it
// goes to a file: between the runs and after them the home holds what it
// held, less the bodies sent.
TEST_P(TlsSessionTest, EachRelayResumesItsSessionAtTheNextRuns) {
    firstRunWithTickets();
    EXPECT_EQ(daemon->err(), "");
    for (int run = 2; run <= 3; run++) {
        queueBoth(run);
        const std::vector<std::string> before = filesUnderHome();
        nextRun(run, run);
        std::vector<std::string> after = filesUnderHome();
        for (const std::string& gone : {"out/M." + std::to_string(run), "out/N." + std::to_string(run)})
            EXPECT_FALSE(exists(gone));
        // What went: the two bodies and the batch; nothing came.
        for (const std::string& f : after)
            EXPECT_TRUE(std::find(before.begin(), before.end(), f) != before.end() || has(f, "/out/.DIR "))
                << "the run wrote " << f;
        const std::size_t conn = static_cast<std::size_t>(run - 1);
        for (FakeRelay* r : {&primary, &secondary}) {
            EXPECT_TRUE(r->tlsSessionOffered(conn)) << r->address() << " run " << run;
            EXPECT_TRUE(r->tlsResumed(conn)) << r->address() << " run " << run;
        }
        EXPECT_TRUE(delivered(primary, conn, conn, primaryIntro(authPlain(kPrimaryAccount)), kLocal, "to the primary"));
        EXPECT_TRUE(delivered(secondary, conn, conn, secondaryIntro(authPlain(kSecondaryAccount)), kOutside,
                              "to the secondary"));
    }
    daemon->stop();
    EXPECT_EQ(daemon->err(), "");
}

// A relay that takes back none of the sessions it gives: the session
// offered, a full handshake, the mail delivered, nothing said.
TEST_P(TlsSessionTest, RelayThatRefusesTheSessionGetsAFullHandshake) {
    Esmtp s = side(secondarySide());
    s.refuseSessions = true;
    secondary.esmtp(s);
    firstRunWithTickets();
    queueBoth(2);
    nextRun(2, 2);
    EXPECT_TRUE(secondary.tlsSessionOffered(1));
    EXPECT_FALSE(secondary.tlsResumed(1));
    EXPECT_TRUE(secondary.tlsEstablished(1)) << secondary.tlsError(1);
    EXPECT_TRUE(primary.tlsResumed(1));
    EXPECT_TRUE(delivered(secondary, 1, 1, secondaryIntro(authPlain(kSecondaryAccount)), kOutside, "to the secondary"));
    daemon->stop();
    EXPECT_EQ(daemon->err(), "");
}

// The relay restarted between the runs, with new ticket keys and another
// certificate: the session offered is refused, and the full handshake
// checks the certificate as ever, with the line of a first handshake; its
// mail goes through the primary.
struct RestartCase {
    const char* name;
    TestPki::Pair TestPki::*cert;
    std::string why;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class TlsRestartTest : public TlsSiteTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(TlsRestartTest, CertificateIsCheckedWhenTheSessionIsRefused) {
    startRelays();
    queueMessage(rec("out/N.1", kOutside), "one\n");
    firstRun(withCredentials(credentialsDir()));
    ASSERT_TRUE(secondary.tlsEstablished(0)) << secondary.tlsError(0);
    secondary.stop();
    Esmtp s = secondarySide();
    s.certFile = (pki.*GetParam().cert).cert;
    s.keyFile = (pki.*GetParam().cert).key;
    secondary.esmtp(s);
    ASSERT_TRUE(secondary.start());
    queueMessage(rec("out/N.2", kOutside), "two\n");
    nextRun(2, 2);
    EXPECT_TRUE(secondary.tlsSessionOffered(1));
    EXPECT_FALSE(secondary.tlsEstablished(1));
    EXPECT_TRUE(primary.tlsResumed(1));
    EXPECT_TRUE(delivered(primary, 1, 0, primaryIntro(authPlain(kPrimaryAccount)), kOutside, "two"));
    daemon->stop();
    EXPECT_EQ(daemon->err(), "127.0.0.2: " + GetParam().why + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRestartTest,
    ::testing::Values(RestartCase{"WrongName", &TestPki::wrongName,
                                  "TLS handshake failed: certificate is for other.test, not relay.test"},
                      RestartCase{"UnknownCa", &TestPki::stranger,
                                  "TLS handshake failed: unable to get local issuer certificate (checked against " TLS_CA_FILE ")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both relays have the same name; a session is still only ever offered to
// the relay that gave it: the secondary, down at the first run, is offered
// none at the second, where the primary resumes its own.
TEST_P(TlsSessionTest, SessionIsNeverOfferedToTheOtherRelay) {
    ASSERT_TRUE(primary.start());
    queueBoth(1);
    firstRun(withCredentials(credentialsDir()));
    EXPECT_EQ(daemon->err(), "127.0.0.2: Connection refused\n");
    ASSERT_TRUE(secondary.start());
    queueBoth(2);
    nextRun(2, 1);
    ASSERT_EQ(secondary.connections(), 1u);
    EXPECT_TRUE(secondary.tlsEstablished(0)) << secondary.tlsError(0);
    EXPECT_FALSE(secondary.tlsSessionOffered(0));
    EXPECT_TRUE(primary.tlsResumed(1));
    EXPECT_TRUE(delivered(secondary, 0, 0, secondaryIntro(authPlain(kSecondaryAccount)), kOutside, "to the secondary"));
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsSessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Tls12" : "Tls13"); });

// --- the names a certificate holds ---------------------------------------------

// A certificate of the trusted CA for other names: the line shows the names
// the name check compared with relay.test (the subjectAltName's DNS names,
// or its common name when it has none).
struct NameCase {
    const char* name;
    std::string cn;
    std::vector<std::string> alt;
    std::string shown;  // between "certificate is for " and ", not relay.test"
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class TlsNameTest : public TlsSiteTest {
protected:
    // The primary presents the certificate; one run; its TLS line.
    std::string lineFor(const std::string& cn, const std::vector<std::string>& alt) {
        TestPki::Pair cert;
        if (!makeTrustedCert(homePath("pki"), "named", cn, alt, cert)) return "";
        Esmtp p = primarySide();
        p.certFile = cert.cert;
        p.keyFile = cert.key;
        primary.esmtp(p);
        startRelays();
        queueMessage(rec("out/M.1", kLocal), "one\n");
        run();
        EXPECT_TRUE(exists("out/M.1"));
        EXPECT_EQ(primary.messages().size(), 0u);
        const std::string err = daemon->err();
        if (!endsWith(err, "\n" + CONNECT_FAILED)) return "no connect line in: " + err;
        return err.substr(0, err.size() - CONNECT_FAILED.size() - 1);
    }
};

class TlsNameListTest : public TlsNameTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(TlsNameListTest, LineNamesWhatTheCertificateHolds) {
    const NameCase& c = GetParam();
    EXPECT_EQ(lineFor(c.cn, c.alt), "127.0.0.1: TLS handshake failed: certificate is for " + c.shown + ", not relay.test");
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsNameListTest,
    ::testing::Values(NameCase{"TwoAltNames", "mail.other.test", {"mail.other.test", "other.test"},
                               "mail.other.test, other.test"},
                      NameCase{"CommonNameOnly", "other.test", {}, "other.test"},
                      // The common name is not looked at beside a subjectAltName.
                      NameCase{"AltNameBesideTheRelaysCommonName", "relay.test", {"other.test"}, "other.test"}),
    [](const auto& info) { return std::string(info.param.name); });

// More names than the line holds: as many as fit, cut with "...", and the
// relay's name still at the end.
TEST_F(TlsNameTest, ManyNamesAreCutToTheLine) {
    std::vector<std::string> alt;
    std::string all;
    for (int i = 10; i < 22; i++) {
        alt.push_back("host-" + std::to_string(i) + ".other.example");
        all += (all.empty() ? "" : ", ") + alt.back();
    }
    const std::string line = lineFor(alt[0], alt);
    const std::string head = "127.0.0.1: TLS handshake failed: certificate is for ";
    const std::string tail = "..., not relay.test";
    ASSERT_TRUE(line.rfind(head, 0) == 0 && endsWith(line, tail)) << line;
    EXPECT_LE(line.size() - std::string("127.0.0.1: ").size(), 200u) << "a reason holds 200 bytes: " << line;
    const std::string shown = line.substr(head.size(), line.size() - head.size() - tail.size());
    EXPECT_GT(shown.size(), alt[0].size() * 4) << line;
    EXPECT_TRUE(all.rfind(shown, 0) == 0) << line;
}

// --- the auth file's lines ---------------------------------------------------

// Files that hold the account in ways a hand or a tool may write it.
struct AuthFileCase {
    const char* name;
    std::string text;
    mode_t mode;
};

void PrintTo(const AuthFileCase& c, std::ostream* os) { *os << c.name; }

class TlsAuthFileTest : public TlsSiteTest, public ::testing::WithParamInterface<AuthFileCase> {};

TEST_P(TlsAuthFileTest, ReadAsUserAndPassword) {
    writeFile(primaryAuthFile(), GetParam().text, GetParam().mode);
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    run();
    EXPECT_TRUE(delivered(primary, 0, 0, primaryIntro(authPlain(kPrimaryAccount)), kLocal, "one"));
    EXPECT_EQ(daemon->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Primary, TlsAuthFileTest,
    ::testing::Values(AuthFileCase{"NoFinalLineFeed", "bbs-relay\nPr1m@ry-s3cret", 0600},
                      AuthFileCase{"CrLfLines", "bbs-relay\r\nPr1m@ry-s3cret\r\n", 0600},
                      // Only reading and writing by others make it public.
                      AuthFileCase{"ExecutableByOthers", "bbs-relay\nPr1m@ry-s3cret\n", 0711}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines at the auth file's limit: a user name and a password of 511 bytes
// each go out whole, in PLAIN's one response or LOGIN's two, whatever ends
// the lines; a line of 512 bytes is refused, and nothing is sent.
struct LimitCase {
    const char* name;
    std::size_t user, password;  // their lengths
    std::string lineEnd;
    bool loginOnly;
    bool fits;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// n printable bytes, spaces among them, from `first` on.
std::string filled(std::size_t n, char first) {
    std::string s;
    for (std::size_t i = 0; i < n; i++) s += static_cast<char>(' ' + (first - ' ' + i) % 95);
    return s;
}

class TlsAuthLimitTest : public TlsSiteTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TlsAuthLimitTest, LongestLinesGoOutWhole) {
    const LimitCase& c = GetParam();
    const std::string user = filled(c.user, 'a');
    const std::string password = filled(c.password, '!');
    writeFile(primaryAuthFile(), user + c.lineEnd + password + c.lineEnd, 0600);
    Esmtp p = primarySide();
    p.user = user;
    p.password = password;
    if (c.loginOnly) p.auth = Esmtp::Auth::LoginOnly;
    primary.esmtp(p);
    startRelays();
    queueMessage(rec("out/M.1", kLocal), "one\n");
    run();
    if (!c.fits) {
        EXPECT_EQ(daemon->err(),
                  "127.0.0.1: " + primaryAuthFile() + ": a line is longer than 511 bytes\n" + CONNECT_FAILED);
        EXPECT_TRUE(primary.auths().empty());
        EXPECT_TRUE(exists("out/M.1"));
        return;
    }
    ASSERT_EQ(primary.auths().size(), 1u) << daemon->err();
    const AuthAttempt got = primary.auths()[0];
    EXPECT_EQ(got.mechanism, c.loginOnly ? "login" : "plain");
    EXPECT_EQ(got.user, user);
    EXPECT_EQ(got.password, password);
    EXPECT_TRUE(got.accepted);
    EXPECT_EQ(primary.messages().size(), 1u);
    EXPECT_EQ(daemon->err(), "");
    EXPECT_FALSE(exists("out/M.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Primary, TlsAuthLimitTest,
    ::testing::Values(LimitCase{"PlainBothAt511", 511, 511, "\n", false, true},
                      LimitCase{"PlainBothAt511CrLf", 511, 511, "\r\n", false, true},
                      LimitCase{"LoginBothAt511", 511, 511, "\n", true, true},
                      LimitCase{"PasswordOf512", 9, 512, "\n", false, false},
                      LimitCase{"UserOf512", 512, 14, "\n", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lp
