// What TLS adds to the daemon's resident memory, step by step: the resident
// set (VmRSS) of this process after each step the daemon takes before its
// first handshake (util/tls.cpp's startTls), with the CA file it would load.
// Usage: larkpost_bench_tls_memory [CA_FILE]; the default is Debian's store.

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
    printf("%-44s %6ld KiB  %+6ld\n", what, now, now - *last);
    *last = now;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* caFile = argc > 1 ? argv[1] : "/etc/ssl/certs/ca-certificates.crt";
    long last = residentKiB();
    step("started, libssl and libcrypto mapped", &last);
    OPENSSL_init_ssl(0, nullptr);
    step("OPENSSL_init_ssl (configuration, providers)", &last);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    step("SSL_CTX_new", &last);
    if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) {
        fprintf(stderr, "%s: not loaded\n", caFile);
        return 1;
    }
    step("SSL_CTX_load_verify_locations", &last);
    SSL* ssl = SSL_new(ctx);
    step("SSL_new", &last);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return 0;
}
