// Certificates for the TLS cases, made afresh by the openssl tool: a CA the
// daemon trusts, and server certificates a fake relay presents (a good one,
// one for another name, one from a CA the daemon does not know).
#ifndef LARKPOST_TESTS_TLS_PKI_H
#define LARKPOST_TESTS_TLS_PKI_H

#include <string>

namespace lp {

struct TestPki {
    struct Pair {
        std::string cert, key;  // PEM files
    };
    std::string caCert;  // the CA's certificate: what the daemon is to trust
    Pair relay;          // relay.test, signed by that CA
    Pair wrongName;      // other.test, signed by that CA
    Pair stranger;       // relay.test, signed by another CA
};

// Makes the files in `dir` (created if need be; earlier files replaced).
// False, with a gtest failure that quotes the tool, when that cannot be done.
bool makeTestPki(const std::string& dir, TestPki& pki);

}  // namespace lp

#endif
