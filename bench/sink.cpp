#include "sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream_hash.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#if LARKPOST_BENCH_TLS
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace {

const std::size_t READ_BUFFER = 256 * 1024;


// The address of a "mail from:" or "rcpt to:" argument, with or without
// angle brackets, without any parameters after it.
std::string address(const char* p, const char* end)
{
    while (p < end && *p == ' ')
        p++;
    if (p < end && *p == '<') {
        const char* close = static_cast<const char*>(memchr(p, '>', static_cast<size_t>(end - p)));
        return close != nullptr ? std::string(p + 1, close) : std::string(p + 1, end);
    }
    const char* q = p;
    while (q < end && *q != ' ')
        q++;
    return std::string(p, q);
}

// Takes n received bytes into h: hashed when checking, only counted when
// counting.
void take(StreamHash& h, bool counting, const char* p, size_t n)
{
    if (counting)
        h.len += n;
    else
        h.update(p, n);
}

// Where in p[0..n) the end-of-data mark begins, with the line feed before
// its period ("\n.\n", or "\n.\r\n" in standard framing); n when it is not
// there. Stuffing leaves no other line of a lone period in the data. Sixteen
// places at a time where SSE2 is there: the sink must run far ahead of any
// client on loopback.
size_t findMark(const char* p, size_t n, bool crlf)
{
    const char third = crlf ? '\r' : '\n';
    size_t i = 0;
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n'), dot = _mm_set1_epi8('.'), after = _mm_set1_epi8(third);
    for (; i + 19 <= n; i += 16) {  // p[i + 18] is the last byte a candidate here needs
        __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lf);
        __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), dot);
        __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2)), after);
        for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), c))); m != 0;
             m &= m - 1) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(m));
            if (!crlf || p[at + 3] == '\n')
                return at;
        }
    }
#endif
    for (size_t len = crlf ? 4 : 3; i + len <= n; i++) {
        if (p[i] == '\n' && p[i + 1] == '.' && p[i + 2] == third && (!crlf || p[i + 3] == '\n'))
            return i;
    }
    return n;
}

bool startsWithNoCase(const char* p, size_t n, const char* word)
{
    size_t k = strlen(word);
    if (n < k)
        return false;
    for (size_t i = 0; i < k; i++) {
        if (tolower(static_cast<unsigned char>(p[i])) != word[i])
            return false;
    }
    return true;
}

}  // namespace

struct Sink::Conn {
    int fd;
    int crlf = -1;  // unknown until the first command line
    bool inData = false;
    bool atLineStart = true;
    bool pendingLf = false;  // the line feed that ended the last data line
    std::string from, rcpt;
    bool haveFrom = false, haveRcpt = false;
    StreamHash content;
    StreamHash wire;
    StreamHash lockStep;      // wire without the voided "data" commands
    size_t lockStepAt = 0;    // buffer offset up to which lockStep has taken the bytes
    long voidedData = 0;
    long protocolErrors = 0;
    std::uint32_t local = 0;  // the address it was accepted on, host order
    bool multiline = false;
    bool counting = false;    // the run counts rather than checks
    long mails = 0;           // "mail from" commands so far
    bool pipelining = false;  // the run offers PIPELINING in the ehlo reply
    bool offered = false;     // this connection's ehlo reply did
    long reads = 0;
    long refusedRead = -1;    // the read that brought the last refused "rcpt to"
    const char* fault = nullptr;  // the first thing the client did wrong
    int tls = SINK_CLEAR;         // how the run speaks
    void* ssl = nullptr;          // SSL*, once TLS began
};

namespace {

void reply(Sink::Conn& c, const char* text)
{
    size_t n = strlen(text);
    while (n > 0) {
#if LARKPOST_BENCH_TLS
        ssize_t w = c.ssl != nullptr ? SSL_write(static_cast<SSL*>(c.ssl), text, static_cast<int>(n))
                                     : send(c.fd, text, n, MSG_NOSIGNAL);
#else
        ssize_t w = send(c.fd, text, n, MSG_NOSIGNAL);
#endif
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// What the client sent, read in clear text or through TLS: the bytes
// read, 0 at its end, or -1.
ssize_t receive(Sink::Conn& c, char* buf, size_t n)
{
#if LARKPOST_BENCH_TLS
    if (c.ssl != nullptr) {
        int r = SSL_read(static_cast<SSL*>(c.ssl), buf, static_cast<int>(n < (1u << 30) ? n : 1u << 30));
        return r > 0 ? r : r == 0 || SSL_get_error(static_cast<SSL*>(c.ssl), r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
#endif
    return read(c.fd, buf, n);
}

// The server's side of the handshake on the blocking socket; false when it
// failed. The session is freed with the connection (endTls).
bool acceptTls(Sink::Conn& c, void* context)
{
#if LARKPOST_BENCH_TLS
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    c.ssl = ssl;
    return ssl != nullptr && SSL_set_fd(ssl, c.fd) == 1 && SSL_accept(ssl) == 1;
#else
    (void)c;
    (void)context;
    return false;
#endif
}

void endTls(Sink::Conn& c)
{
#if LARKPOST_BENCH_TLS
    if (c.ssl != nullptr) {
        SSL_shutdown(static_cast<SSL*>(c.ssl));
        SSL_free(static_cast<SSL*>(c.ssl));
        c.ssl = nullptr;
    }
#else
    (void)c;
#endif
}

void wrong(Sink::Conn& c, const char* what)
{
    c.protocolErrors++;
    if (c.fault == nullptr)
        c.fault = what;
}

// A client that waits for each reply has sent nothing after the command it
// waits on: bytes after it in what was read went before its reply. That is
// allowed only in a pipelined group, and never after a command that ends
// one.
void checkFollowing(Sink::Conn& c, bool more, bool endsGroup, bool isData)
{
    if (!more || (c.offered && !endsGroup))
        return;
    if (isData)
        wrong(c, "message data sent before the 354");
    else if (c.offered)
        wrong(c, "a command sent before the reply to ehlo, helo or noop");
    else
        wrong(c, "commands pipelined where PIPELINING was not offered");
}

// Runs the calling thread on those processors, or leaves it where it may run.
void pinThread(const std::vector<int>& cpus)
{
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) < 0)
        perror("sink: sched_setaffinity");
}

// Counting: how many bytes of the message data in p[0..n) are taken: through
// the end-of-data mark when it is there (*ended), else all but the last
// few, which may begin it. atLineStart holds until the data's first bytes
// are looked at: only there does the mark come without a line feed before it.
size_t scanData(Sink::Conn& c, const char* p, size_t n, bool* ended)
{
    const bool crlf = c.crlf == 1;
    const size_t mark = crlf ? 4 : 3;
    *ended = false;
    if (c.atLineStart) {
        if (n < mark - 1)
            return 0;
        c.atLineStart = false;
        if (p[0] == '.' && (crlf ? p[1] == '\r' && p[2] == '\n' : p[1] == '\n')) {
            *ended = true;
            return mark - 1;
        }
    }
    size_t at = findMark(p, n, crlf);
    if (at < n) {
        *ended = true;
        return at + mark;
    }
    return n < mark - 1 ? 0 : n - (mark - 1);
}

}  // namespace

bool Sink::start(const std::vector<std::string>& addresses, int port, std::string* why)
{
    for (const std::string& a : addresses) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // never inherited by a contender
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, a.c_str(), &sin.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 ||
            listen(fd, SOMAXCONN) < 0) {  // a client may open a connection per message, all at once
            *why = a + ":" + std::to_string(port) + ": " + strerror(errno);
            if (fd >= 0)
                close(fd);
            stop();
            return false;
        }
        listeners_.push_back(fd);
    }
    acceptor_ = std::thread(&Sink::acceptLoop, this);
    return true;
}

void Sink::stop()
{
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    for (int fd : listeners_)
        close(fd);
    listeners_.clear();
    for (int i = 0; i < 500 && active_ > 0; i++)  // connections end with their clients
        usleep(10000);
}

void Sink::pin(const std::vector<int>& cpus)
{
    std::lock_guard<std::mutex> lock(mu_);
    cpus_ = cpus;
}

void Sink::acceptLoop()
{
    std::vector<pollfd> fds;
    for (int fd : listeners_)
        fds.push_back({fd, POLLIN, 0});
    while (!stopping_) {
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (const pollfd& p : fds) {
            if ((p.revents & POLLIN) == 0)
                continue;
            sockaddr_in local{};
            socklen_t len = sizeof local;
            int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            unsigned generation;
            {
                std::lock_guard<std::mutex> lock(mu_);
                run_.opened++;
                generation = generation_;
            }
            active_++;
            std::thread(&Sink::serve, this, fd, ntohl(local.sin_addr.s_addr), generation).detach();
        }
    }
}

void Sink::beginRun(const std::unordered_map<std::string, std::size_t>* byRcpt,
                    const std::vector<Expected>* expected, bool multiline, bool pipelining,
                    bool counting, int tls)
{
    std::lock_guard<std::mutex> lock(mu_);
    generation_++;
    tls_ = tls;
    multiline_ = multiline;
    pipelining_ = pipelining;
    counting_ = counting;
    run_ = RunStats();
    byRcpt_ = byRcpt;
    expected_ = expected;
    seen_.assign(expected->size(), 0);
}

bool Sink::closedAll(int connections, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mu_);
    auto done = [&] { return run_.opened >= connections && run_.closed >= run_.opened; };
    cv_.wait_for(lock, wait, done);
    return done();
}

RunStats Sink::stats()
{
    std::lock_guard<std::mutex> lock(mu_);
    return run_;
}

void Sink::problem(const std::string& what)
{
    if (run_.firstProblem.empty())
        run_.firstProblem = what;
}

void Sink::finishMessage(Conn& c)
{
    std::uint64_t hash = c.content.digest();
    std::uint64_t bytes = c.content.len;
    std::lock_guard<std::mutex> lock(mu_);
    run_.messages++;
    run_.contentBytes += bytes;
    auto it = byRcpt_ != nullptr ? byRcpt_->find(c.rcpt)
                                 : std::unordered_map<std::string, std::size_t>::const_iterator();
    if (byRcpt_ == nullptr || it == byRcpt_->end()) {
        run_.unknown++;
        problem("message for a recipient never queued: " + c.rcpt);
        return;
    }
    if (seen_[it->second]) {
        run_.duplicate++;
        problem("message delivered twice: " + c.rcpt);
        return;
    }
    seen_[it->second] = 1;
    const Expected& e = (*expected_)[it->second];
    if (e.refuse) {
        run_.mismatched++;
        problem("message delivered to a recipient that was refused: " + c.rcpt);
        return;
    }
    if (e.relay != 0 && e.relay != c.local) {
        run_.mismatched++;
        problem("message to " + c.rcpt + " arrived at the other relay");
        return;
    }
    if (c.counting && e.from != c.from) {
        run_.mismatched++;
        problem("message to " + c.rcpt + " from \"" + c.from + "\", expected \"" + e.from + "\"");
        return;
    }
    if (!c.counting && (e.from != c.from || e.bytes != bytes || e.hash != hash)) {
        run_.mismatched++;
        problem("message to " + c.rcpt + " differs from what was queued (sender \"" + c.from +
                "\", " + std::to_string(bytes) + " bytes, expected \"" + e.from + "\", " +
                std::to_string(e.bytes) + ")");
        return;
    }
    run_.matched++;
    run_.lastMatched = std::chrono::steady_clock::now();
}

// The end of c's message data; more: bytes followed it in the same read.
void Sink::endData(Conn& c, bool more)
{
    c.inData = false;
    c.haveFrom = c.haveRcpt = false;
    checkFollowing(c, more, false, false);
    finishMessage(c);
    reply(c, "250 queued\r\n");
}

// Whether the recipient of c's "rcpt to" is one to refuse; counts it.
bool Sink::refuseRcpt(Conn& c)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (byRcpt_ == nullptr)
        return false;
    auto it = byRcpt_->find(c.rcpt);
    if (it == byRcpt_->end() || !(*expected_)[it->second].refuse)
        return false;
    if (seen_[it->second]) {
        run_.duplicate++;
        problem("refused recipient tried twice: " + c.rcpt);
    }
    seen_[it->second] = 1;
    run_.refused++;
    return true;
}

void Sink::serve(int fd, std::uint32_t local, unsigned generation)
{
    Conn c;
    c.fd = fd;
    c.local = local;
    {
        std::lock_guard<std::mutex> lock(mu_);
        c.multiline = multiline_;
        c.pipelining = pipelining_;
        c.counting = counting_;
        c.tls = tls_;
        pinThread(cpus_);
    }
    bool tlsFailed = c.tls == SINK_TLS_FIRST_BYTE && !acceptTls(c, tlsContext_);
    std::vector<char> storage(READ_BUFFER);
    char* buf = storage.data();
    size_t beg = 0, end = 0;
    bool quit = tlsFailed;
    if (tlsFailed)
        wrong(c, "no TLS handshake");
    else if (c.multiline)
        reply(c, "220-sink.example ready\r\n");
    if (!tlsFailed)
        reply(c, c.multiline ? "220 no unsolicited mail\r\n" : "220 sink.example ready\r\n");

    while (!quit) {
        ssize_t r = receive(c, buf + end, READ_BUFFER - end);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        c.reads++;
        take(c.wire, c.counting, buf + end, static_cast<size_t>(r));
        end += static_cast<size_t>(r);

        while (!quit && beg < end) {
            char* p = buf + beg;
            size_t avail = end - beg;
            char* lf = static_cast<char*>(memchr(p, '\n', avail));
            if (!c.inData) {
                if (lf == nullptr) {
                    if (avail == READ_BUFFER) {
                        wrong(c, "a command line that never ends");
                        quit = true;
                    }
                    break;
                }
                size_t n = static_cast<size_t>(lf - p);
                if (c.crlf < 0)
                    c.crlf = n > 0 && p[n - 1] == '\r';
                if (n > 0 && p[n - 1] == '\r')
                    n--;
                beg += static_cast<size_t>(lf - p) + 1;
                bool more = beg < end;
                bool mail = startsWithNoCase(p, n, "mail from:"), rcpt = startsWithNoCase(p, n, "rcpt to:");
                bool data = startsWithNoCase(p, n, "data") && n == 4, rset = startsWithNoCase(p, n, "rset");
                checkFollowing(c, more, !(mail || rcpt || rset), data);
                if (startsWithNoCase(p, n, "helo") || startsWithNoCase(p, n, "ehlo")) {
                    c.offered = c.pipelining && startsWithNoCase(p, n, "ehlo");
                    if (c.tls == SINK_STARTTLS && c.ssl == nullptr && startsWithNoCase(p, n, "ehlo"))
                        reply(c, "250-STARTTLS\r\n");
                    if (c.multiline) {
                        reply(c, "250-sink.example\r\n");
                        reply(c, c.offered ? "250-8BITMIME\r\n" : "250 8BITMIME\r\n");
                        if (c.offered)
                            reply(c, "250 PIPELINING\r\n");
                    } else {
                        reply(c, c.offered ? "250-sink.example\r\n250 PIPELINING\r\n" : "250 sink.example\r\n");
                    }
                } else if (mail) {
                    if (c.haveFrom) {  // the last transaction was never reset
                        wrong(c, "mail from inside an open transaction");
                        reply(c, "503 nested mail command\r\n");
                        continue;
                    }
                    c.from = address(p + 10, p + n);
                    c.haveFrom = true;
                    c.haveRcpt = false;
                    if (c.multiline && c.mails % 2 == 0)
                        reply(c, "250-sender accepted\r\n");
                    c.mails++;
                    reply(c, "250 ok\r\n");
                } else if (rcpt) {
                    c.rcpt = address(p + 8, p + n);
                    if (!c.haveFrom)
                        wrong(c, "rcpt to without mail from");
                    if (refuseRcpt(c)) {
                        c.refusedRead = c.reads;
                        std::string no = "550 5.1.1 <" + c.rcpt + ">: no such user\r\n";
                        reply(c, no.c_str());
                        continue;
                    }
                    c.haveRcpt = true;
                    reply(c, "250 ok\r\n");
                } else if (data) {
                    if (!c.haveRcpt && c.offered && c.refusedRead == c.reads) {
                        // in the refusal's group: left out of the lock-step bytes
                        take(c.lockStep, c.counting, buf + c.lockStepAt, static_cast<size_t>(p - buf) - c.lockStepAt);
                        c.lockStepAt = beg;
                        c.voidedData++;
                        reply(c, "554 5.5.1 no valid recipients\r\n");
                        continue;
                    }
                    if (!c.haveRcpt) {
                        wrong(c, "data without an accepted recipient");
                        reply(c, "503 no recipient\r\n");
                        continue;
                    }
                    c.inData = true;
                    c.atLineStart = true;
                    c.pendingLf = false;
                    c.content = StreamHash();
                    reply(c, "354 go ahead\r\n");
                } else if (rset || startsWithNoCase(p, n, "noop")) {
                    c.haveFrom = c.haveRcpt = false;
                    reply(c, "250 ok\r\n");
                } else if (startsWithNoCase(p, n, "starttls") && c.tls == SINK_STARTTLS && c.ssl == nullptr) {
                    reply(c, "220 2.0.0 ready to start TLS\r\n");
                    beg = end;  // nothing sent before the handshake is taken into TLS
                    if (!acceptTls(c, tlsContext_)) {
                        wrong(c, "no TLS handshake after starttls");
                        quit = true;
                    }
                } else if (startsWithNoCase(p, n, "quit")) {
                    reply(c, "221 bye\r\n");
                    quit = true;
                } else {
                    wrong(c, "unknown command");
                    reply(c, "500 unknown command\r\n");
                }
                continue;
            }

            if (c.counting) {
                bool ended = false;
                beg += scanData(c, p, avail, &ended);
                if (!ended)
                    break;
                endData(c, beg < end);
                continue;
            }
            // Message data. A piece without a line feed is taken only when it
            // is long enough not to be the end-of-data line; its last byte
            // waits, in case it is the CR of a CR LF.
            if (lf == nullptr && avail < 8)
                break;
            size_t n = lf != nullptr ? static_cast<size_t>(lf - p) + 1 : avail - 1;
            beg += n;
            if (c.atLineStart && lf != nullptr &&
                ((c.crlf == 0 && n == 2 && p[0] == '.') ||
                 (c.crlf == 1 && n == 3 && p[0] == '.' && p[1] == '\r'))) {
                // End of data. In the bare-LF dialect the pending line feed
                // was the first byte of the mark.
                if (c.crlf == 1 && c.pendingLf)
                    c.content.update("\n", 1);
                endData(c, beg < end);
                continue;
            }
            if (c.pendingLf) {
                c.content.update("\n", 1);
                c.pendingLf = false;
            }
            const char* q = p;
            size_t m = n;
            if (c.atLineStart && *q == '.') {
                q++;
                m--;
            }
            if (lf != nullptr) {
                m--;  // the line feed goes in when more data follows
                if (c.crlf == 1 && m > 0 && q[m - 1] == '\r')
                    m--;
                c.pendingLf = true;
            }
            c.content.update(q, m);
            c.atLineStart = lf != nullptr;
        }
        take(c.lockStep, c.counting, buf + c.lockStepAt, beg - c.lockStepAt);
        if (beg == end) {
            beg = end = 0;
        } else if (beg > 0 && (end == READ_BUFFER || beg > READ_BUFFER / 2)) {
            memmove(buf, buf + beg, end - beg);
            end -= beg;
            beg = 0;
        }
        c.lockStepAt = beg;
    }
    take(c.lockStep, c.counting, buf + c.lockStepAt, end - c.lockStepAt);
    endTls(c);
    close(fd);
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (generation == generation_) {
            run_.closed++;
            run_.protocolErrors += c.protocolErrors;
            if (c.inData)
                problem("connection closed inside message data");
            if (c.protocolErrors > 0)
                problem(std::string("commands out of order or unknown: ") + c.fault);
            run_.wireBytes += c.wire.len;
            run_.wireHash += StreamHash::mix(c.wire.digest(), local);
            run_.lockStepBytes += c.lockStep.len;
            run_.lockStepHash += StreamHash::mix(c.lockStep.digest(), local);
            run_.voidedData += c.voidedData;
            run_.cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
            run_.lastClose = std::chrono::steady_clock::now();
        }
    }
    cv_.notify_all();
    active_--;
}

#if LARKPOST_BENCH_TLS
namespace {

// One extension, as the openssl tool's configuration writes it.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX v;
    X509V3_set_ctx_nodb(&v);
    X509V3_set_ctx(&v, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v, nid, value);
    bool ok = e != nullptr && X509_add_ext(cert, e, -1) == 1;
    X509_EXTENSION_free(e);
    return ok;
}

// A certificate for `key` named `cn`, valid for two days, signed by the
// issuer (itself when issuer is nullptr): a CA, or a server for relay.test.
X509* certify(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey)
{
    X509* x = X509_new();
    bool ca = issuer == nullptr;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(ca ? x : issuer));
    bool ok = ca ? addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
                       addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : addExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                       addExtension(x, issuer, NID_subject_alt_name, "DNS:relay.test") &&
                       addExtension(x, issuer, NID_ext_key_usage, "serverAuth");
    if (!ok || X509_sign(x, ca ? key : issuerKey, EVP_sha256()) == 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

// The CA's certificate in caDir under the hash of its name ("1a2b3c4d.0").
bool putHashed(X509* ca, const std::string& caDir)
{
    char name[32];
    snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(ca));
    FILE* f = fopen((caDir + name).c_str(), "w");
    bool ok = f != nullptr && PEM_write_X509(f, ca) == 1;
    if (f != nullptr)
        ok = fclose(f) == 0 && ok;
    return ok;
}

}  // namespace

bool Sink::makeTls(const std::string& caDir, std::string* why)
{
    // OpenSSL's own defaults, as a relay's: not this host's configuration
    // file, which the daemon does not read either (its group list would
    // have the sink ask the daemon again for another key share).
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = caKey != nullptr ? certify(caKey, "Larkpost Bench CA", nullptr, nullptr) : nullptr;
    X509* cert = ca != nullptr && key != nullptr ? certify(key, "relay.test", ca, caKey) : nullptr;
    SSL_CTX* ctx = cert != nullptr ? SSL_CTX_new(TLS_server_method()) : nullptr;
    bool ok = ctx != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1 && putHashed(ca, caDir);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    if (!ok) {
        SSL_CTX_free(ctx);
        *why = "cannot make the TLS certificates (CA in " + caDir + ")";
        return false;
    }
    tlsContext_ = ctx;
    return true;
}
#else
bool Sink::makeTls(const std::string& caDir, std::string* why)
{
    *why = "built without OpenSSL: no TLS (CA in " + caDir + ")";
    return false;
}
#endif
