// What TLS adds to the daemon's resident memory, step by step: the resident
// set (VmRSS) of this process after each step the daemon takes before its
// first handshake (util/tls.cpp's startTls), with the CA file or hashed CA
// directory it would use, OpenSSL started with or without the system's
// configuration file.
// Usage: larkpost_bench_tls_memory [--config] [CA_FILE_OR_DIRECTORY]; the
// default is Debian's hashed directory, /etc/ssl/certs, OpenSSL started as
// the daemon starts it (without the configuration file); --config loads it.

#include <sys/stat.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long residentKiB()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kib;
}

void step(const char* what, long* last)
{
    long now = residentKiB();
    printf("%-52s %6ld KiB  %+6ld\n", what, now, now - *last);
    *last = now;
}

// The CA setting into the context as the daemon takes it: a directory is
// looked up on demand, a file is read whole. Returns 1, or 0.
int loadCa(SSL_CTX* ctx, const char* ca)
{
    struct stat st;
    if (stat(ca, &st) == 0 && S_ISDIR(st.st_mode))
        return SSL_CTX_load_verify_locations(ctx, nullptr, ca);
    return SSL_CTX_load_verify_locations(ctx, ca, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    int config = argc > 1 && strcmp(argv[1], "--config") == 0;
    const char* ca = argc > 1 + config ? argv[1 + config] : "/etc/ssl/certs";
    long last = residentKiB();
    step("started, libssl and libcrypto mapped", &last);
    OPENSSL_init_ssl(config ? 0 : OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    step(config ? "OPENSSL_init_ssl, openssl.cnf loaded" : "OPENSSL_init_ssl, no configuration file",
         &last);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    step("SSL_CTX_new", &last);
    if (ctx == nullptr || loadCa(ctx, ca) != 1) {
        fprintf(stderr, "%s: not loaded\n", ca);
        return 1;
    }
    step("the CA file or directory set", &last);
    SSL* ssl = SSL_new(ctx);
    step("SSL_new", &last);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return 0;
}
