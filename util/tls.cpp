// The TLS session of a relay connection: TLS 1.2 or later, the relay's
// certificate checked against TLS_CA_FILE and its host name, the handshake
// within CONNECT_TIMEOUT; a failure says why in the relay record, as the
// report line gives it. Moving bytes through the session is io.cpp's.

#include "tls.h"

#if TLS_USED
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// "TLS handshake failed: <reason>" from the reason of the failed call.
void sayHandshakeFailed(Relay* r)
{
    char was[sizeof r->why];
    snprintf(was, sizeof was, "%s", strncmp(r->why, "TLS: ", 5) == 0 ? r->why + 5 : r->why);
    sayReason(r->why, sizeof r->why, "TLS handshake failed", was, strnlen(was, REASON_QUOTE));
}

// A TLS session for the connection: TLS 1.2 or later, the relay's
// certificate to be checked against TLS_CA_FILE and its name. Returns 0,
// or -1 with the reason in the relay record.
int newSession(Relay* r)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        sayTlsError(r, "TLS", errno);
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, TLS_CA_FILE, nullptr) != 1) {
        int err = errno;
        SSL_CTX_free(ctx);
        sayTlsError(r, TLS_CA_FILE, err);
        return -1;
    }
    r->ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session keeps what it needs
    if (r->ssl == nullptr || SSL_set_fd(r->ssl, r->sock) != 1 ||
        SSL_set_tlsext_host_name(r->ssl, r->name) != 1 || SSL_set1_host(r->ssl, r->name) != 1) {
        sayTlsError(r, "TLS", errno);
        return -1;
    }
    return 0;
}

// The handshake within CONNECT_TIMEOUT. Returns 0, or -1 with the reason.
int handshake(Relay* r)
{
    long long deadline = nowMillis() + CONNECT_TIMEOUT * 1000LL;
    for (;;) {
        short wait = POLLIN;
        int c = SSL_connect(r->ssl);
        if (c == 1)
            return 0;
        long verified = SSL_get_verify_result(r->ssl);
        if (tlsResult(r, c, &wait) != IO_AGAIN) {
            const char* bad = X509_verify_cert_error_string(verified);
            if (verified != X509_V_OK)
                sayReason(r->why, sizeof r->why, "TLS handshake failed", bad, strlen(bad));
            else
                sayHandshakeFailed(r);
            return -1;
        }
        if (waitReady(r->sock, wait, deadline) <= 0) {
            sayWhy(r, "TLS handshake timed out");
            return -1;
        }
    }
}

}  // namespace

// TLS on the connection within CONNECT_TIMEOUT: TLS 1.2 or later, the
// relay's certificate checked against TLS_CA_FILE and its name. Returns 0,
// or -1 with the reason in the relay record.
int startTls(Relay* r)
{
    return newSession(r) < 0 ? -1 : handshake(r);
}

void endTls(Relay* r)
{
    if (r->ssl == nullptr)
        return;
    SSL_shutdown(r->ssl);  // one try at a close_notify, without waiting
    SSL_free(r->ssl);
    r->ssl = nullptr;
    ERR_clear_error();
}
#endif
