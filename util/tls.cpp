// The TLS session of a relay connection: TLS 1.2 or later, the relay's
// certificate checked against TLS_CA_FILE (a file of certificates, or a
// hashed directory looked up on demand) and its host name on every full
// handshake, the handshake within CONNECT_TIMEOUT; a failure says why in
// the relay record, as the report line gives it, with what the operator
// has to compare: the names the certificate holds beside the relay's name,
// or the CA file or directory a chain did not verify against. Moving bytes
// through the session is relay.cpp's.
//
// What is kept from one run to the next, in the daemon's memory only (the
// TlsKept record its loop owns, never a file): the client context, made
// once and made anew when TLS_CA_FILE changes, and each relay's last
// session, offered once at that relay's next handshake under the name it
// was given for. A relay that refuses it gives a full handshake, its
// certificate checked as any other.

#include "tls.h"

#if TLS_USED
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A list of names in a bounded buffer: `at` bytes so far, `full` once one
// did not fit.
struct NameList {
    char* text;
    size_t size;
    size_t at;
    bool full;
};

// Appends one byte; false once the list is full.
bool addByte(NameList* list, char c)
{
    if (list->full || list->at + 1 >= list->size) {
        list->full = true;
        return false;
    }
    list->text[list->at++] = c;
    list->text[list->at] = '\0';
    return true;
}

// Appends a name as the certificate has it, any byte of it that is not
// printable ASCII as '?': the line goes to a terminal or a log.
void addName(NameList* list, const unsigned char* name, int n)
{
    bool room = list->at == 0 || (addByte(list, ',') && addByte(list, ' '));
    for (int i = 0; room && i < n; i++) {
        unsigned char c = name[i];
        room = addByte(list, c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
}

// The host names a name check looks at: the subjectAltName's DNS names, or
// the common names when it has none, as OpenSSL's own check takes them.
void certificateNames(X509* cert, NameList* list)
{
    auto* alt =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool dns = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(alt); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
        if (g->type == GEN_DNS) {
            addName(list, ASN1_STRING_get0_data(g->d.dNSName), ASN1_STRING_length(g->d.dNSName));
            dns = true;
        }
    }
    GENERAL_NAMES_free(alt);
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = -1; !dns && (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        unsigned char* cn = nullptr;
        int n = ASN1_STRING_to_UTF8(&cn, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (n >= 0)
            addName(list, cn, n);
        OPENSSL_free(cn);
    }
}

// "certificate is for <its names>, not <the relay's name>", the names cut
// to what the reason holds beside the rest, "..." where they were cut.
void sayNameMismatch(Relay* r)
{
    static const char head[] = "TLS handshake failed: certificate is for ";
    char names[sizeof r->why] = "";
    size_t rest = sizeof head - 1 + strlen(", not ") + strlen(r->name);
    NameList list = {names, rest + 4 < sizeof names ? sizeof names - rest : 4, 0, false};
    // The failed handshake keeps the chain the relay sent, its own first.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(r->ssl);
    if (sk_X509_num(chain) > 0)
        certificateNames(sk_X509_value(chain, 0), &list);
    if (list.full)
        snprintf(names + list.at - 3, 4, "...");  // list.at is size - 1, at least 3
    snprintf(r->why, sizeof r->why, "%s%s, not %s", head, list.at > 0 ? names : "no host name",
             r->name);
}

// A chain that does not verify: what the operator compares is the CA file
// or directory with the relay's issuer.
void sayChainFailed(Relay* r, long verified)
{
    snprintf(r->why, sizeof r->why, "TLS handshake failed: %s (checked against %s)",
             X509_verify_cert_error_string(verified), TLS_CA_FILE);
}

// What is at TLS_CA_FILE now: a regular file, or a hashed directory. It is
// opened here, so that one that is not there, cannot be read or is neither
// reads like every other file's line. Returns 0 with *st, or -1 with the
// reason.
int lookAtCa(Relay* r, struct stat* st)
{
    int fd = open(TLS_CA_FILE, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    bool seen = fd >= 0 && fstat(fd, st) == 0;
    if (fd >= 0 && !seen)
        err = errno;
    else if (seen && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        err = ENXIO;
    if (fd >= 0)
        close(fd);
    if (seen && err == 0)
        return 0;
    snprintf(r->why, sizeof r->why, "%s: %s", TLS_CA_FILE, strerror(err));
    return -1;
}

// Whether the context was made from the CA file or directory as it is now.
bool sameCa(const TlsKept* kept, const struct stat* st)
{
    return kept->context != nullptr && kept->caDevice == st->st_dev &&
           kept->caInode == st->st_ino && kept->caSize == st->st_size &&
           kept->caChanged.tv_sec == st->st_mtim.tv_sec &&
           kept->caChanged.tv_nsec == st->st_mtim.tv_nsec;
}

// TLS_CA_FILE into the context: a directory is looked up on demand, by
// the hash of the issuer's name (c_rehash, update-ca-certificates); a file
// is read whole. Returns 0, or -1 with the reason.
int loadCa(SSL_CTX* ctx, Relay* r, const struct stat* st)
{
    int loaded = S_ISDIR(st->st_mode) ? SSL_CTX_load_verify_dir(ctx, TLS_CA_FILE)
                                      : SSL_CTX_load_verify_file(ctx, TLS_CA_FILE);
    if (loaded != 1) {
        sayTlsError(r, TLS_CA_FILE, errno);
        return -1;
    }
    return 0;
}

// A session the relay gave, kept for the relay's next handshake in place
// of the one before, marked with the name it was given under (a relay that
// does not acknowledge the name leaves none in it): the run's relay is the
// connection's application data. Returns 1: the session is kept.
int keepSession(SSL* ssl, SSL_SESSION* session)
{
    const Relay* r = static_cast<const Relay*>(SSL_get_app_data(ssl));
    SSL_SESSION** kept = &r->tlsKept->session[r->tlsKeptAt];
    SSL_SESSION_free(*kept);
    *kept = SSL_SESSION_set1_hostname(session, r->name) == 1 ? session : nullptr;
    if (*kept == nullptr)
        SSL_SESSION_free(session);
    return 1;  // the reference is ours now
}

// The client context, as the daemon sets it itself: OpenSSL started
// without the system's configuration file (openssl.cnf), whose cipher,
// group and signature lists (and a security level, where it names one)
// would otherwise apply; TLS 1.2 or later, security level 2 (keys of 112
// bits of strength or more, no SHA-1 signatures), OpenSSL's own ciphers,
// groups and signatures, the certificate checked, the sessions the relays
// give handed to keepSession and stored nowhere else.
// Returns it, or nullptr with the reason.
SSL_CTX* newContext(Relay* r, const struct stat* st)
{
    SSL_CTX* ctx = nullptr;
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 ||
        (ctx = SSL_CTX_new(TLS_client_method())) == nullptr) {
        sayTlsError(r, "TLS", errno);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx, 2);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keepSession);
    if (loadCa(ctx, r, st) < 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The process's client context, made once: made anew, and the sessions
// verified under the old one dropped, when TLS_CA_FILE is another file or
// directory than the one it was made from, or was changed. Returns it, or
// nullptr with the reason (and nothing kept).
SSL_CTX* clientContext(Relay* r)
{
    TlsKept* kept = r->tlsKept;
    struct stat st;
    if (lookAtCa(r, &st) < 0)
        return nullptr;
    if (sameCa(kept, &st))
        return kept->context;
    forgetTls(kept);
    kept->context = newContext(r, &st);
    kept->caDevice = st.st_dev;
    kept->caInode = st.st_ino;
    kept->caSize = st.st_size;
    kept->caChanged = st.st_mtim;
    return kept->context;
}

// The relay's kept session, offered at this handshake if it was given
// under the name the relay has now; used once, as a ticket should be.
// Returns nothing: without it the handshake is a full one.
void offerSession(Relay* r)
{
    SSL_SESSION** kept = &r->tlsKept->session[r->tlsKeptAt];
    const char* name = *kept != nullptr ? SSL_SESSION_get0_hostname(*kept) : nullptr;
    if (name != nullptr && strcmp(name, r->name) == 0)
        SSL_set_session(r->ssl, *kept);
    SSL_SESSION_free(*kept);
    *kept = nullptr;
}

// A TLS session for the connection: TLS 1.2 or later, the relay's
// certificate to be checked against TLS_CA_FILE and its name, the relay's
// last session offered. Returns 0, or -1 with the reason in the relay
// record.
int newSession(Relay* r)
{
    SSL_CTX* ctx = clientContext(r);
    if (ctx == nullptr)
        return -1;
    r->ssl = SSL_new(ctx);
    if (r->ssl == nullptr || SSL_set_fd(r->ssl, r->sock) != 1 ||
        SSL_set_tlsext_host_name(r->ssl, r->name) != 1 || SSL_set1_host(r->ssl, r->name) != 1) {
        sayTlsError(r, "TLS", errno);
        return -1;
    }
    SSL_set_app_data(r->ssl, r);
    offerSession(r);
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
            if (verified == X509_V_ERR_HOSTNAME_MISMATCH)
                sayNameMismatch(r);
            else if (verified != X509_V_OK)
                sayChainFailed(r, verified);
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

// A session resumed under TLS 1.2 gives no new one: it is kept itself (a
// TLS 1.3 ticket is used once; the relay gives new ones).
void endTls(Relay* r)
{
    if (r->ssl == nullptr)
        return;
    SSL_SESSION** kept = &r->tlsKept->session[r->tlsKeptAt];
    if (*kept == nullptr && SSL_version(r->ssl) < TLS1_3_VERSION && SSL_session_reused(r->ssl) &&
        SSL_SESSION_is_resumable(SSL_get_session(r->ssl)))
        *kept = SSL_get1_session(r->ssl);
    SSL_shutdown(r->ssl);  // one try at a close_notify, without waiting
    SSL_free(r->ssl);
    r->ssl = nullptr;
    ERR_clear_error();
}

void forgetTls(TlsKept* kept)
{
    for (SSL_SESSION*& session : kept->session) {
        SSL_SESSION_free(session);
        session = nullptr;
    }
    SSL_CTX_free(kept->context);
    kept->context = nullptr;
}
#endif
