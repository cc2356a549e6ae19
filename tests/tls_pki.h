// Certificates for the TLS cases, made afresh by the openssl tool: a CA the
// daemon trusts, and server certificates a fake relay presents (a good one,
// one for another name, one from a CA the daemon does not know).
#ifndef LARKPOST_TESTS_TLS_PKI_H
#define LARKPOST_TESTS_TLS_PKI_H

#include <string>
#include <vector>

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

// One more server certificate in that `dir`, signed by the CA the daemon
// trusts: the common name `cn` and the subjectAltName DNS names `alt` (none:
// no subjectAltName). False, with a gtest failure, when it cannot be made.
bool makeTrustedCert(const std::string& dir, const std::string& name, const std::string& cn,
                     const std::vector<std::string>& alt, TestPki::Pair& out);

// A copy of the certificate `cert` in the directory `dir` under the name
// OpenSSL looks it up by (its subject's hash, ".0"), as c_rehash and
// update-ca-certificates name it. False, with a gtest failure, when it
// cannot be made.
bool addHashed(const std::string& cert, const std::string& dir);

}  // namespace lp

#endif
