/*
 * Runs a scripted SMTP server for tests on one background thread and records what its clients do.
 * run() accepts a connection and hands it to serve(), which cuts the incoming bytes into commands
 * and message data, asks nextReply() what to answer and lets perform() send it, delay it, stall or
 * break the connection. The replies come from a script set up by the test, with built-in answers
 * behind it. Script and records are shared between the test's thread and the relay's under mu_,
 * and a pipe wakes the relay's waits when stop() is called. Connections are served one after
 * another, so a second client is answered only once the first has ended.
 */
#include "fake_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#ifdef LARKPOST_FAKE_RELAY_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include "harness.h"

namespace lp {

// A connection's socket, and its TLS session once TLS has begun. `abrupt`:
// the relay ended the connection without a word (close or reset), so no
// TLS close_notify goes either.
struct FakeRelay::Channel {
    // Borrowed: run() opened it and closes it after serve() returns.
    int fd = -1;
    // Null while the connection is in the clear, which is how the send and receive code picks its
    // path. Untyped, so that the struct also compiles without OpenSSL. endTls() frees it.
    void* ssl = nullptr;  // SSL*
    bool abrupt = false;
};

const char* stepName(Step s) {
    switch (s) {
    case Step::Greeting: return "greeting";
    case Step::Helo: return "helo";
    case Step::Mail: return "mail";
    case Step::Rcpt: return "rcpt";
    case Step::Data: return "data";
    case Step::DataEnd: return "dataend";
    case Step::Rset: return "rset";
    case Step::Quit: return "quit";
    case Step::Other: return "other";
    case Step::Starttls: return "starttls";
    case Step::Auth: return "auth";
    }
    // Reached only by a value that has no case above.
    return "?";
}

// Ends the connection in place of an answer: perform() sends no text and tells serve() to stop.
Reply Reply::close() {
    Reply r;
    r.action = Action::Close;
    return r;
}

// Like close(), but perform() sets the socket so that the peer sees a reset instead of an orderly
// end.
Reply Reply::reset() {
    Reply r;
    r.action = Action::Reset;
    return r;
}

// Sends nothing and leaves the connection open; from then on serve() still reads and records but
// answers no more.
Reply Reply::stall() {
    Reply r;
    r.action = Action::Stall;
    return r;
}

// The gap lies between parts, not before the first: three parts with a gap of 50 ms take about 100
// ms.
Reply Reply::split(std::vector<std::string> parts, int gap_ms) {
    Reply r;
    r.chunks = std::move(parts);
    r.gapMs = gap_ms;
    return r;
}

// The wait comes before the first byte; the text then goes out in one piece.
Reply Reply::delayed(int ms, std::string text) {
    Reply r(std::move(text));
    r.delayMs = ms;
    return r;
}

// Makes one chunk of each character, so "250 ok\r\n" becomes 8 chunks with 7 gaps between them.
Reply Reply::bytewise(const std::string& text, int gap_ms) {
    Reply r;
    for (char c : text) r.chunks.emplace_back(1, c);
    r.gapMs = gap_ms;
    return r;
}

// Without chunks there is nothing to send after the wait, and serve() goes on to the next command.
// Unlike stall(), later commands are answered.
Reply Reply::pause(int ms) {
    Reply r;
    r.delayMs = ms;
    return r;
}

// The head goes out once, then stream() repeats the unit until the peer is gone or the relay
// stops. An empty unit means no repetition.
Reply Reply::endless(std::string head, std::string unit) {
    Reply r(std::move(head));
    r.repeat = std::move(unit);
    return r;
}

// The last resort of nextReply(), when neither the script, otherwise() nor the caller has an
// answer for the step.
Reply defaultReply(Step s) {
    switch (s) {
    case Step::Greeting: return "220 fake ready\r\n";
    case Step::Data: return "354 go ahead\r\n";
    // The connection ends after this text, as perform() reports closeAfter to serve().
    case Step::Quit: return Reply("221 bye\r\n").thenClose();
    case Step::Other:
    case Step::Starttls:
    case Step::Auth: return "500 what\r\n";
    // Helo, Mail, Rcpt, DataEnd and Rset end up here.
    default: return "250 ok\r\n";
    }
}

// Only notes where to listen; the socket is opened by start().
FakeRelay::FakeRelay(std::string address, int port) : address_(std::move(address)), port_(port) {}

FakeRelay::~FakeRelay() {
    // The thread must be joined first, since beginTls() makes its sessions from the context freed
    // below.
    stop();
#ifdef LARKPOST_FAKE_RELAY_TLS
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
#endif
}

// Turns on the EHLO, STARTTLS and AUTH handling in serve(). Without this call those commands get
// the plain defaults.
FakeRelay& FakeRelay::esmtp(Esmtp e) {
    std::lock_guard<std::mutex> lock(mu_);
    esmtp_on_ = true;
    esmtp_ = std::move(e);
#ifdef LARKPOST_FAKE_RELAY_TLS
    // While the thread runs it may be using the context, so only a stopped relay drops it. start()
    // builds a context only when there is none, so dropping it is what makes new certificate
    // settings count.
    if (!thread_.joinable()) {  // stopped: the next start() makes its TLS afresh
        SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
        tls_ctx_ = nullptr;
    }
#endif
    return *this;
}

// Adds to the step's script, so calls add up: on(Rcpt, {a}) and then on(Rcpt, {b}) answers the
// first RCPT with a and the second with b.
FakeRelay& FakeRelay::on(Step step, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = script_[step];
    list.insert(list.end(), replies.begin(), replies.end());
    return *this;
}

// Sets the answer for when the step's script is used up. It also outranks the answer serve() works
// out itself, so one given for Helo replaces the EHLO feature list.
FakeRelay& FakeRelay::otherwise(Step step, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    defaults_[step] = std::move(reply);
    return *this;
}

// The hook sees each reply nextReply() has planned and returns the one to use, so it has the last
// word over the script.
FakeRelay& FakeRelay::intercept(Hook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
    return *this;
}

namespace {

#ifdef LARKPOST_FAKE_RELAY_TLS
// The TLS library's queued errors as one line (and the queue emptied).
std::string tlsErrors() {
    std::string all;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!all.empty()) all += "; ";
        all += buf;
    }
    return all;
}

// Notes in the flag that the connection's SSL points to whether the
// ClientHello offered a session: a TLS 1.3 pre_shared_key, or a TLS 1.2
// session ticket that is not empty.
int noteSessionOffered(SSL* ssl, int* alert, void* arg) {
    (void)alert;
    (void)arg;
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    const bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &len) == 1;
    // An empty ticket extension merely says that the client can take tickets, hence the length
    // test.
    const bool ticket = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &ext, &len) == 1 && len > 0;
    // The flag is a local of beginTls(), set as the session's app data for the length of the
    // handshake.
    if (psk || ticket) *static_cast<bool*>(SSL_get_app_data(ssl)) = true;
    // The handshake goes on whatever was found: this callback only observes.
    return SSL_CLIENT_HELLO_SUCCESS;
}

// A ticket it gave is taken for one it cannot read: a full handshake, and
// a new ticket.
SSL_TICKET_RETURN ignoreTicket(SSL*, SSL_SESSION*, const unsigned char*, std::size_t, SSL_TICKET_STATUS, void*) {
    return SSL_TICKET_RETURN_IGNORE_RENEW;
}
#endif

}  // namespace

// Prepares TLS if needed, listens, and starts the thread last, so the thread finds everything
// ready. A failure is reported to the test and returns false. On a relay already running it does
// nothing and returns true.
bool FakeRelay::start() {
    if (thread_.joinable()) return true;
    // A stalled handshake never gets as far as a certificate, so it needs no context. One left
    // from an earlier start() is used again.
    if (esmtp_on_ && esmtp_.tls != Esmtp::Tls::Off && !esmtp_.stallHandshake && tls_ctx_ == nullptr) {
#ifdef LARKPOST_FAKE_RELAY_TLS
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The tests run in order and stop at the first failure, so a null context never reaches
        // the loading calls.
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, esmtp_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, esmtp_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            ADD_FAILURE() << "fake relay " << address_ << ": cannot load " << esmtp_.certFile << " / "
                          << esmtp_.keyFile << ": " << tlsErrors();
            SSL_CTX_free(ctx);
            return false;
        }
        // Lets a repeated SSL_write() pass its bytes from a different address than the first try
        // did.
        SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // tickets alone
        // Runs on the ClientHello, before the library decides on resumption, so an offer is noted
        // even if it is then refused.
        SSL_CTX_set_client_hello_cb(ctx, noteSessionOffered, nullptr);
        if (esmtp_.refuseSessions) SSL_CTX_set_session_ticket_cb(ctx, nullptr, ignoreTicket, nullptr);
        if (esmtp_.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        tls_ctx_ = ctx;
#else
        ADD_FAILURE() << "fake relay " << address_ << ": built without OpenSSL, it cannot speak TLS";
        return false;
#endif
    }
    // An IPv6 address when it reads as one, else a dotted quad.
    sockaddr_storage ss{};
    // Two views of the same zeroed storage: the family the address parses as decides which one is
    // filled in, and len tells bind() its size.
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    socklen_t len = sizeof *sa;
    if (::inet_pton(AF_INET6, address_.c_str(), &sa6->sin6_addr) == 1) {
        sa6->sin6_family = AF_INET6;
        sa6->sin6_port = htons(static_cast<std::uint16_t>(port_));
        len = sizeof *sa6;
    } else {
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<std::uint16_t>(port_));
        if (::inet_pton(AF_INET, address_.c_str(), &sa->sin_addr) != 1) {
            ADD_FAILURE() << "fake relay: " << address_ << " is not an address";
            return false;
        }
    }
    listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return false;
    }
    // Lets a relay listen again on a port where connections of an earlier one are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The backlog matters because run() serves one client at a time: further clients can connect
    // meanwhile and wait there.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 8) != 0) {
        ADD_FAILURE() << "fake relay cannot listen on " << address_ << ":" << port_ << ": " << std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // stop() writes one byte here and nobody reads it, so the pipe stays readable and every later
    // poll sees the stop too.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Must be cleared before the thread starts, or run() could see the flag of an earlier stop()
    // and leave at once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// May be called on a relay that never started or has already stopped. The records and the TLS
// context are kept, so results can be read afterwards and start() can be called again.
void FakeRelay::stop() {
    if (thread_.joinable()) {
        // The flag is set before the byte is written, so a thread woken by the pipe finds it
        // already true.
        stopping_ = true;
        char c = 'x';
        while (::write(stop_pipe_[1], &c, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    // Closed only after the join, as the thread polls these descriptors. The -1 keeps a second
    // stop() from closing a number that has since been given to something else.
    for (int* fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Standard framing puts a Date: and a Message-ID: line after the Subject:
// line, made from the message's time and its body file's name; most cases
// compare the rest, and rawTranscript()/rawMessages() keep them.
static std::string withoutDateAndId(std::string s) {
    if (!STANDARD_SMTP) return s;
    // The search goes on from just after each match, so every message in a transcript of several
    // is handled.
    for (std::size_t at = s.find("Subject: "); at != std::string::npos; at = s.find("Subject: ", at + 1)) {
        // Counts only at the start of a line; the same words further along a line are left alone.
        if (at > 0 && s[at - 1] != '\n') continue;
        const std::size_t date = s.find("\r\n", at);
        // Both lines must follow in this order, or nothing is cut at this place.
        if (date == std::string::npos || s.compare(date + 2, 6, "Date: ") != 0) continue;
        const std::size_t id = s.find("\r\n", date + 2);
        if (id == std::string::npos || s.compare(id + 2, 12, "Message-ID: ") != 0) continue;
        const std::size_t end = s.find("\r\n", id + 2);
        if (end == std::string::npos) continue;
        // Takes out both lines with their line ends. In "Subject: a\r\nDate: b\r\nMessage-ID:
        // c\r\n" date is 10 and end is 34, so 24 bytes go from offset 12 and "Subject: a\r\n" is
        // left.
        s.erase(date + 2, end - date);
    }
    return s;
}

// Picks the answer in a fixed order: the step's script, then otherwise(), then the caller's
// fallback, then defaultReply(). The hook may replace whatever was picked.
Reply FakeRelay::nextReply(Step s, const std::string& text, const Reply* fallback) {
    Reply planned;
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Counted before the answer is sent, so waitStep() can return while the peer is still
        // waiting for it.
        ++counts_[s];
        auto& list = script_[s];
        // One position per step for the whole relay, not per connection: a script of two replies
        // used up by the first client leaves the default for the second.
        std::size_t& used = used_[s];
        if (used < list.size()) {
            planned = list[used++];
        } else {
            auto d = defaults_.find(s);
            planned = d != defaults_.end() ? d->second : fallback != nullptr ? *fallback : defaultReply(s);
        }
        // Copied so that it runs outside the lock: a hook may then call messages() or count(),
        // which lock mu_ themselves, without a deadlock.
        hook = hook_;
    }
    return hook ? hook(s, s == Step::DataEnd ? withoutDateAndId(text) : text, planned) : planned;
}

// A sleep that stop() can cut short. Returns true if the time passed, false if the relay is
// stopping.
bool FakeRelay::pause(int ms) {
    if (ms <= 0) return !stopping_;
    pollfd p{stop_pipe_[0], POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    // Zero means the poll timed out, which here is the good outcome; the pipe becoming readable or
    // an error gives false.
    return r == 0;
}

// Waits for the socket and the stop pipe together. Returns 1 when the socket has something to
// report, 0 on timeout and -1 when the relay stops or poll fails. A timeout of -1 waits without
// limit.
int FakeRelay::waitIo(int fd, short events, int timeout_ms) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // Tested before the socket's own result, so a stop wins even when data is ready.
        if (r < 0 || (p[1].revents & POLLIN) || stopping_) return -1;
        return r == 0 ? 0 : 1;  // an error or hang-up on fd: the next call tells
    }
}

// Sends the whole string or returns false once the connection takes no more. An empty string
// succeeds without a call.
bool FakeRelay::sendAll(Channel& ch, const std::string& c) {
    std::size_t off = 0;
    while (off < c.size()) {
#ifdef LARKPOST_FAKE_RELAY_TLS
        if (ch.ssl != nullptr) {
            SSL* ssl = static_cast<SSL*>(ch.ssl);
            // SSL_write() takes an int length, so each call is held to 1 MiB and the loop does the
            // rest.
            const int n = SSL_write(ssl, c.data() + off, static_cast<int>(std::min<std::size_t>(c.size() - off, 1 << 20)));
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            const int e = SSL_get_error(ssl, n);
            // A TLS write may first need to read from the peer, so the wait follows what the
            // library asks for and not the direction of the call.
            const short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            ERR_clear_error();
            if (ev == 0 || waitIo(ch.fd, ev, -1) <= 0) return false;
            continue;
        }
#endif
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = ::send(ch.fd, c.data() + off, c.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Carries out one reply and returns whether the connection goes on. A stall returns true, so
// callers must look at `stalled` as well before they handle another command.
bool FakeRelay::perform(Channel& ch, std::size_t index, const Reply& r, bool& stalled) {
    if (!pause(r.delayMs)) return false;
    switch (r.action) {
    case Reply::Action::Close: ch.abrupt = true; return false;
    case Reply::Action::Reset: {
        // Lingering for zero seconds makes close() drop unsent data and send a reset. It takes
        // effect when run() closes the descriptor.
        linger lg{1, 0};
        ::setsockopt(ch.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ch.abrupt = true;
        return false;
    }
    case Reply::Action::Stall: stalled = true; return true;
    case Reply::Action::Send: break;
    }
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
        // A false return here means that the relay is stopping, not that the peer has gone.
        if (i > 0 && !pause(r.gapMs)) return false;
        sendAll(ch, r.chunks[i]);  // a peer that is gone: reading will tell
    }
    if (!r.repeat.empty()) stream(ch, index, r.repeat);
    // Stays true even if stream() found the peer gone, so serve() still reads and records what the
    // peer had sent.
    return !r.closeAfter;
}

// Repeats `unit` until the peer is gone or the relay stops. It must not be empty, as the plain
// path takes a remainder by its size; perform() checks that.
void FakeRelay::stream(Channel& ch, std::size_t index, const std::string& unit) {
    if (ch.ssl != nullptr) {
        while (!stopping_ && sendAll(ch, unit)) {
        }
        // sendAll() fails for a stop as well as for a lost peer, and only the latter is recorded.
        if (!stopping_) {
            std::lock_guard<std::mutex> lock(mu_);
            conns_[index].peerClosed = true;
        }
        return;
    }
    std::size_t off = 0;
    while (!stopping_) {
        const int w = waitIo(ch.fd, POLLOUT, -1);
        if (w < 0) return;
        // The socket itself blocks, so without MSG_DONTWAIT a unit larger than the free buffer
        // space would hold the thread where stop() cannot wake it.
        ssize_t n = ::send(ch.fd, unit.data() + off, unit.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {  // the peer closed (what it sent before is still read)
            std::lock_guard<std::mutex> lock(mu_);
            conns_[index].peerClosed = true;
            return;
        }
        // Carries on in mid-unit after a partial send: with a unit of 10 bytes, 7 sent leaves off
        // at 7, and 3 more bring it back to 0.
        off = (off + static_cast<std::size_t>(n)) % unit.size();
    }
}

// Keeps the bytes as serve() got them, before any parsing; under TLS these are the decrypted ones.
// The lock lets a test read the transcript while it grows.
void FakeRelay::record(std::size_t index, const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_[index].transcript.append(data, n);
}

#ifdef LARKPOST_FAKE_RELAY_TLS
namespace {

// Uses the same clock as the kernel's receive stamps, so stamps taken with and without TLS can be
// compared.
std::int64_t realtimeNs() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace
#endif

// Returns the number of bytes read, 0 when the stream has ended or failed, and -1 when the relay
// is stopping. `stamp` is the time of arrival in nanoseconds since the epoch.
long FakeRelay::receive(Channel& ch, char* buf, std::size_t want, std::int64_t& stamp) {
    for (;;) {
#ifdef LARKPOST_FAKE_RELAY_TLS
        if (ch.ssl != nullptr) {
            SSL* ssl = static_cast<SSL*>(ch.ssl);
            // Reads before it waits: the session may already hold decrypted bytes, which a poll on
            // the socket would not show.
            const int n = SSL_read(ssl, buf, static_cast<int>(want));
            if (n > 0) {
                // The kernel's stamps are out of reach behind the library, so the time of reading
                // stands in for the time of arrival.
                stamp = realtimeNs();
                return n;
            }
            const int e = SSL_get_error(ssl, n);
            const short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            ERR_clear_error();
            if (ev == 0) return 0;  // close_notify, end of the stream, or a TLS error
            if (waitIo(ch.fd, ev, -1) < 0) return -1;
            continue;
        }
#endif
        if (waitIo(ch.fd, POLLIN, -1) < 0) return -1;
        char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{buf, want};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(ch.fd, &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        // Stays 0 if the kernel sent no stamp along.
        stamp = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                // Copied out because the control data need not be aligned for a timespec.
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                stamp = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            }
        }
        return static_cast<long>(n);
    }
}

// A handshake that neither completes nor fails is given up after this long.
constexpr int kHandshakeLimitMs = 10000;

// Runs the server side of the handshake and notes the outcome in the connection's record. Returns
// true only when SMTP can go on inside TLS; after false, serve() ends the connection.
bool FakeRelay::beginTls(Channel& ch, std::size_t index) {
    // Marks in the transcript where clear text ends, ahead of the handshake, so the mark is there
    // even if that fails.
    record(index, kTlsBegins, std::strlen(kTlsBegins));
    if (esmtp_.stallHandshake) {
        // The ClientHello and whatever follows is read and dropped.
        char buf[4096];
        for (;;) {
            // Only a stop or the peer's departure ends this loop, and both return false.
            if (waitIo(ch.fd, POLLIN, -1) < 0) return false;
            ssize_t n = ::recv(ch.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                conns_[index].peerClosed = true;
                return false;
            }
        }
    }
#ifdef LARKPOST_FAKE_RELAY_TLS
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    if (ssl == nullptr || SSL_set_fd(ssl, ch.fd) != 1) {
        std::lock_guard<std::mutex> lock(mu_);
        conns_[index].tlsError = "cannot set up TLS: " + tlsErrors();
        // The channel does not hold the session yet, so endTls() would not free it.
        SSL_free(ssl);
        return false;
    }
    ::fcntl(ch.fd, F_SETFL, ::fcntl(ch.fd, F_GETFL) | O_NONBLOCK);
    // From here endTls() frees the session, whether or not the handshake succeeds.
    ch.ssl = ssl;
    bool offered = false;
    // Points to a local variable, so each way out of the handshake below sets it back to null.
    SSL_set_app_data(ssl, &offered);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeLimitMs);
    // The socket no longer blocks: SSL_accept() says what it waits for and waitIo() does the
    // waiting, which lets stop() break in.
    for (;;) {
        const int r = SSL_accept(ssl);
        if (r == 1) break;
        const int e = SSL_get_error(ssl, r);
        const short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        // Worked out afresh each round, so a peer that trickles bytes cannot stretch the total
        // limit.
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Stands for "no wait took place", so the choice of message below does not mistake a
        // skipped wait for a stop.
        int w = 1;
        // Without time left the wait is skipped, as poll takes a negative timeout for no limit at
        // all.
        if (ev != 0 && left > 0) w = waitIo(ch.fd, ev, static_cast<int>(left));
        if (ev == 0 || left <= 0 || w <= 0) {
            SSL_set_app_data(ssl, nullptr);
            std::string why = tlsErrors();
            // The library's own errors come first. Otherwise -1 from the wait means a stop, a
            // pending want means that time ran out, and anything else that the peer left.
            if (why.empty()) why = w < 0 ? "the relay stopped" : ev != 0 ? "handshake timed out" : "the peer closed the connection during the handshake";
            std::lock_guard<std::mutex> lock(mu_);
            conns_[index].tlsError = why;
            conns_[index].tlsSessionOffered = offered;
            ch.abrupt = true;  // nothing more goes to a peer that failed the handshake
            return false;
        }
    }
    SSL_set_app_data(ssl, nullptr);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(mu_);
    conns_[index].tlsEstablished = true;
    conns_[index].tlsSessionOffered = offered;
    conns_[index].tlsResumed = SSL_session_reused(ssl) == 1;
    conns_[index].tlsVersion = SSL_get_version(ssl);
    conns_[index].tlsServerName = name != nullptr ? name : "";
    return true;
#else
    return false;
#endif
}

// Must run before run() closes the descriptor, since a close_notify still goes through it. Does
// nothing for a connection in the clear.
void FakeRelay::endTls(Channel& ch) {
#ifdef LARKPOST_FAKE_RELAY_TLS
    if (ch.ssl == nullptr) return;
    SSL* ssl = static_cast<SSL*>(ch.ssl);
    if (!ch.abrupt) SSL_shutdown(ssl);  // one try: a close_notify if the socket takes it
    // The error queue belongs to the thread, so leftovers would turn up in the next connection's
    // tlsErrors().
    ERR_clear_error();
    SSL_free(ssl);
    ch.ssl = nullptr;
#else
    (void)ch;
#endif
}

// With StartTls set, AUTH is on offer in the clear only if authInClear is set, and after the
// handshake in any case. A relay without TLS offers it straight away.
bool FakeRelay::authOffered(bool in_tls) const {
    return esmtp_.auth != Esmtp::Auth::None && (in_tls || esmtp_.authInClear || esmtp_.tls == Esmtp::Tls::Off);
}

Reply FakeRelay::ehloReply(bool in_tls) const {
    std::vector<std::string> lines{"fake.relay.test hello"};
    // Leaving the line out does not disable the command: serve() still accepts STARTTLS when
    // offerStarttls is false.
    if (esmtp_.tls == Esmtp::Tls::StartTls && !in_tls && esmtp_.offerStarttls) lines.emplace_back("STARTTLS");
    if (authOffered(in_tls))
        lines.emplace_back(esmtp_.auth == Esmtp::Auth::LoginOnly ? "AUTH LOGIN" : "AUTH PLAIN LOGIN");
    lines.emplace_back("8BITMIME");
    std::string text;
    // SMTP marks every line but the last with a hyphen. With no other feature on, this gives
    // "250-fake.relay.test hello" and then "250 8BITMIME".
    for (std::size_t i = 0; i < lines.size(); i++) text += (i + 1 < lines.size() ? "250-" : "250 ") + lines[i] + "\r\n";
    return Reply(text);
}

namespace {

// Looks at the first word alone and ignores case, so "MAIL FROM:<a>" is Mail. An empty line or an
// unknown verb is Other.
Step stepOf(const std::string& line) {
    std::string verb;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        // tolower() is undefined for negative values, hence the step through unsigned char.
        verb += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (verb == "helo" || verb == "ehlo") return Step::Helo;
    if (verb == "starttls") return Step::Starttls;
    if (verb == "auth") return Step::Auth;
    if (verb == "mail") return Step::Mail;
    if (verb == "rcpt") return Step::Rcpt;
    if (verb == "data") return Step::Data;
    if (verb == "rset") return Step::Rset;
    if (verb == "quit") return Step::Quit;
    return Step::Other;
}

// The words of a command line, without its line end.
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::string w;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Blanks in a row make no empty words.
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Base64 as RFC 4648 has it; false for anything else (bad characters,
// missing padding).
bool base64Decode(const std::string& in, std::string& out) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    // An empty string passes and decodes to an empty one. After a failure `out` may hold the
    // groups decoded so far, so callers overwrite or ignore it.
    if (in.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; j++) {
            const char c = in[i + j];
            std::size_t d = alphabet.find(c);
            // Padding is valid only in the last group and there only in its third or fourth place.
            // A letter after it fails in the branch below.
            if (c == '=' && i + 4 == in.size() && j >= 2) {
                pad++;
                d = 0;
            } else if (d == std::string::npos || pad > 0) {
                return false;
            }
            // Four characters of 6 bits make 24 bits, or three bytes. "YWI=" gives 0x616200 with
            // one pad, so the first two bytes, "ab", are kept.
            v = (v << 6) | static_cast<unsigned>(d);
        }
        out += static_cast<char>((v >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return true;
}

// The line without its line end.
std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Where the data ends: sets `msg_len` (bytes of the message) and returns the
// length of data consumed including the final dot line, or 0 if not yet.
// `from` is where a mark may begin at the earliest: d before it was searched.
std::size_t findDataEnd(const std::string& d, std::size_t from, std::size_t& msg_len) {
    // In an empty message the dot line comes first, with no line feed before it, because the one
    // that ended the DATA command was taken with that command.
    for (const char* lone : {".\n", ".\r\n"}) {
        const std::size_t n = std::strlen(lone);
        if (d.compare(0, n, lone) == 0) {
            msg_len = 0;
            return n;
        }
    }
    std::size_t best = std::string::npos, used = 0;
    // Lines may end in a bare line feed or in CR LF, and the earlier of the two marks wins.
    for (const char* mark : {"\n.\n", "\n.\r\n"}) {
        std::size_t p = d.find(mark, from);
        if (p != std::string::npos && p < best) {
            best = p;
            used = p + std::strlen(mark);
        }
    }
    if (best == std::string::npos) return 0;
    // For "hi\r\n.\r\n" the mark begins at 3, so the message is the 4 bytes "hi\r\n" and 7 bytes
    // are used up.
    msg_len = best + 1;  // keep the line feed that ends the last line
    return used;
}

// Judges by the first character to be sent. A reply that closes, resets, stalls or has no text
// belongs to no class.
bool replyClassIs(const Reply& r, char cls) {
    return r.action == Reply::Action::Send && !r.chunks.empty() && !r.chunks[0].empty() && r.chunks[0][0] == cls;
}

}  // namespace

// Sees one connection through from greeting to end. The outer loop reads bytes, the inner one uses
// up whatever is complete in `pending`, so commands sent in one batch are each answered in turn.
// The descriptor is left for run() to close.
void FakeRelay::serve(int fd, std::size_t index) {
    Channel ch;
    ch.fd = fd;
    bool stalled = false;
    bool in_tls = false;
    bool open = true;
    // Implicit TLS comes before the greeting, so the client's first SMTP bytes are already
    // encrypted.
    if (esmtp_on_ && esmtp_.tls == Esmtp::Tls::Implicit) {
        open = beginTls(ch, index);
        in_tls = true;
    }
    if (open) open = perform(ch, index, nextReply(Step::Greeting), stalled);
    bool data_mode = false;
    // The number of data bytes after which the fault strikes; -1 means none.
    long cut = -1;
    bool cut_reset = false;
    long data_bytes = 0;
    std::shared_ptr<Reply> in_data;
    std::string pending, data;
    std::size_t searched = 0;  // bytes of data known to hold no whole mark
    // An AUTH exchange under way: the lines the relay waits for are answers,
    // not commands.
    enum class AuthStage { None, PlainResponse, LoginUser, LoginPassword } auth_stage = AuthStage::None;
    AuthAttempt attempt;
    std::string auth_line;  // the "auth" command, for the hook
    // The verdict on the credentials in `attempt`.
    auto finishAuth = [&]() {
        auth_stage = AuthStage::None;
        const bool good = attempt.user == esmtp_.user && attempt.password == esmtp_.password;
        const Reply fallback(good ? "235 2.7.0 authenticated\r\n" : "535 5.7.8 bad credentials\r\n");
        // Script entries for Auth are used here, at the end of an exchange, and not for the
        // challenges in between.
        const Reply verdict = nextReply(Step::Auth, auth_line, &fallback);
        // Follows the reply and not the credentials: a scripted 535 to the right password is
        // recorded as not accepted.
        attempt.accepted = replyClassIs(verdict, '2');
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Stored before the reply goes out, so a client that has its answer can already be
            // checked against auths().
            auths_.push_back(attempt);
        }
        return perform(ch, index, verdict, stalled);
    };
    // Splits a PLAIN response ("authzid NUL user NUL password") into `attempt`.
    auto takePlain = [&](const std::string& b64) {
        std::string raw;
        // An answer that is not base64 leaves both user and password empty.
        if (!base64Decode(b64, raw)) raw.clear();
        const std::size_t a = raw.find('\0');
        const std::size_t b = a == std::string::npos ? a : raw.find('\0', a + 1);
        // With fewer than two NULs the whole response is kept as the user.
        if (b == std::string::npos) {
            attempt.user = raw;
            attempt.password.clear();
        } else {
            // For NUL "bob" NUL "pw", a is 0 and b is 4: the user is the 3 bytes from 1 and the
            // password starts at 5.
            attempt.user = raw.substr(a + 1, b - a - 1);
            attempt.password = raw.substr(b + 1);
        }
    };
    // The fault set up for the data: a close, a reset, or the reply in_data.
    // Returns whether the connection stays open; the fault happens once.
    auto cutData = [&]() {
        cut = -1;
        // The reply is sent in the middle of the data. If the connection survives it, serve() goes
        // on collecting the message.
        if (in_data) return perform(ch, index, *in_data, stalled);
        if (cut_reset) {
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        ch.abrupt = true;
        return false;
    };

    while (open && !stopping_) {
        char buf[4096];
        std::size_t want = sizeof buf;
        // Reads up to the cut and no further: with a cut at 100 and 60 bytes in hand it asks for
        // 40, so the fault strikes at the exact byte if the data is still arriving.
        if (data_mode && cut >= 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(cut - data_bytes));
        std::int64_t stamp = 0;
        const long n = receive(ch, buf, want, stamp);
        if (n < 0) break;
        if (n == 0) {
            std::lock_guard<std::mutex> lock(mu_);
            conns_[index].peerClosed = true;
            break;
        }
        record(index, buf, static_cast<std::size_t>(n));
        // A stalled relay keeps reading, so the transcript grows and the peer's close is still
        // noticed.
        if (stalled) continue;
        pending.append(buf, static_cast<std::size_t>(n));

        while (open) {
            if (data_mode) {
                data += pending;
                data_bytes += static_cast<long>(pending.size());
                pending.clear();
                std::size_t msg_len = 0;
                // Looks through all data gathered so far, as the end mark may be split between two
                // reads.
                std::size_t used = findDataEnd(data, searched, msg_len);
                if (used == 0) {
                    // A mark ("\n.\r\n" at most) may begin in the last three bytes.
                    searched = data.size() < 3 ? 0 : data.size() - 3;
                    // The cut counts only while the message is incomplete; one that ends before it
                    // gets its normal verdict.
                    if (cut >= 0 && data_bytes >= cut) open = cutData();
                    break;
                }
                const std::string message = data.substr(0, msg_len);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    // Stored before the verdict is sent, so a client that has its answer can rely
                    // on messages() holding the message.
                    messages_.push_back(message);
                }
                // Bytes after the dot line are already the next commands and go back to be parsed
                // as such.
                pending = data.substr(used);
                data.clear();
                searched = 0;
                data_mode = false;
                const Reply verdict = nextReply(Step::DataEnd, message);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    verdicts_.push_back(verdict);
                }
                open = perform(ch, index, verdict, stalled);
                if (stalled) break;
                continue;
            }
            // Half a line stays in `pending` until a later read completes it.
            std::size_t eol = pending.find('\n');
            if (eol == std::string::npos) break;
            const std::string line = pending.substr(0, eol + 1);
            pending.erase(0, eol + 1);
            if (auth_stage != AuthStage::None) {
                const std::string answer = chomp(line);
                // SMTP lets a client give up an AUTH exchange with a lone asterisk. It is answered
                // directly, with no script entry used and no attempt recorded.
                if (answer == "*") {
                    auth_stage = AuthStage::None;
                    open = perform(ch, index, Reply("501 5.0.0 authentication cancelled\r\n"), stalled);
                } else if (auth_stage == AuthStage::PlainResponse) {
                    takePlain(answer);
                    open = finishAuth();
                } else if (auth_stage == AuthStage::LoginUser) {
                    // An answer that is not base64 is kept as it came, so a test can see what the
                    // client really sent.
                    if (!base64Decode(answer, attempt.user)) attempt.user = answer;
                    auth_stage = AuthStage::LoginPassword;
                    open = perform(ch, index, Reply("334 UGFzc3dvcmQ6\r\n"), stalled);
                } else {
                    if (!base64Decode(answer, attempt.password)) attempt.password = answer;
                    open = finishAuth();
                }
                if (stalled) break;
                continue;
            }
            const Step s = stepOf(line);
            if (s == Step::Quit) {
                std::lock_guard<std::mutex> lock(mu_);
                // Keeps the stamp of the first QUIT if a connection sends several.
                if (!conns_[index].sawQuit) conns_[index].quitStamp = stamp;
                conns_[index].sawQuit = true;
            }
            // Only EHLO gets the feature list; HELO goes on to the general case and its plain
            // answer.
            if (esmtp_on_ && s == Step::Helo && lower(line.substr(0, 4)) == "ehlo") {
                const Reply fallback = ehloReply(in_tls);
                open = perform(ch, index, nextReply(s, line, &fallback), stalled);
                if (stalled) break;
                continue;
            }
            if (esmtp_on_ && s == Step::Starttls) {
                const bool can = esmtp_.tls == Esmtp::Tls::StartTls && !in_tls;
                const Reply fallback(can ? "220 2.0.0 ready to start TLS\r\n" : "454 4.7.0 TLS not available\r\n");
                const Reply reply = nextReply(s, line, &fallback);
                open = perform(ch, index, reply, stalled);
                if (stalled) break;
                // TLS begins only if the reply was a positive one: a scripted refusal leaves the
                // connection in the clear and the command loop running.
                if (open && can && replyClassIs(reply, '2')) {
                    pending.clear();  // what came along with the command is not taken into TLS
                    open = beginTls(ch, index);
                    in_tls = true;
                }
                continue;
            }
            if (esmtp_on_ && s == Step::Auth) {
                const std::vector<std::string> w = wordsOf(line);
                attempt = AuthAttempt{};
                attempt.mechanism = w.size() > 1 ? lower(w[1]) : "";
                attempt.inTls = in_tls;
                auth_line = line;
                const bool login_offered = true;  // every AUTH line offered lists LOGIN
                const bool plain_offered = esmtp_.auth == Esmtp::Auth::PlainLogin;
                Reply fallback;
                if (!authOffered(in_tls)) {
                    fallback = Reply("503 5.5.1 AUTH not available\r\n");
                } else if (attempt.mechanism == "plain" && plain_offered) {
                    // A third word is an initial response, which saves a round trip: the
                    // credentials are judged at once, without a challenge.
                    if (w.size() > 2) {
                        takePlain(w[2]);
                        open = finishAuth();
                    } else {
                        auth_stage = AuthStage::PlainResponse;
                        open = perform(ch, index, Reply("334 \r\n"), stalled);
                    }
                    if (stalled) break;
                    continue;
                } else if (attempt.mechanism == "login" && login_offered) {
                    // For LOGIN an initial response is the user name, so just the password is left
                    // to ask for.
                    if (w.size() > 2) {
                        if (!base64Decode(w[2], attempt.user)) attempt.user = w[2];
                        auth_stage = AuthStage::LoginPassword;
                        open = perform(ch, index, Reply("334 UGFzc3dvcmQ6\r\n"), stalled);
                    } else {
                        auth_stage = AuthStage::LoginUser;
                        open = perform(ch, index, Reply("334 VXNlcm5hbWU6\r\n"), stalled);
                    }
                    if (stalled) break;
                    continue;
                } else {
                    fallback = Reply("504 5.5.4 mechanism not offered\r\n");
                }
                // Refused outright: still an attempt, and what it carried.
                if (attempt.mechanism == "plain" && w.size() > 2) takePlain(w[2]);
                const Reply reply = nextReply(s, line, &fallback);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    auths_.push_back(attempt);
                }
                open = perform(ch, index, reply, stalled);
                if (stalled) break;
                continue;
            }
            const Reply reply = nextReply(s, line);
            open = perform(ch, index, reply, stalled);
            if (stalled) break;
            // A refused DATA leaves the relay in command mode, so what follows is read as
            // commands.
            if (open && s == Step::Data && replyClassIs(reply, '3')) {
                data_mode = true;
                cut = reply.cutDataAfter;
                cut_reset = reply.cutWithReset;
                in_data = reply.inData;
                data_bytes = 0;
                // A cut at 0 must act before the next read: that read would ask for no bytes, and
                // its result would look like the peer closing.
                if (cut == 0) open = cutData();
                if (stalled) break;
            }
        }
        // Whatever was waiting behind the stalled reply is dropped, as nothing will answer it.
        if (stalled) pending.clear();
    }
    endTls(ch);
    std::lock_guard<std::mutex> lock(mu_);
    // Set before run() closes the descriptor, so waitEnded() can return a moment ahead of the
    // close.
    conns_[index].ended = true;
}

void FakeRelay::run() {
    while (!stopping_) {
        if (waitIo(listen_fd_, POLLIN, -1) < 0) break;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is no reason to stop: the client may have gone again before its turn.
        if (fd < 0) continue;
        // Asks the kernel to stamp arriving data; receive() picks the stamps up and quitStamp()
        // reports them.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(mu_);
            conns_.emplace_back();
            // Connections are numbered in the order they are accepted, and the numbering goes on
            // across stop() and start().
            index = conns_.size() - 1;
        }
        serve(fd, index);
        ::close(fd);
    }
}

std::size_t FakeRelay::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
}

std::string FakeRelay::rawTranscript(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    // An index with no connection behind it gives an empty string, so a test may ask before the
    // client has come.
    return i < conns_.size() ? conns_[i].transcript : std::string();
}

std::vector<std::string> FakeRelay::rawMessages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

// Takes no lock here, as rawTranscript() does and mu_ cannot be locked twice by one thread.
std::string FakeRelay::transcript(std::size_t i) const { return withoutDateAndId(rawTranscript(i)); }

std::string FakeRelay::allTranscripts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    // Joined in the order of acceptance, with nothing to mark where one connection ends and the
    // next begins.
    for (const auto& c : conns_) all += c.transcript;
    return withoutDateAndId(all);
}

bool FakeRelay::peerClosed(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() && conns_[i].peerClosed;
}

bool FakeRelay::ended(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() && conns_[i].ended;
}

std::vector<std::string> FakeRelay::messages() const {
    std::vector<std::string> all = rawMessages();
    for (auto& m : all) m = withoutDateAndId(m);
    return all;
}

std::vector<Reply> FakeRelay::verdicts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return verdicts_;
}

std::size_t FakeRelay::count(Step s) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Looks the step up without adding an entry for one that has not occurred.
    auto it = counts_.find(s);
    return it == counts_.end() ? 0 : it->second;
}

std::size_t FakeRelay::quits() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    // Counts connections that sent a QUIT, not the commands: two on the same connection count
    // once.
    for (const auto& c : conns_) n += c.sawQuit ? 1 : 0;
    return n;
}

std::int64_t FakeRelay::quitStamp(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    // 0 also stands for a connection that has sent no QUIT yet.
    return i < conns_.size() ? conns_[i].quitStamp : 0;
}

bool FakeRelay::tlsEstablished(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() && conns_[i].tlsEstablished;
}

std::string FakeRelay::tlsServerName(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() ? conns_[i].tlsServerName : std::string();
}

bool FakeRelay::tlsSessionOffered(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() && conns_[i].tlsSessionOffered;
}

bool FakeRelay::tlsResumed(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() && conns_[i].tlsResumed;
}

std::string FakeRelay::tlsVersion(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() ? conns_[i].tlsVersion : std::string();
}

std::string FakeRelay::tlsError(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Empty as long as no handshake has failed, which includes connections that never tried one.
    return i < conns_.size() ? conns_[i].tlsError : std::string();
}

std::vector<AuthAttempt> FakeRelay::auths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return auths_;
}

bool FakeRelay::waitConnections(std::size_t k, int timeout_ms) const {
    // `k` counts from the relay's first connection, ended ones included, and not from the moment
    // of this call.
    return waitFor([&] { return connections() >= k; }, timeout_ms);
}

bool FakeRelay::waitQuits(std::size_t k, int timeout_ms) const {
    return waitFor([&] { return quits() >= k; }, timeout_ms);
}

bool FakeRelay::waitEnded(std::size_t k, int timeout_ms) const {
    return waitFor(
        [&] {
            // Locked anew for each check and not across the wait, as the relay's thread needs mu_
            // to make progress.
            std::lock_guard<std::mutex> lock(mu_);
            std::size_t n = 0;
            for (const auto& c : conns_) n += c.ended ? 1 : 0;
            return n >= k;
        },
        timeout_ms);
}

bool FakeRelay::waitStep(Step s, std::size_t k, int timeout_ms) const {
    // The step counts once its reply is chosen, so the client may not have received that reply
    // yet.
    return waitFor([&] { return count(s) >= k; }, timeout_ms);
}

bool FakeRelay::waitMessages(std::size_t k, int timeout_ms) const {
    // True once the message is complete, which may be before its verdict has been sent.
    return waitFor([&] { return messages().size() >= k; }, timeout_ms);
}

}  // namespace lp
