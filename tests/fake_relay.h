// A scripted SMTP relay for the black-box tests: listens on a loopback
// address at the sandbox's port (smtpPort()), serves connections one after
// another in its own thread, records every byte it receives and answers from
// a per-test script.
//
// Command mode: a command ends at "\n" ("\r\n" too); its step is the first
// word lower-cased (helo, starttls, auth, mail, rcpt, data, rset, quit; "ehlo"
// is Step::Helo too: either is the introduction), anything else is
// Step::Other. After "data" is answered with a 3xx reply the relay is in data
// mode and collects bytes until the data ends with "\n.\n" or "\n.\r\n" (or
// is exactly ".\n" / ".\r\n"); that end is the Step::DataEnd.
//
// The end of the data is looked for only in the bytes that arrived since the
// last look (and the few before them that could start the mark), so a body
// of many megabytes in small reads costs the relay no more than one pass.
//
// A message (messages()) is the data between the reply to "data" and the
// final ".\n" / ".\r\n", raw and still dot-stuffed: for the daemon's mark
// "\n.\n" it keeps the mark's leading line feed, so it reads as the lines a
// relay would store.
//
// Script: each step has a list of replies used in order, one per occurrence
// of the step over the relay's whole lifetime (all connections), then the
// step's default (see defaultReply()). An intercept hook, when set, sees every
// reply so chosen and may replace it (fault injection by content or at random).
//
// Every read is stamped by the kernel on arrival (SO_TIMESTAMPNS); the stamp
// of the read that brought a connection's quit is kept (quitStamp), so the
// order in which two connections, of one relay or of two, got their quit is
// known without a race between the relays' threads. (Inside TLS a read is
// stamped by the relay's clock when it is decrypted.)
//
// ESMTP and TLS (esmtp()): a relay so set up answers "ehlo" with its
// capabilities (STARTTLS, AUTH), takes "starttls" and "auth", and speaks TLS
// from the first byte (Tls::Implicit) or after its 220 to "starttls"
// (Tls::StartTls), with the certificate and key given. The transcript stays
// clear text: where TLS began it holds kTlsBegins, and what follows is what
// the peer sent inside TLS. TLS needs the harness built with OpenSSL
// (LARKPOST_FAKE_RELAY_TLS, set by tests/CMakeLists.txt when it finds
// OpenSSL); without it start() fails for a relay that is to speak TLS.
// A relay without esmtp() answers "ehlo" with a plain "250 ok" and
// "starttls" and "auth" as any unknown command ("500 what").
#ifndef LARKPOST_TESTS_FAKE_RELAY_H
#define LARKPOST_TESTS_FAKE_RELAY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "harness.h"

namespace lp {

enum class Step { Greeting, Helo, Mail, Rcpt, Data, DataEnd, Rset, Quit, Other, Starttls, Auth };

const char* stepName(Step s);

struct Reply {
    enum class Action {
        Send,   // send the chunks (then close if closeAfter)
        Close,  // close the connection, sending nothing
        Reset,  // SO_LINGER 0 then close: the peer sees a reset
        Stall,  // send nothing now or later; keep recording until the peer closes
    };
    Action action = Action::Send;
    std::vector<std::string> chunks;  // each chunk is one write
    int delayMs = 0;                  // pause before the first chunk
    int gapMs = 100;                  // pause between chunks
    bool closeAfter = false;          // close once the chunks are sent
    // Sent again and again after the chunks, as fast as the peer takes it,
    // until the peer goes or the relay stops: a reply that never ends.
    std::string repeat;
    // For a reply to "data" of class 3: in the data that follows, end the
    // connection once this many data bytes have arrived (-1: never).
    long cutDataAfter = -1;
    bool cutWithReset = false;
    // What happens at that point instead of a plain close or reset (any
    // reply: a stall, an unsolicited "421" and close, garbage...).
    std::shared_ptr<Reply> inData;

    Reply() = default;
    Reply(const char* text) : chunks{text} {}  // NOLINT: implicit on purpose
    Reply(std::string text) : chunks{std::move(text)} {}  // NOLINT

    static Reply close();
    static Reply reset();
    static Reply stall();
    // Chunks sent as separate writes, `gap_ms` apart.
    static Reply split(std::vector<std::string> parts, int gap_ms = 100);
    // The same text after a pause of `ms`.
    static Reply delayed(int ms, std::string text);
    // The text one byte per write, `gap_ms` apart: the reader sees many
    // small reads.
    static Reply bytewise(const std::string& text, int gap_ms = 20);
    // Nothing, after a pause of `ms`; for duringData: the relay reads nothing
    // of the data meanwhile, so the peer's socket buffer fills.
    static Reply pause(int ms);
    // `head`, then `unit` without end (see repeat).
    static Reply endless(std::string head, std::string unit);

    Reply& after(int ms) {
        delayMs = ms;
        return *this;
    }
    Reply& thenClose() {
        closeAfter = true;
        return *this;
    }
    Reply& closeDataAfter(long bytes, bool reset = false) {
        cutDataAfter = bytes;
        cutWithReset = reset;
        return *this;
    }
    // In the data after this reply to "data", once `bytes` data bytes have
    // arrived (and the data has not ended), perform `r`; the relay then goes
    // on collecting the data if the connection is still open.
    Reply& duringData(long bytes, Reply r) {
        cutDataAfter = bytes;
        inData = std::make_shared<Reply>(std::move(r));
        return *this;
    }
};

// Default replies: greeting "220 fake ready\r\n"; helo, ehlo, mail, rcpt, rset
// and dataend "250 ok\r\n"; data "354 go ahead\r\n"; quit "221 bye\r\n" then
// close; starttls, auth and other "500 what\r\n". For a relay set up with esmtp(): ehlo its
// capabilities; starttls "220 2.0.0 ready to start TLS\r\n" (then the
// handshake) when it has StartTls and TLS has not begun, else "454 4.7.0 TLS
// not available\r\n"; auth (the verdict at the end of the exchange, after the
// relay's own 334 prompts) "235 2.7.0 authenticated\r\n" for the credentials
// it accepts, "535 5.7.8 bad credentials\r\n" for others, and "503 5.5.1 AUTH
// not available\r\n" where AUTH is not offered. A script's replies for these
// steps take the place of the defaults; a scripted 2xx to starttls starts TLS.
Reply defaultReply(Step s);

// What an ESMTP relay offers and accepts (FakeRelay::esmtp).
struct Esmtp {
    enum class Tls {
        Off,       // clear text throughout
        StartTls,  // TLS after "starttls" is answered with a 2xx reply
        Implicit,  // TLS from the first byte, before the greeting
    };
    enum class Auth { None, PlainLogin, LoginOnly };  // the AUTH line of the ehlo reply

    Tls tls = Tls::Off;
    std::string certFile;  // PEM: the relay's certificate, then any intermediates
    std::string keyFile;   // PEM: its private key
    // Take the TCP connection (and, for StartTls, answer "starttls") but
    // never answer the ClientHello: the relay reads and drops what comes
    // until the peer goes.
    bool stallHandshake = false;
    // StartTls: list STARTTLS in the ehlo reply before TLS.
    bool offerStarttls = true;
    Auth auth = Auth::None;
    // List AUTH in a clear-text ehlo reply too (else only inside TLS, or
    // always when the relay has no TLS).
    bool authInClear = false;
    // The credentials that earn a 235; anything else gets a 535.
    std::string user, password;
    // Sessions: the relay gives tickets (OpenSSL's two after each
    // handshake, under keys of its own that last as long as it does) and
    // resumes a session from one it gave. refuseSessions: it still gives
    // them, but takes none back, so every handshake is a full one.
    bool refuseSessions = false;
    // Speak TLS 1.2 at most (a TLS 1.2 session ticket, not a TLS 1.3 one).
    bool tls12 = false;
};

// One AUTH exchange as the relay saw it.
struct AuthAttempt {
    std::string mechanism;  // lower-cased: "plain", "login", ...
    std::string user, password;  // decoded
    bool inTls = false;
    bool accepted = false;  // answered 235
};

class FakeRelay {
public:
    // Where the transcript shows that TLS began.
    static constexpr const char* kTlsBegins = "<<TLS>>";

    explicit FakeRelay(std::string address = PRIMARY_RELAY, int port = smtpPort());
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    // Replies for the next occurrences of `step` (appended to what is queued).
    FakeRelay& on(Step step, std::vector<Reply> replies);
    // Replaces the reply used once the step's list is used up.
    FakeRelay& otherwise(Step step, Reply reply);

    // Sees every reply the script chose and returns the one to perform.
    // `text` is the command line for a command (empty for the greeting) and
    // the message (as in messages()) for Step::DataEnd. Runs on the relay's
    // thread, outside its lock: it may call the relay's accessors.
    using Hook = std::function<Reply(Step step, const std::string& text, const Reply& planned)>;
    FakeRelay& intercept(Hook hook);

    // Makes the relay an ESMTP relay, TLS and AUTH as `e` says (before start()).
    // Given again while the relay is stopped, its TLS is made afresh at the
    // next start(): the certificate given, and new ticket keys, so that no
    // ticket it gave before is taken back.
    FakeRelay& esmtp(Esmtp e);

    // Binds (SO_REUSEADDR) and starts serving; false with a gtest failure
    // added when the address cannot be bound.
    bool start();
    // Stops the thread and closes every descriptor; idempotent.
    void stop();

    const std::string& address() const { return address_; }

    std::size_t connections() const;
    // Bytes received; in standard framing without the Date: and Message-ID:
    // lines after the Subject: line (raw*: as received).
    std::string transcript(std::size_t i) const;
    std::string rawTranscript(std::size_t i) const;
    std::vector<std::string> rawMessages() const;
    std::string allTranscripts() const;            // in connection order
    bool peerClosed(std::size_t i) const;          // the peer closed (EOF / reset)
    bool ended(std::size_t i) const;               // the connection is over, whoever ended it
    std::vector<std::string> messages() const;
    // The reply performed at the end of each message, index for index.
    std::vector<Reply> verdicts() const;
    std::size_t count(Step s) const;  // occurrences of a step so far
    std::size_t quits() const;        // connections that have sent quit
    // When the read that brought connection i's quit arrived, in nanoseconds
    // of CLOCK_REALTIME as the kernel stamped it; 0 before its quit.
    std::int64_t quitStamp(std::size_t i) const;

    // TLS on connection i: whether the handshake completed, the server name
    // the peer asked for (SNI), the protocol version ("TLSv1.3"), and why a
    // handshake failed as the relay's TLS library said (empty when none).
    bool tlsEstablished(std::size_t i) const;
    std::string tlsServerName(std::size_t i) const;
    std::string tlsVersion(std::size_t i) const;
    std::string tlsError(std::size_t i) const;
    // Whether connection i's ClientHello offered a session (a TLS 1.3
    // pre_shared_key, or a TLS 1.2 session ticket), and whether its
    // handshake resumed one.
    bool tlsSessionOffered(std::size_t i) const;
    bool tlsResumed(std::size_t i) const;
    // Every AUTH exchange so far, in order.
    std::vector<AuthAttempt> auths() const;

    bool waitConnections(std::size_t k, int timeout_ms) const;
    bool waitQuits(std::size_t k, int timeout_ms) const;
    bool waitEnded(std::size_t k, int timeout_ms) const;  // k connections over
    bool waitStep(Step s, std::size_t k, int timeout_ms) const;
    bool waitMessages(std::size_t k, int timeout_ms) const;

private:
    struct Conn {
        std::string transcript;
        bool peerClosed = false;
        bool ended = false;
        bool sawQuit = false;
        std::int64_t quitStamp = 0;
        bool tlsEstablished = false;
        bool tlsSessionOffered = false;
        bool tlsResumed = false;
        std::string tlsServerName, tlsVersion, tlsError;
    };
    struct Channel;  // a connection's socket, and its TLS session once begun


    void run();
    void serve(int fd, std::size_t index);
    // The script's next reply for `s`, else `fallback` when given, else the
    // step's default; then the hook.
    Reply nextReply(Step s, const std::string& text = std::string(), const Reply* fallback = nullptr);
    // Sends a reply; false when the connection is over afterwards.
    // `stalled` is set for Stall.
    bool perform(Channel& ch, std::size_t index, const Reply& r, bool& stalled);
    // Sends `unit` again and again until the peer goes or the relay stops.
    void stream(Channel& ch, std::size_t index, const std::string& unit);
    // Reads what the peer sent (clear text); 0 at its end, -1 when the
    // relay stops. `stamp` is when it arrived.
    long receive(Channel& ch, char* buf, std::size_t want, std::int64_t& stamp);
    // Marks the transcript and performs the server's side of the handshake;
    // false when the connection cannot go on.
    bool beginTls(Channel& ch, std::size_t index);
    // Sends all of `bytes`; false when the peer is gone or the relay stops.
    bool sendAll(Channel& ch, const std::string& bytes);
    // Waits until `fd` is ready for `events`: 1, or 0 after `timeout_ms`
    // (-1: no limit), or -1 when the relay stops.
    int waitIo(int fd, short events, int timeout_ms);
    // Ends the TLS session, if any: close_notify unless the end was abrupt.
    void endTls(Channel& ch);
    // The ehlo reply for the connection's state.
    Reply ehloReply(bool in_tls) const;
    bool authOffered(bool in_tls) const;
    bool pause(int ms);  // false when stop was asked for meanwhile
    void record(std::size_t index, const char* data, std::size_t n);

    std::string address_;
    int port_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mu_;
    std::map<Step, std::vector<Reply>> script_;
    std::map<Step, std::size_t> used_;
    std::map<Step, Reply> defaults_;
    std::map<Step, std::size_t> counts_;
    std::vector<Conn> conns_;
    std::vector<std::string> messages_;
    std::vector<Reply> verdicts_;
    std::vector<AuthAttempt> auths_;
    Hook hook_;
    bool esmtp_on_ = false;
    Esmtp esmtp_;
    void* tls_ctx_ = nullptr;  // SSL_CTX*, when the relay speaks TLS
};

}  // namespace lp

#endif
