// TLS in front of a clear-text relay, for timing a TLS build of the daemon
// against the benchmark's sink by hand: it takes TLS from the first byte on
// 127.0.0.1 and 127.0.0.2 at one port, and forwards each connection's text
// to the same address at the sink's port, and the sink's replies back; with
// "plain" it forwards without TLS, the same hop for a clear-text build to
// be timed against. OpenSSL's defaults (TLS 1.3), no session cache, no
// tickets; reads of up to 128 KiB, the records that came with a read
// decrypted before one write to the sink. One thread a connection; it runs
// until it is stopped. docs/performance.md has the recipe.
//
//   larkpost_bench_tls_forward PORT SINK_PORT CERT KEY [plain]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/ssl.h>

namespace {

const size_t CHUNK = 131072;
const size_t RECORD = 16384 + 512;  // a TLS record's text, and room to spare

struct Link {
    SSL* ssl;  // nullptr: the client side in clear text too
    int client;
    int sink;
    char buf[CHUNK];
};

int listenOn(const char* address, int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 64) != 0) {
        perror(address);
        exit(1);
    }
    return s;
}

int writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// What the client sent, decrypted, to the sink: the records already read
// with it too, in one write. Returns -1 when the client is gone.
int clientToSink(Link* l)
{
    if (l->ssl == nullptr) {
        ssize_t n = read(l->client, l->buf, sizeof l->buf);
        return n <= 0 ? -1 : writeAll(l->sink, l->buf, static_cast<size_t>(n));
    }
    size_t n = 0;
    do {
        int got = SSL_read(l->ssl, l->buf + n, static_cast<int>(sizeof l->buf - n));
        if (got <= 0)
            return -1;
        n += static_cast<size_t>(got);
    } while (n + RECORD < sizeof l->buf && SSL_has_pending(l->ssl));
    return writeAll(l->sink, l->buf, n);
}

int sinkToClient(Link* l)
{
    ssize_t n = read(l->sink, l->buf, sizeof l->buf);
    if (n <= 0)
        return -1;
    if (l->ssl == nullptr)
        return writeAll(l->client, l->buf, static_cast<size_t>(n));
    return SSL_write(l->ssl, l->buf, static_cast<int>(n)) == n ? 0 : -1;
}

void forward(Link* l)
{
    for (;;) {
        if (l->ssl != nullptr && SSL_has_pending(l->ssl)) {
            if (clientToSink(l) < 0)
                return;
            continue;
        }
        pollfd p[2] = {{l->client, POLLIN, 0}, {l->sink, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            return;
        if (p[0].revents != 0 && clientToSink(l) < 0)
            return;
        if (p[1].revents != 0 && sinkToClient(l) < 0)
            return;
    }
}

void serve(SSL_CTX* ctx, int client, const char* address, int sinkPort)
{
    auto* l = new Link{nullptr, client, socket(AF_INET, SOCK_STREAM, 0), {}};
    int one = 1;
    setsockopt(l->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(l->sink, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(sinkPort));
    inet_pton(AF_INET, address, &sa.sin_addr);
    bool up = connect(l->sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (up && ctx != nullptr) {
        l->ssl = SSL_new(ctx);
        up = SSL_set_fd(l->ssl, client) == 1 && SSL_accept(l->ssl) == 1;
    }
    if (up)
        forward(l);
    else
        fprintf(stderr, "tls_forward: %s: no connection\n", address);
    if (l->ssl != nullptr) {
        SSL_shutdown(l->ssl);
        SSL_free(l->ssl);
    }
    close(l->client);
    close(l->sink);
    delete l;
}

SSL_CTX* serverContext(const char* cert, const char* key)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        fprintf(stderr, "tls_forward: %s, %s: not a certificate and its key\n", cert, key);
        exit(1);
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, CHUNK);
    return ctx;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "plain") == 0)) {
        fprintf(stderr, "usage: larkpost_bench_tls_forward PORT SINK_PORT CERT KEY [plain]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int sinkPort = atoi(argv[2]);
    SSL_CTX* ctx = argc == 6 ? nullptr : serverContext(argv[3], argv[4]);
    const char* addresses[2] = {"127.0.0.1", "127.0.0.2"};
    int listening[2] = {listenOn(addresses[0], port), listenOn(addresses[1], port)};
    for (;;) {
        pollfd p[2] = {{listening[0], POLLIN, 0}, {listening[1], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; i++) {
            int c = p[i].revents != 0 ? accept(listening[i], nullptr, nullptr) : -1;
            if (c >= 0)
                std::thread(serve, ctx, c, addresses[i], sinkPort).detach();
        }
    }
}
