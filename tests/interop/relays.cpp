#include "relays.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

#ifndef LARKPOST_INTEROP_SOURCE
#error "LARKPOST_INTEROP_SOURCE must name tests/interop in the source tree"
#endif

namespace fs = std::filesystem;

namespace lp::interop {

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kStartMs = 20000;  // bound on a relay coming up or going down

std::string slurp(const std::string& path) {
    std::optional<std::string> s = readFile(path);
    return s ? *s : std::string();
}

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    writeFile(path, text, mode);
}

void chownTo(const std::string& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0)
        ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
}

std::vector<char*> cArgs(std::vector<std::string>& v) {
    std::vector<char*> c;
    for (auto& s : v) c.push_back(s.data());
    c.push_back(nullptr);
    return c;
}

// Forks and executes argv with stdin from /dev/null and stdout/stderr to the
// given descriptor. Returns the child's PID or -1.
pid_t spawn(std::vector<std::string> argv, int outfd) {
    std::vector<char*> c = cArgs(argv);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outfd, 1);
    ::dup2(outfd, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(c[0], c.data());
    std::fprintf(stderr, "exec %s: %s\n", c[0], std::strerror(errno));
    ::_exit(127);
}

int openLog(const std::string& log) {
    return ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Waits for pid (our child) to end within timeout_ms; SIGKILL at the deadline.
int reapWithin(pid_t pid, int timeout_ms) {
    int status = 0;
    bool done = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 20);
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return decodeStatus(status);
}

// As runCommand, but with stdout and stderr on a terminal, copied into `log`:
// Postfix's commands write their diagnostics to stderr only when it is a
// terminal, and they cannot reach their log before the master runs, so a
// failed "postfix start" says why only here.
int runOnTerminal(const std::vector<std::string>& argv, const std::string& log, int timeout_ms) {
    int master = -1, slave = -1;
    if (!openRawPty(&master, &slave)) return -1;
    pid_t pid = spawn(argv, slave);
    ::close(slave);
    if (pid < 0) {
        ::close(master);
        return -1;
    }
    std::string text;
    int status = 0;
    bool ended = false, killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Read until the command has ended and nothing more waits (read fails
    // with EIO once no process holds the terminal; a daemon that the
    // command started has let go of it).
    for (;;) {
        if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (ended && late) break;  // something it left behind still writes
        if (!ended && late) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            text += "\n[killed after " + std::to_string(timeout_ms) + " ms]\n";
            ended = killed = true;
        }
        pollfd p = {master, POLLIN, 0};
        char buf[4096];
        ssize_t n = ::poll(&p, 1, ended ? 0 : 20) > 0 ? ::read(master, buf, sizeof buf) : 0;
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (ended) {
            break;
        } else if (n < 0) {
            sleepMs(20);  // closed before the command was reaped
        }
    }
    ::close(master);
    std::ofstream(log, std::ios::app) << text;
    return killed ? -1 : decodeStatus(status);
}

bool alive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool listeningOnBoth(int port, const std::string& primaryAt = "127.0.0.1") {
    return listening(primaryAt, port) && listening("127.0.0.2", port);
}

std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

std::string withoutCr(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// The listener that took a message, from the host name the relay put into
// its own Received header ("by primary.invalid").
std::string listenerFromTrace(const std::string& raw) {
    std::string head = raw.substr(0, raw.find("\n\n"));
    if (head.find("by primary.invalid") != std::string::npos) return "primary";
    if (head.find("by secondary.invalid") != std::string::npos) return "secondary";
    return "";
}

// The header block with folded lines joined.
std::string unfoldedHead(const std::string& raw) {
    const std::string lf = withoutCr(raw);
    const std::string head = lf.substr(0, lf.find("\n\n"));
    std::string out;
    for (std::size_t i = 0; i < head.size(); i++) {
        if (head[i] == '\n' && i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
            out += ' ';
            while (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) i++;
        } else {
            out += head[i];
        }
    }
    return out;
}

// "(session TLS PLAIN bbs-primary)" as the relay wrote it into its Received
// header (Exim's received_header_text, aiosmtpd_relay.py), or "".
std::string sessionFromTrace(const std::string& raw) {
    const std::string head = unfoldedHead(raw);
    std::size_t at = head.find("(session ");
    if (at == std::string::npos) return "";
    at += 9;
    std::string s = head.substr(at, head.find(')', at) - at);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::vector<Stored> readMaildir(const std::string& dir, bool traced, const std::string& listener) {
    std::vector<Stored> out;
    for (const std::string& f : maildirFiles(dir)) {
        Stored s{listener, f, slurp(f), ""};
        if (traced) s.listener = listenerFromTrace(s.raw);
        s.session = sessionFromTrace(s.raw);
        out.push_back(std::move(s));
    }
    return out;
}

// ------------------------------------------------------------------ Postfix

const char* const kPostfix = "/usr/sbin/postfix";
const char* const kPostconf = "/usr/sbin/postconf";
const char* const kSaslpasswd = "/usr/sbin/saslpasswd2";

enum class PostfixKind { AsShipped, Normalize, Strict };

// The internal services of a Postfix instance, none chrooted and none
// listening on the network: the queue manager and cleanup, address
// rewriting, bounces, the virtual delivery agent that fills the store, the
// error transport that stands for every outward one, and the log service
// that maillog_file needs.
const char* const kPostfixServices =
    "pickup    unix  n - n 60    1 pickup\n"
    "cleanup   unix  n - n -     0 cleanup\n"
    "qmgr      unix  n - n 300   1 qmgr\n"
    "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"
    "rewrite   unix  - - n -     - trivial-rewrite\n"
    "bounce    unix  - - n -     0 bounce\n"
    "defer     unix  - - n -     0 bounce\n"
    "trace     unix  - - n -     0 bounce\n"
    "verify    unix  - - n -     1 verify\n"
    "flush     unix  n - n 1000? 0 flush\n"
    "proxymap  unix  - - n -     - proxymap\n"
    "error     unix  - - n -     - error\n"
    "retry     unix  - - n -     - error\n"
    "discard   unix  - - n -     - discard\n"
    "virtual   unix  - n n -     - virtual\n"
    "anvil     unix  - - n -     1 anvil\n"
    "scache    unix  - - n -     1 scache\n"
    "postlog   unix-dgram n - n - 1 postlogd\n";

class Postfix : public Relay {
public:
    Postfix(PostfixKind kind, Tls tls, std::string primaryAt = "127.0.0.1")
        : kind_(kind), tls_(tls), ipv6_(primaryAt == "::1") {}
    ~Postfix() override { stop(); }

    std::string unavailable() const override {
        if (::access(kPostfix, X_OK) != 0 || ::access(kPostconf, X_OK) != 0)
            return "Postfix is not installed (Debian package postfix)";
        if (::geteuid() != 0) return "Postfix's master must be started as root; these tests do not run as root";
        if (::getpwnam("postfix") == nullptr) return "the postfix user is missing (the package is not configured)";
        if (tls_ != Tls::Off) {
            if (::access(kSaslpasswd, X_OK) != 0)
                return "saslpasswd2 is not installed (Debian package sasl2-bin), for Postfix's sasldb";
            if (!fs::exists("/usr/lib/x86_64-linux-gnu/sasl2/libplain.so.2") &&
                !fs::exists("/usr/lib/aarch64-linux-gnu/sasl2/libplain.so.2"))
                return "Cyrus SASL's PLAIN and LOGIN are not installed (Debian package libsasl2-modules)";
        }
        if (kind_ == PostfixKind::Normalize) {
            std::string out;
            runCommand({kPostconf, "-d", "smtpd_forbid_bare_newline"}, "", 10000, &out);
            if (out.rfind("smtpd_forbid_bare_newline =", 0) != 0)
                return version() + " has no smtpd_forbid_bare_newline setting";
        }
        return "";
    }

    std::string version() const override {
        std::string out;
        runCommand({kPostconf, "-d", "-h", "mail_version"}, "", 10000, &out);
        return "Postfix " + firstLine(out);
    }

    // The instance's configuration directory (config_directory) is dir/conf
    // and holds main.cf and a master.cf written here from nothing: it reads
    // no file of the host's Postfix and opens no listener but the two on
    // `port`.
    std::string start(const std::string& dir, int port) override {
        dir_ = dir;
        conf_ = dir + "/conf";
        for (const char* sub : {"conf", "spool", "data", "store", "sasl"}) fs::create_directories(dir + "/" + sub);
        const passwd* pw = ::getpwnam("postfix");
        chownTo(dir + "/data", pw->pw_uid, pw->pw_gid);
        chownTo(dir + "/store", kNobody, kNobody);
        put(conf_ + "/recipients", std::string(kRefusedRcpt) + " REJECT no such user here\n");
        put(conf_ + "/senders", std::string(kRefusedSender) + " REJECT sender refused at data\n");
        put(conf_ + "/main.cf", mainCf());
        put(conf_ + "/master.cf", masterCf(port));
        const std::string cmdlog = dir + "/commands.log";
        if (tls_ != Tls::Off) {
            const std::string why = addSaslUsers(cmdlog);
            if (!why.empty()) return why;
            chownTo(dir + "/sasl/sasldb2", pw->pw_uid, pw->pw_gid);
        }
        if (runOnTerminal({kPostfix, "-c", conf_, "start"}, cmdlog, 30000) != 0)
            return "failed: postfix start\n" + slurp(cmdlog) + log();
        master_ = std::atoi(slurp(dir + "/spool/pid/master.pid").c_str());
        if (!waitFor([&] { return listeningOnBoth(port, ipv6_ ? "::1" : "127.0.0.1"); }, kStartMs))
            return "Postfix does not listen on port " + std::to_string(port) + "\n" + log();
        return "";
    }

    bool idle() const override {
        std::size_t n = 0;
        for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"})
            n += countFiles(dir_ + "/spool/" + q);
        return n == 0;
    }

    std::vector<Stored> stored() const override {
        std::vector<Stored> all = readMaildir(dir_ + "/store/sink", true, "");
        if (tls_ != Tls::Off) {
            const std::string maillog = log();
            for (Stored& s : all) s.session = session(s.raw, maillog);
        }
        return all;
    }

    void stop() override {
        if (master_ <= 0) return;
        runOnTerminal({kPostfix, "-c", conf_, "stop"}, dir_ + "/commands.log", 30000);
        pid_t m = master_;
        if (!waitFor([&] { return !alive(m); }, kStartMs)) ::kill(m, SIGKILL);
        master_ = -1;
    }

    std::string log() const override { return slurp(dir_ + "/maillog"); }

    // smtpd_tls_loglevel 1 logs each handshake's summary, "TLS connection
    // established from ...: TLSv1.3 with cipher ... key-exchange X25519
    // server-signature ECDSA (prime256v1) server-digest SHA256" for a full
    // one; a handshake that resumed a session (a TLS 1.3 ticket it gave)
    // signed nothing, and its line ends at the signature's key, without
    // the digest.
    std::pair<int, int> handshakes() const override {
        if (tls_ == Tls::Off) return {-1, -1};
        std::istringstream in(log());
        std::pair<int, int> n{0, 0};
        for (std::string line; std::getline(in, line);) {
            if (line.find("TLS connection established from") == std::string::npos) continue;
            (line.find(" server-digest ") != std::string::npos ? n.first : n.second)++;
        }
        return n;
    }

    // postscreen logs "<host> postfix/postscreen[pid]: PASS NEW [client]"
    // once a new client has waited for the whole greeting.
    std::string unscreened() const override {
        if (!strict() || tls_ != Tls::Off) return "";
        std::istringstream in(log());
        bool passed[2] = {false, false};
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(" postfix/postscreen[") == std::string::npos || line.find(": PASS NEW [") == std::string::npos)
                continue;
            passed[0] = passed[0] || line.find(" primary postfix/") != std::string::npos;
            passed[1] = passed[1] || line.find(" secondary postfix/") != std::string::npos;
        }
        if (!passed[0]) return "postscreen passed no client on 127.0.0.1";
        if (!passed[1]) return "postscreen passed no client on 127.0.0.2";
        return "";
    }

private:
    bool strict() const { return kind_ == PostfixKind::Strict; }

    std::string mainCf() const {
        std::string cf =
            "compatibility_level = 3.6\n"
            "queue_directory = " + dir_ + "/spool\n"
            "data_directory = " + dir_ + "/data\n"
            "maillog_file = " + dir_ + "/maillog\n"
            "maillog_file_prefixes = " + dir_ + "\n"
            // Loopback only, no names looked up, nothing delivered outward:
            // every recipient lands in one Maildir in the test's folder.
            "inet_interfaces = loopback-only\n"
            "inet_protocols = " + std::string(ipv6_ ? "all" : "ipv4") + "\n"
            "myhostname = relay.invalid\n"
            "mydomain = invalid\n"
            "myorigin = relay.invalid\n"
            // A strict relay trusts no client for its address, as a
            // provider's does not: loopback is a stranger to it.
            "mynetworks = " + std::string(strict() ? "192.0.2.0/24" : ipv6_ ? "127.0.0.0/8 [::1]/128" : "127.0.0.0/8") +
            "\n"
            "mydestination =\n"
            "relay_domains =\n"
            "local_recipient_maps =\n"
            "alias_maps =\n"
            "alias_database =\n"
            "virtual_mailbox_domains = static:all\n"
            "virtual_mailbox_maps = static:sink/\n"
            "virtual_mailbox_base = " + dir_ + "/store\n"
            "virtual_uid_maps = static:65534\n"
            "virtual_gid_maps = static:65534\n"
            "virtual_minimum_uid = 1\n"
            "default_transport = error:outward delivery disabled\n"
            "relay_transport = error:outward delivery disabled\n"
            "smtp_dns_support_level = disabled\n"
            "smtpd_peername_lookup = no\n"
            "biff = no\n"
            // Remote mail: no Date or Message-ID added, no header rewriting.
            "local_header_rewrite_clients =\n";
        if (strict()) cf += strictCf();
        const std::string pipelining = strict() ? "reject_unauth_pipelining, " : "";
        cf += "smtpd_data_restrictions = " + pipelining + "check_sender_access texthash:" + conf_ + "/senders\n";
        const std::string recipients = "smtpd_recipient_restrictions = check_recipient_access texthash:" + conf_ +
                                       "/recipients, ";
        if (tls_ == Tls::Off)
            cf += recipients + (strict() ? "reject_unauth_destination\n" : "permit_mynetworks, reject\n");
        else
            cf += tlsCf() + recipients + "permit_sasl_authenticated, reject\n";
        if (kind_ == PostfixKind::Normalize)
            cf += "smtpd_forbid_bare_newline = normalize\nsmtpd_forbid_bare_newline_exclusions =\n";
        return cf;
    }

    // What a mail provider's relay asks of every client: a helo first, a
    // fully qualified helo name, sender and recipient, addresses in angle
    // brackets, no command sent ahead of its turn; on its port for the
    // world (no TLS) postscreen's pregreet test, every client screened.
    static std::string strictCf() {
        return "smtpd_helo_required = yes\n"
               "strict_rfc821_envelopes = yes\n"
               "smtpd_client_restrictions = reject_unauth_pipelining\n"
               "smtpd_helo_restrictions = reject_unauth_pipelining, reject_invalid_helo_hostname, "
               "reject_non_fqdn_helo_hostname\n"
               "smtpd_sender_restrictions = reject_non_fqdn_sender\n"
               "smtpd_relay_restrictions = reject_non_fqdn_recipient, permit_sasl_authenticated, "
               "reject_unauth_destination\n"
               "postscreen_access_list =\n"
               "postscreen_greet_action = enforce\n"
               // Its wait under stress rather than the usual 6 s: the client
               // must wait for the greeting's end all the same, and a case
               // waits once per listener.
               "postscreen_greet_wait = 2s\n";
    }

    // TLS on every connection, AUTH only over it, and mail only from an
    // authenticated client, loopback or not. Debian's Postfix has Cyrus SASL
    // read <smtpd_sasl_path>.conf from the "sasl" folder of its
    // configuration directory: the primary's offers PLAIN and LOGIN, the
    // secondary's ("smtpd-login") only LOGIN.
    std::string tlsCf() const {
        return "smtpd_tls_cert_file = " + dir_ + "/tls/relay.pem\n"
               "smtpd_tls_key_file = " + dir_ + "/tls/relay.key\n"
               "smtpd_tls_security_level = encrypt\n"
               "smtpd_tls_received_header = yes\n"
               "smtpd_tls_loglevel = 1\n"
               "smtpd_tls_auth_only = yes\n"
               "smtpd_sasl_auth_enable = yes\n"
               "smtpd_sasl_type = cyrus\n"
               "smtpd_sasl_path = smtpd\n"
               "smtpd_sasl_local_domain = relay.test\n"
               "smtpd_sasl_security_options = noanonymous\n"
               "smtpd_sasl_authenticated_header = yes\n" +
               std::string(strict() ? "" : "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n");
    }

    // One smtpd on each address (myhostname names the listener in the
    // Received header); a strict relay without TLS puts postscreen in front
    // of each, handing the clients that pass to a smtpd of its own.
    std::string masterCf(int port) const {
        std::string cf;
        for (const char* name : {"primary", "secondary"}) {
            const bool primary = std::string(name) == "primary";
            const std::string listen =
                std::string(!primary ? "127.0.0.2:" : ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
            std::string smtpd = std::string("smtpd -o myhostname=") + name + ".invalid";
            if (tls_ == Tls::FirstByte) smtpd += " -o smtpd_tls_wrappermode=yes";
            if (tls_ != Tls::Off && !primary) smtpd += " -o smtpd_sasl_path=smtpd-login";
            if (strict() && tls_ == Tls::Off) {
                // postscreen holds its cache's lock: one cache each.
                cf += listen + " inet n - n - 1 postscreen -o myhostname=" + name +
                      ".invalid -o smtpd_service_name=smtpd-" + name +
                      " -o postscreen_cache_map=btree:$data_directory/postscreen-" + name + "\n";
                cf += std::string("smtpd-") + name + " pass - - n - - " + smtpd + "\n";
            } else {
                cf += listen + " inet n - n - - " + smtpd + "\n";
            }
        }
        return cf + kPostfixServices;
    }

    std::string addSaslUsers(const std::string& cmdlog) const {
        const std::string sasl = "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nsasldb_path: " + dir_ +
                                 "/sasl/sasldb2\nmech_list: ";
        fs::create_directories(conf_ + "/sasl");
        put(conf_ + "/sasl/smtpd.conf", sasl + "PLAIN LOGIN\n");
        put(conf_ + "/sasl/smtpd-login.conf", sasl + "LOGIN\n");
        for (const char* user : {kPrimaryUser, kSecondaryUser}) {
            const std::string cmd = std::string("printf '%s' '") + kPassword + "' | " + kSaslpasswd + " -c -p -f " +
                                    dir_ + "/sasl/sasldb2 -u relay.test " + user;
            if (runCommand({"/bin/sh", "-c", cmd}, cmdlog, 30000) != 0)
                return "saslpasswd2 failed for " + std::string(user) + "\n" + slurp(cmdlog);
        }
        return "";
    }

    // "TLS PLAIN bbs-primary" from the Received header ("(using TLSv1.3
    // ...)", "(Authenticated sender: bbs-primary)", "with ESMTPSA id ID")
    // and the mechanism that the log names for its queue id ("ID:
    // client=..., sasl_method=PLAIN, sasl_username=...").
    static std::string session(const std::string& raw, const std::string& maillog) {
        const std::string head = unfoldedHead(raw);
        auto after = [](const std::string& text, const std::string& mark, const char* stop) {
            std::size_t at = text.find(mark);
            if (at == std::string::npos) return std::string("-");
            at += mark.size();
            return text.substr(at, text.find_first_of(stop, at) - at);
        };
        const std::string tls = head.find("(using TLS") != std::string::npos ? "TLS" : "clear";
        // The user in the realm smtpd_sasl_local_domain names, and the
        // mechanism as the client wrote it.
        std::string user = after(head, "(Authenticated sender: ", ")");
        if (user.size() > 11 && user.compare(user.size() - 11, 11, "@relay.test") == 0) user.resize(user.size() - 11);
        const std::string id = after(head, " id ", " ;\n");
        std::string method = after(after(maillog, id + ": client=", "\n"), "sasl_method=", ",\n");
        std::transform(method.begin(), method.end(), method.begin(), ::toupper);
        return tls + " " + method + " " + user;
    }

    PostfixKind kind_;
    Tls tls_;
    bool ipv6_;  // the primary listens on [::1]
    std::string dir_, conf_;
    pid_t master_ = -1;
};

// A relay that runs in the foreground as a child of the test: started with
// its output in a log, stopped by its PID. It stores into one Maildir per
// listening address.
class ChildRelay : public Relay {
public:
    void stop() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            reapWithin(pid_, kStartMs);
            pid_ = -1;
        }
        if (logfd_ >= 0) ::close(logfd_);
        logfd_ = -1;
    }

protected:
    // Starts argv with its output in logPath and waits until it listens on
    // both addresses; "" or why not.
    std::string launch(const std::vector<std::string>& argv, const std::string& logPath, int port,
                       const std::string& name) {
        logfd_ = openLog(logPath);
        pid_ = spawn(argv, logfd_);
        if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
        if (!waitFor([&] { return listeningOnBoth(port) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                     kStartMs) ||
            !listeningOnBoth(port)) {
            stop();
            return name + " does not listen on port " + std::to_string(port) + "\n" + slurp(logPath);
        }
        return "";
    }

    static std::vector<Stored> storedIn(const std::string& primary, const std::string& secondary) {
        std::vector<Stored> all = readMaildir(primary, false, "primary");
        for (Stored& s : readMaildir(secondary, false, "secondary")) all.push_back(std::move(s));
        return all;
    }

    std::string dir_;

private:
    pid_t pid_ = -1;
    int logfd_ = -1;
};

// ------------------------------------------------------------------ Exim

const char* const kExim = "/usr/sbin/exim4";
const char* const kEximUser = "Debian-exim";  // Debian's build runs Exim as this user

class Exim : public ChildRelay {
public:
    explicit Exim(Tls tls) : tls_(tls) {}
    ~Exim() override { stop(); }

    std::string unavailable() const override {
        if (::access(kExim, X_OK) != 0) return "Exim is not installed (Debian package exim4-daemon-light)";
        if (::geteuid() != 0) return "Exim's daemon must be started as root; these tests do not run as root";
        if (::getpwnam(kEximUser) == nullptr) return "the Debian-exim user is missing (the package is not configured)";
        return "";
    }

    std::string version() const override {
        std::string out;
        runCommand({kExim, "-bV"}, "", 10000, &out);
        // "Exim version 4.96 #2 built ..."
        std::istringstream in(firstLine(out));
        std::string w1, w2, v;
        in >> w1 >> w2 >> v;
        return "Exim " + v;
    }

    std::string start(const std::string& dir, int port) override {
        dir_ = dir;
        for (const char* sub : {"spool", "log", "store"}) fs::create_directories(dir + "/" + sub);
        const passwd* pw = ::getpwnam(kEximUser);
        chownTo(dir + "/spool", pw->pw_uid, pw->pw_gid);
        chownTo(dir + "/log", pw->pw_uid, pw->pw_gid);
        // An alternate configuration (-C) makes Exim give up root, so it
        // stores as its own user.
        chownTo(dir + "/store", pw->pw_uid, pw->pw_gid);
        const std::string p = std::to_string(port);
        // With TLS: the certificate (its key readable by Exim's user, which
        // the daemon runs as), AUTH advertised only over TLS, PLAIN on the
        // primary's address only, and every recipient refused unless the
        // client authenticated. The Received header says how it came in.
        std::string tlsConf, tlsAcl, authenticators;
        if (tls_ == Tls::Off) {
            tlsConf = "tls_advertise_hosts =\n";
        } else {
            chownTo(dir + "/tls/relay.key", pw->pw_uid, pw->pw_gid);
            tlsConf = "tls_advertise_hosts = *\n"
                      "tls_certificate = " + dir + "/tls/relay.pem\n"
                      "tls_privatekey = " + dir + "/tls/relay.key\n"
                      "auth_advertise_hosts = ${if def:tls_in_cipher {*}{}}\n"
                      "received_header_text = Received: from $sender_helo_name by relay.invalid with "
                      "$received_protocol id $message_exim_id\\n\\t(session ${if def:tls_in_cipher {TLS}{clear}} "
                      "${uc:$sender_host_authenticated} $authenticated_id)\n";
            if (tls_ == Tls::FirstByte) tlsConf += "tls_on_connect_ports = " + p + "\n";
            tlsAcl = "  deny !authenticated = *\n"
                     "       message = authentication required\n";
            const std::string users = std::string("${if and {{or {{eq{$auth1}{") + kPrimaryUser + "}}{eq{$auth1}{" +
                                      kSecondaryUser + "}}}}{eq{$auth2}{" + kPassword + "}}}}";
            const std::string plainUsers = std::string("${if and {{or {{eq{$auth2}{") + kPrimaryUser +
                                           "}}{eq{$auth2}{" + kSecondaryUser + "}}}}{eq{$auth3}{" + kPassword +
                                           "}}}}";
            authenticators =
                "\nbegin authenticators\n\n"
                "plain:\n"
                "  driver = plaintext\n"
                "  public_name = PLAIN\n"
                "  server_prompts = :\n"
                "  server_advertise_condition = ${if eq{$received_ip_address}{127.0.0.1}}\n"
                "  server_condition = " + plainUsers + "\n"
                "  server_set_id = $auth2\n\n"
                "login:\n"
                "  driver = plaintext\n"
                "  public_name = LOGIN\n"
                "  server_prompts = Username:: : Password::\n"
                "  server_condition = " + users + "\n"
                "  server_set_id = $auth1\n";
        }
        // Loopback only, no host or ident lookups, one accept router into a
        // Maildir in the test's folder: nothing can leave this machine.
        put(dir + "/exim.conf",
            "primary_hostname = relay.invalid\n"
            "local_interfaces = <; 127.0.0.1." + p + " ; 127.0.0.2." + p + "\n"
            "spool_directory = " + dir + "/spool\n"
            "log_file_path = " + dir + "/log/%slog\n"
            "pid_file_path = " + dir + "/exim.pid\n"
            "host_lookup =\n"
            "rfc1413_hosts =\n" + tlsConf +
            "keep_environment =\n"
            "acl_smtp_rcpt = acl_rcpt\n"
            "acl_smtp_predata = acl_predata\n"
            "acl_smtp_data = acl_data\n"
            "\nbegin acl\n\n"
            "acl_rcpt:\n"
            "  deny recipients = " + std::string(kRefusedRcpt) + "\n"
            "       message = no such user here\n" + tlsAcl +
            "  accept\n\n"
            "acl_predata:\n"
            "  deny senders = " + std::string(kRefusedSender) + "\n"
            "       message = sender refused at data\n"
            "  accept\n\n"
            // As strict sites do: no line longer than RFC 5322 allows.
            "acl_data:\n"
            "  deny condition = ${if > {$max_received_linelength}{998}}\n"
            "       message = line longer than 998 octets\n"
            "  accept\n"
            "\nbegin routers\n\n"
            "sink:\n"
            "  driver = accept\n"
            "  transport = sink\n"
            "\nbegin transports\n\n"
            "sink:\n"
            "  driver = appendfile\n"
            // One Maildir per listening address.
            "  directory = " + dir + "/store/$received_ip_address\n"
            "  maildir_format\n"
            "  user = " + std::string(kEximUser) + "\n"
            "\nbegin retry\n\n"
            "* * F,1m,1m\n" + authenticators,
            0644);
        const std::string why = launch({kExim, "-C", dir + "/exim.conf", "-bdf"}, dir + "/daemon.log", port, "Exim");
        return why.empty() ? why : why + log();
    }

    bool idle() const override { return countFiles(dir_ + "/spool/input") == 0; }

    std::vector<Stored> stored() const override {
        return storedIn(dir_ + "/store/127.0.0.1", dir_ + "/store/127.0.0.2");
    }

    std::string log() const override {
        return slurp(dir_ + "/log/mainlog") + slurp(dir_ + "/log/rejectlog") + slurp(dir_ + "/log/paniclog");
    }

private:
    Tls tls_;
};

// ------------------------------------------------------------------ OpenSMTPD

const char* const kSmtpd = "/usr/sbin/smtpd";
const char* const kUnshare = "/usr/bin/unshare";

// OpenSMTPD's spool (/var/spool/smtpd) and control socket
// (/var/run/smtpd.sock) are built into it. So that it neither makes them on
// the host nor meets an operator's own instance there, it runs in a mount
// namespace of its own in which dir/var-spool is /var/spool and dir/run is
// /run; the mounts end with it.
class Opensmtpd : public ChildRelay {
public:
    ~Opensmtpd() override { stop(); }

    std::string unavailable() const override {
        if (::access(kSmtpd, X_OK) != 0) return "OpenSMTPD is not installed (Debian package opensmtpd)";
        if (::geteuid() != 0) return "OpenSMTPD must be started as root; these tests do not run as root";
        if (::getpwnam("opensmtpd") == nullptr || ::getpwnam("opensmtpq") == nullptr)
            return "the opensmtpd and opensmtpq users are missing (the package is not configured)";
        if (runCommand({kUnshare, "-m", "/bin/true"}, "/dev/null", 10000) != 0)
            return "no mount namespace can be made here (unshare -m), to keep OpenSMTPD's spool and socket its own";
        return "";
    }

    std::string version() const override {
        std::string out;
        runCommand({kSmtpd, "-h"}, "", 10000, &out);
        // "version: OpenSMTPD 6.8.0p2"
        const std::size_t at = out.find("OpenSMTPD ");
        return at == std::string::npos ? "OpenSMTPD" : firstLine(out.substr(at));
    }

    // Refuses kRefusedRcpt at "rcpt to" and kRefusedSender at "data" with
    // its built-in filters, and stores everything else as nobody into one
    // Maildir; the listener's name in the Received header tells the two
    // addresses apart.
    std::string start(const std::string& dir, int port) override {
        dir_ = dir;
        for (const char* sub : {"var-spool", "run", "store"}) fs::create_directories(dir + "/" + sub);
        chownTo(dir + "/store", kNobody, kNobody);
        put(dir + "/refused-rcpt", std::string(kRefusedRcpt) + "\n");
        put(dir + "/refused-sender", std::string(kRefusedSender) + "\n");
        put(dir + "/sink", "@ nobody\n");
        const std::string p = std::to_string(port);
        put(dir + "/smtpd.conf",
            "table refused_rcpt file:" + dir + "/refused-rcpt\n"
            "table refused_sender file:" + dir + "/refused-sender\n"
            "table sink file:" + dir + "/sink\n"
            "filter rcpt phase rcpt-to match rcpt-to <refused_rcpt> reject \"550 5.1.1 no such user here\"\n"
            "filter sender phase data match mail-from <refused_sender> reject \"554 5.7.1 sender refused at data\"\n"
            "filter policy chain { rcpt, sender }\n"
            "listen on 127.0.0.1 port " + p + " hostname primary.invalid filter policy\n"
            "listen on 127.0.0.2 port " + p + " hostname secondary.invalid filter policy\n"
            "action sink maildir \"" + dir + "/store\" virtual <sink>\n"
            "match from any for any action sink\n");
        const std::string inside = "mount --bind " + dir + "/var-spool /var/spool && mount --bind " + dir +
                                   "/run /run && exec " + kSmtpd + " -d -f " + dir + "/smtpd.conf";
        return launch({kUnshare, "-m", "/bin/sh", "-c", inside}, dir + "/smtpd.log", port, "OpenSMTPD");
    }

    bool idle() const override { return countFiles(dir_ + "/var-spool/smtpd/queue") == 0; }

    std::vector<Stored> stored() const override { return readMaildir(dir_ + "/store", true, ""); }

    std::string log() const override { return slurp(dir_ + "/smtpd.log"); }
};

// ------------------------------------------------------------------ aiosmtpd

const char* const kDebianPython = "/usr/bin/python3";

class Aiosmtpd : public ChildRelay {
public:
    explicit Aiosmtpd(Tls tls) : tls_(tls) {}
    ~Aiosmtpd() override { stop(); }

    std::string unavailable() const override {
        if (::access(kDebianPython, X_OK) != 0) return "Debian's python3 is not installed";
        if (runCommand({kDebianPython, "-c", "import aiosmtpd"}, "/dev/null", 20000) != 0)
            return "aiosmtpd is not installed (Debian package python3-aiosmtpd)";
        return "";
    }

    std::string version() const override {
        std::string out;
        runCommand({kDebianPython, "-c", "import aiosmtpd; print(aiosmtpd.__version__)"}, "", 20000, &out);
        return "aiosmtpd " + firstLine(out);
    }

    std::string start(const std::string& dir, int port) override {
        dir_ = dir;
        std::vector<std::string> argv = {kDebianPython, std::string(LARKPOST_INTEROP_SOURCE) + "/aiosmtpd_relay.py",
                                         std::to_string(port), dir, kRefusedRcpt, kRefusedSender};
        if (tls_ != Tls::Off)
            argv.insert(argv.end(), {tls_ == Tls::StartTls ? "starttls" : "tls", dir + "/tls/relay.pem",
                                     dir + "/tls/relay.key", kPassword, kPrimaryUser, kSecondaryUser});
        return launch(argv, dir + "/relay.log", port, "aiosmtpd");
    }

    std::vector<Stored> stored() const override { return storedIn(dir_ + "/primary", dir_ + "/secondary"); }

    std::string log() const override { return slurp(dir_ + "/relay.log"); }
    bool storesWireBytes() const override { return true; }

private:
    Tls tls_;
};

}  // namespace

std::unique_ptr<Relay> makePostfix(bool normalize, Tls tls, const std::string& primaryAt) {
    return std::make_unique<Postfix>(normalize ? PostfixKind::Normalize : PostfixKind::AsShipped, tls, primaryAt);
}
std::unique_ptr<Relay> makeStrictPostfix(Tls tls) { return std::make_unique<Postfix>(PostfixKind::Strict, tls); }
std::unique_ptr<Relay> makeExim(Tls tls) { return std::make_unique<Exim>(tls); }
std::unique_ptr<Relay> makeOpensmtpd() { return std::make_unique<Opensmtpd>(); }
std::unique_ptr<Relay> makeAiosmtpd(Tls tls) { return std::make_unique<Aiosmtpd>(tls); }

// ------------------------------------------------------------------ helpers

std::string makeTestPki(const std::string& dir) {
    fs::create_directories(dir);
    const char* const openssl = "/usr/bin/openssl";
    if (::access(openssl, X_OK) != 0) return "the openssl command is not installed (Debian package openssl)";
    const std::string log = dir + "/openssl.log";
    put(dir + "/relay.ext",
        "basicConstraints = critical, CA:FALSE\n"
        "keyUsage = critical, digitalSignature, keyEncipherment\n"
        "extendedKeyUsage = serverAuth\n"
        "subjectAltName = DNS:relay.test\n");
    // P-256 keys, valid for two days: made in a moment, taken by OpenSSL,
    // GnuTLS (Exim) and Python alike.
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=larkpost interop test CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             {openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              dir + "/relay.key", "-out", dir + "/relay.csr", "-subj", "/CN=relay.test"},
             {openssl, "x509", "-req", "-in", dir + "/relay.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
              "-set_serial", "2", "-days", "2", "-extfile", dir + "/relay.ext", "-out", dir + "/relay.pem"}}) {
        if (runCommand(cmd, log, 30000) != 0) return "openssl " + cmd[1] + " failed\n" + slurp(log);
    }
    return "";
}

int runCommand(const std::vector<std::string>& argv, const std::string& log, int timeout_ms,
               std::string* out) {
    int fds[2] = {-1, -1};
    int sink = -1;
    if (out != nullptr) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        sink = fds[1];
    } else {
        sink = openLog(log.empty() ? "/dev/null" : log);
        if (sink < 0) return -1;
    }
    pid_t pid = spawn(argv, sink);
    ::close(sink);
    if (pid < 0) {
        if (out != nullptr) ::close(fds[0]);
        return -1;
    }
    if (out != nullptr) {
        // The commands captured this way (postconf, exim -bV, python -c) do
        // not leave children behind, so the pipe ends with them.
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
    }
    return reapWithin(pid, timeout_ms);
}

bool listening(const std::string& addr, int port) {
    // /proc shows an address as 32-bit words, each in host order.
    const bool v6 = addr.find(':') != std::string::npos;
    unsigned char bytes[16] = {};
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), bytes) != 1) return false;
    char want[64] = "";
    std::size_t at = 0;
    for (int w = 0; w < (v6 ? 4 : 1); w++) {
        std::uint32_t word;
        std::memcpy(&word, bytes + 4 * w, sizeof word);
        at += static_cast<std::size_t>(std::snprintf(want + at, sizeof want - at, "%08X", word));
    }
    std::snprintf(want + at, sizeof want - at, ":%04X", static_cast<unsigned>(port));
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;  // TCP_LISTEN
    }
    return false;
}

std::vector<std::string> maildirFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir + sub, ec))
            if (e.is_regular_file()) files.push_back(e.path().string());
    }
    return files;
}

std::size_t countFiles(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) n++;
    return n;
}

}  // namespace lp::interop
