// Real relays from Debian's packages, started by the tests on loopback.
//
// Every relay here listens on 127.0.0.1:PORT (the daemon's primary relay;
// for Postfix, [::1]:PORT when it is asked to) and 127.0.0.2:PORT (its
// secondary relay), never looks a name up, never delivers
// outward, and stores every message it accepts under the test's folder. Each
// one is told the same policy:
//   - the recipient kRefusedRcpt is refused at "rcpt to";
//   - the sender kRefusedSender is refused at "data" (a relay without a hook
//     for that command refuses it after the data instead);
//   - Exim refuses, after the data, a message with a line longer than 998
//     octets, as strict sites do;
//   - everything else is accepted and stored.
// A relay that cannot run here says why, and its cases skip.
//
// With TLS (STARTTLS on both addresses, or TLS from the first byte on both),
// the relay shows the certificate dir/tls/relay.pem (key dir/tls/relay.key,
// made by makeTestPki) and refuses mail that did not come over TLS from an
// authenticated client. 127.0.0.1 offers AUTH PLAIN and LOGIN, 127.0.0.2
// only LOGIN; both take kPrimaryUser and kSecondaryUser with kPassword.
#ifndef LARKPOST_TESTS_INTEROP_RELAYS_H
#define LARKPOST_TESTS_INTEROP_RELAYS_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lp::interop {

inline const char* const kRefusedRcpt = "refused@outside.example";
inline const char* const kRefusedSender = "spammer.bbs@bbs.example.org";
inline const char* const kPrimaryUser = "bbs-primary";
inline const char* const kSecondaryUser = "bbs-secondary";
inline const char* const kPassword = "correct horse: battery staple";

enum class Tls { Off, StartTls, FirstByte };

// One message as the relay stored it.
struct Stored {
    std::string listener;  // "primary" (127.0.0.1), "secondary" (127.0.0.2) or "" if unknown
    std::string file;
    std::string raw;       // the stored bytes
    // With TLS, how it came in as the relay recorded it: "TLS <mechanism>
    // <user>" (say "TLS PLAIN bbs-primary"), or what the relay recorded
    // instead.
    std::string session;
};

class Relay {
public:
    virtual ~Relay() = default;
    // Empty when the relay can be started here; otherwise the reason.
    virtual std::string unavailable() const = 0;
    // E.g. "Postfix 3.7.11".
    virtual std::string version() const = 0;
    // Writes its configuration under `dir` (an empty, existing directory) and
    // starts it listening on both loopback addresses at `port`. Returns an
    // empty string, or what went wrong.
    virtual std::string start(const std::string& dir, int port) = 0;
    // True when nothing that was accepted still waits in a queue of its own.
    virtual bool idle() const { return true; }
    virtual std::vector<Stored> stored() const = 0;
    // Stops what start() started (by PID). Safe to call more than once.
    virtual void stop() = 0;
    // The relay's own log, for failure messages.
    virtual std::string log() const = 0;
    // Empty when the log shows that the relay screened each client as it
    // was told to (postscreen's pregreet test, passed); otherwise what it
    // lacks.
    virtual std::string unscreened() const { return ""; }
    // True when the stored bytes are those that came over the wire (line ends
    // included); false when the relay stores lines with bare LF, as Maildir
    // deliveries do.
    virtual bool storesWireBytes() const { return false; }
    // With TLS: how many handshakes its log shows as full ones and as
    // resumed ones (a session it gave before taken back), or {-1, -1} when
    // its log does not tell them apart.
    virtual std::pair<int, int> handshakes() const { return {-1, -1}; }
};

// Postfix smtpd as shipped; with `normalize`, smtpd_forbid_bare_newline =
// normalize with no exclusions, the hardening that ends data only at
// "<CR><LF>.<CR><LF>".
// With TLS: smtpd_tls_* (smtpd_tls_wrappermode for TLS from the first byte)
// and Cyrus SASL with a sasldb of its own. With `primaryAt` "::1" the
// primary listener is [::1]:PORT in place of 127.0.0.1:PORT (IPv6 and IPv4
// both on, loopback trusted in both).
std::unique_ptr<Relay> makePostfix(bool normalize, Tls tls = Tls::Off, const std::string& primaryAt = "127.0.0.1");
// Postfix as strict as a mail provider's: smtpd_helo_required,
// strict_rfc821_envelopes (addresses only in angle brackets),
// reject_unauth_pipelining, fully qualified names, and no client trusted for
// its address; without TLS, postscreen with its pregreet test enforced in
// front of each smtpd (a client that speaks before the whole greeting is
// refused); with TLS, AUTH required as on a submission port.
std::unique_ptr<Relay> makeStrictPostfix(Tls tls = Tls::Off);
// Exim 4 as a plain accept-and-store daemon; with TLS, tls_certificate (and
// tls_on_connect_ports) and plaintext authenticators.
std::unique_ptr<Relay> makeExim(Tls tls = Tls::Off);
// OpenSMTPD (Debian's opensmtpd) in the foreground, its policy in built-in
// filters; without TLS.
std::unique_ptr<Relay> makeOpensmtpd();
// aiosmtpd (Debian's python3-aiosmtpd) with a handler that stores raw bytes;
// with TLS, its tls_context (or a TLS server) and an authenticator.
std::unique_ptr<Relay> makeAiosmtpd(Tls tls = Tls::Off);

// A test CA and a certificate for relay.test signed by it, made with the
// openssl command: dir/ca.pem, dir/relay.pem, dir/relay.key. Returns "" or
// what went wrong.
std::string makeTestPki(const std::string& dir);

// ---- helpers shared by the relays and the tests

// Runs argv to its end within timeout_ms, stdin from /dev/null, stdout and
// stderr appended to `log` (or captured into *out when `out` is given).
// Returns the exit code, 128 + signal, or -1 when it could not run or had to
// be killed at the deadline.
int runCommand(const std::vector<std::string>& argv, const std::string& log, int timeout_ms,
               std::string* out = nullptr);
// True while a TCP socket listens on addr:port, an IPv4 or IPv6 address
// (read from /proc/net/tcp or /proc/net/tcp6).
bool listening(const std::string& addr, int port);
// Every regular file under dir/new and dir/cur of a Maildir.
std::vector<std::string> maildirFiles(const std::string& dir);
// Number of regular files anywhere under dir.
std::size_t countFiles(const std::string& dir);

}  // namespace lp::interop

#endif
