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
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::execvp("openssl", cargv.data());
        ::_exit(127);
    }
    int st = 0;
    const bool ended = waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, kToolLimitMs, 5);
    if (!ended) {
        ::kill(pid, SIGKILL);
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

}  // namespace

bool makeTestPki(const std::string& dir, TestPki& pki) {
    ::mkdir(dir.c_str(), 0755);
    const std::string log = dir + "/openssl.log";
    ::unlink(log.c_str());
    const auto at = [&](const std::string& name) { return dir + "/" + name; };
    const std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

    // A self-signed CA (the tool's v3_ca extensions: CA:TRUE).
    const auto makeCa = [&](const std::string& name, const std::string& cn) {
        std::vector<std::string> a{"req", "-x509", "-new"};
        a.insert(a.end(), newKey.begin(), newKey.end());
        a.insert(a.end(), {"-keyout", at(name + ".key"), "-out", at(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn});
        return openssl(a, log);
    };
    // A server certificate for `host`, signed by the CA `ca`.
    int serial = 1;
    const auto makeServer = [&](const std::string& name, const std::string& host, const std::string& ca,
                                TestPki::Pair& out) {
        const std::string ext = at(name + ".ext");
        std::ofstream(ext) << "subjectAltName=DNS:" << host << "\nbasicConstraints=critical,CA:FALSE\n"
                           << "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        std::vector<std::string> a{"req", "-new"};
        a.insert(a.end(), newKey.begin(), newKey.end());
        a.insert(a.end(), {"-keyout", at(name + ".key"), "-out", at(name + ".csr"), "-subj", "/CN=" + host});
        out.cert = at(name + ".pem");
        out.key = at(name + ".key");
        return openssl(a, log) && openssl({"x509", "-req", "-in", at(name + ".csr"), "-CA", at(ca + ".pem"), "-CAkey",
                                           at(ca + ".key"), "-set_serial", std::to_string(++serial), "-days", "2",
                                           "-out", out.cert, "-extfile", ext},
                                          log);
    };
    pki.caCert = at("ca.pem");
    const bool ok = makeCa("ca", "Larkpost Test CA") && makeCa("other-ca", "Some Other CA") &&
                    makeServer("relay", "relay.test", "ca", pki.relay) &&
                    makeServer("wrong-name", "other.test", "ca", pki.wrongName) &&
                    makeServer("stranger", "relay.test", "other-ca", pki.stranger);
    if (!ok) ADD_FAILURE() << "openssl could not make the test certificates in " << dir << ":\n" << slurp(log);
    return ok;
}

}  // namespace lp
