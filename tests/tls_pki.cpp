/*
 * Builds throwaway certificates by running the openssl command line as a child process and judging
 * each step by its exit status. CAs come first, because a server certificate is signed with the
 * CA's .pem and .key read back from the same directory. Files are found by name alone, so the
 * later helper that adds a trusted certificate needs the directory already filled by the main one.
 * Tool output gathers in one log there, which is quoted when a step fails.
 */
#include "tls_pki.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace lp {
namespace {

// How long one run of the tool may take (it takes milliseconds).
constexpr int kToolLimitMs = 30000;

// Runs `openssl args...` with its output in `log`; true when it exits 0.
bool openssl(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, so argv must not change or go away before the
    // exec.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        // With /dev/null as its input the tool cannot sit waiting for an answer. A failure here
        // leaves by _exit, so the child runs none of the test program's exit handlers, and 126
        // counts as a failed run.
        if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::execvp("openssl", cargv.data());
        ::_exit(127);
    }
    int st = 0;
    // WNOHANG gives 0 while the child runs, so the condition holds only once the child is reaped
    // and st is filled.
    const bool ended = waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, kToolLimitMs, 5);
    if (!ended) {
        ::kill(pid, SIGKILL);
        // The killed child still has to be reaped, or it would stay a zombie; a signal may
        // interrupt the wait.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// -nodes leaves the key unencrypted, so no passphrase is asked for.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::string logIn(const std::string& dir) { return dir + "/openssl.log"; }

// A self-signed CA (the tool's v3_ca extensions: CA:TRUE).
bool makeCa(const std::string& dir, const std::string& name, const std::string& cn) {
    std::vector<std::string> a{"req", "-x509", "-new"};
    a.insert(a.end(), kNewKey.begin(), kNewKey.end());
    a.insert(a.end(), {"-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
                       "/CN=" + cn});
    return openssl(a, logIn(dir));
}

// A server certificate with the common name `cn` and the subjectAltName DNS
// names `alt` (none: no subjectAltName), signed by the CA `ca` in `dir`.
bool makeServer(const std::string& dir, const std::string& name, const std::string& cn,
                const std::vector<std::string>& alt, const std::string& ca, TestPki::Pair& out) {
    // Shared by all calls and raised before use, so serials run 2, 3, 4 and no two certificates of
    // one process share one.
    static int serial = 1;
    const auto at = [&](const std::string& file) { return dir + "/" + file; };
    std::ofstream ext(at(name + ".ext"));
    // Names a.test and b.test give "subjectAltName=DNS:a.test,DNS:b.test"; an empty list writes
    // nothing.
    for (std::size_t i = 0; i < alt.size(); i++) ext << (i == 0 ? "subjectAltName=" : ",") << "DNS:" << alt[i];
    ext << "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    // Closing flushes the extensions to disk before the tool reads them.
    ext.close();
    std::vector<std::string> a{"req", "-new"};
    a.insert(a.end(), kNewKey.begin(), kNewKey.end());
    a.insert(a.end(), {"-keyout", at(name + ".key"), "-out", at(name + ".csr"), "-subj", "/CN=" + cn});
    out.cert = at(name + ".pem");
    out.key = at(name + ".key");
    return openssl(a, logIn(dir)) &&
           openssl({"x509", "-req", "-in", at(name + ".csr"), "-CA", at(ca + ".pem"), "-CAkey", at(ca + ".key"),
                    "-set_serial", std::to_string(++serial), "-days", "2", "-out", out.cert, "-extfile",
                    at(name + ".ext")},
                   logIn(dir));
}

}  // namespace

bool makeTestPki(const std::string& dir, TestPki& pki) {
    ::mkdir(dir.c_str(), 0755);
    ::unlink(logIn(dir).c_str());
    pki.caCert = dir + "/ca.pem";
    // The first failure stops the chain, so the log ends with the step that failed.
    const bool ok = makeCa(dir, "ca", "Larkpost Test CA") && makeCa(dir, "other-ca", "Some Other CA") &&
                    makeServer(dir, "relay", "relay.test", {"relay.test"}, "ca", pki.relay) &&
                    makeServer(dir, "wrong-name", "other.test", {"other.test"}, "ca", pki.wrongName) &&
                    makeServer(dir, "stranger", "relay.test", {"relay.test"}, "other-ca", pki.stranger);
    if (!ok) ADD_FAILURE() << "openssl could not make the test certificates in " << dir << ":\n" << slurp(logIn(dir));
    return ok;
}

bool makeTrustedCert(const std::string& dir, const std::string& name, const std::string& cn,
                     const std::vector<std::string>& alt, TestPki::Pair& out) {
    const bool ok = makeServer(dir, name, cn, alt, "ca", out);
    if (!ok) ADD_FAILURE() << "openssl could not make " << name << " in " << dir << ":\n" << slurp(logIn(dir));
    return ok;
}

bool addHashed(const std::string& cert, const std::string& dir) {
    // The hash arrives through the log argument, which is appended to, hence the unlink
    // beforehand.
    const std::string out = dir + "/.hash";
    ::unlink(out.c_str());
    if (!openssl({"x509", "-noout", "-hash", "-in", cert}, out)) {
        ADD_FAILURE() << "openssl could not hash " << cert << ": " << slurp(out);
        return false;
    }
    std::string hash = slurp(out);
    ::unlink(out.c_str());
    // Output "1a2b3c4d" and a line feed becomes the file name "1a2b3c4d.0".
    hash = hash.substr(0, hash.find('\n'));
    std::ofstream(dir + "/" + hash + ".0") << slurp(cert);
    return !hash.empty();
}

}  // namespace lp
