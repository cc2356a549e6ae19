// What a connection's TLS costs the daemon's side, a full handshake against
// one that resumes the relay's last session: n connections to the
// benchmark's sink, TLS from the first byte, each its handshake, the
// greeting, "quit" and its reply, from a client context set as
// util/tls.cpp sets it (TLS 1.2 or later, security level 2, the sink's
// certificate checked against the hashed CA directory and the name
// relay.test, the sessions the sink gives kept by a new-session callback).
// Each connection is timed from its connect to the greeting read (the
// handshake, and the sink's tickets taken): wall, and the CPU of the
// calling thread; medians with min and max. --config starts OpenSSL with
// the system's configuration file, as the daemon no longer does, to show
// what that file changes (its groups, ciphers and signature algorithms),
// for the sink too.
// Usage: larkpost_bench_tls_handshake [-n N] [--config]; built where
// OpenSSL is found, on the bench site's port (not while the benchmark runs).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "sink.h"

namespace {

SSL_SESSION* Kept = nullptr;  // the sink's last session

int keep(SSL* ssl, SSL_SESSION* session)
{
    (void)ssl;
    SSL_SESSION_free(Kept);
    Kept = session;
    return 1;
}

SSL_CTX* clientContext(bool config)
{
    OPENSSL_init_ssl(config ? 0 : OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_load_verify_dir(ctx, LARKPOST_BENCH_TLS_CA) != 1) {
        fprintf(stderr, "tls_handshake: no client context\n");
        exit(1);
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!config)
        SSL_CTX_set_security_level(ctx, 2);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep);
    return ctx;
}

long long nanos(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Reads a reply through TLS to its line end; false when there is none.
bool replied(SSL* ssl)
{
    char line[512];
    size_t have = 0;
    while (have < sizeof line) {
        int n = SSL_read(ssl, line + have, static_cast<int>(sizeof line - have));
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
        if (memchr(line, '\n', have) != nullptr)
            return true;
    }
    return false;
}

struct Timing {
    double wallUs, cpuUs;
    bool resumed;
};

// One connection, the kept session offered when `resume`.
Timing connectOnce(SSL_CTX* ctx, bool resume, std::string* how)
{
    long long wall0 = nanos(CLOCK_MONOTONIC), cpu0 = nanos(CLOCK_THREAD_CPUTIME_ID);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(SMTP_PORT);
    sin.sin_addr.s_addr = inet_addr(PRIMARY_RELAY);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0 || ssl == nullptr ||
        SSL_set_fd(ssl, sock) != 1 || SSL_set_tlsext_host_name(ssl, "relay.test") != 1 ||
        SSL_set1_host(ssl, "relay.test") != 1 || (resume && Kept != nullptr && SSL_set_session(ssl, Kept) != 1) ||
        SSL_connect(ssl) != 1 || !replied(ssl)) {
        fprintf(stderr, "tls_handshake: the connection failed: %s\n", strerror(errno));
        exit(1);
    }
    Timing t = {(nanos(CLOCK_MONOTONIC) - wall0) / 1e3, (nanos(CLOCK_THREAD_CPUTIME_ID) - cpu0) / 1e3,
                SSL_session_reused(ssl) == 1};
    *how = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher(ssl) + ", group " +
           SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
    SSL_write(ssl, "quit\r\n", 6);
    replied(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(sock);
    return t;
}

void summary(const char* what, std::vector<Timing>& runs, double Timing::*field)
{
    std::vector<double> v;
    for (const Timing& t : runs)
        v.push_back(t.*field);
    std::sort(v.begin(), v.end());
    printf("  %s %8.1f µs (%.1f–%.1f)", what, v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv)
{
    int n = 101;
    bool config = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            n = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--config") == 0)
            config = true;
    }
    // The sink in this process starts OpenSSL as the client does: with
    // --config both take the system's file, else neither.
    OPENSSL_init_ssl(config ? 0 : OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    Sink sink;
    std::string why;
    mkdir(LARKPOST_BENCH_TLS_CA, 0755);
    if (!sink.makeTls(LARKPOST_BENCH_TLS_CA, &why) || !sink.start({PRIMARY_RELAY}, SMTP_PORT, &why)) {
        fprintf(stderr, "tls_handshake: sink: %s\n", why.c_str());
        return 1;
    }
    const std::unordered_map<std::string, std::size_t> none;
    const std::vector<Expected> nothing;
    sink.beginRun(&none, &nothing, false, false, true, SINK_TLS_FIRST_BYTE);
    SSL_CTX* ctx = clientContext(config);
    std::string how;
    for (bool resume : {false, true}) {
        std::vector<Timing> runs;
        connectOnce(ctx, resume, &how);  // a warm-up, and a first session
        int resumed = 0;
        for (int i = 0; i < n; i++) {
            runs.push_back(connectOnce(ctx, resume, &how));
            resumed += runs.back().resumed;
        }
        printf("%s (%s), %d connections, %d resumed:\n", resume ? "session offered" : "full handshake",
               how.c_str(), n, resumed);
        summary("wall", runs, &Timing::wallUs);
        summary("CPU", runs, &Timing::cpuUs);
        printf("\n");
    }
    SSL_CTX_free(ctx);
    sink.stop();
    return 0;
}
