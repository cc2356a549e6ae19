#include "fake_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "harness.h"

namespace lp {

const char* stepName(Step s) {
    switch (s) {
    case Step::Greeting: return "greeting";
    case Step::Helo: return "helo";
    case Step::Mail: return "mail";
    case Step::Rcpt: return "rcpt";
    case Step::Data: return "data";
    case Step::DataEnd: return "dataend";
    case Step::Rset: return "rset";
    case Step::Quit: return "quit";
    case Step::Other: return "other";
    }
    return "?";
}

Reply Reply::close() {
    Reply r;
    r.action = Action::Close;
    return r;
}

Reply Reply::reset() {
    Reply r;
    r.action = Action::Reset;
    return r;
}

Reply Reply::stall() {
    Reply r;
    r.action = Action::Stall;
    return r;
}

Reply Reply::split(std::vector<std::string> parts, int gap_ms) {
    Reply r;
    r.chunks = std::move(parts);
    r.gapMs = gap_ms;
    return r;
}

Reply Reply::delayed(int ms, std::string text) {
    Reply r(std::move(text));
    r.delayMs = ms;
    return r;
}

Reply Reply::bytewise(const std::string& text, int gap_ms) {
    Reply r;
    for (char c : text) r.chunks.emplace_back(1, c);
    r.gapMs = gap_ms;
    return r;
}

Reply Reply::pause(int ms) {
    Reply r;
    r.delayMs = ms;
    return r;
}

Reply Reply::endless(std::string head, std::string unit) {
    Reply r(std::move(head));
    r.repeat = std::move(unit);
    return r;
}

Reply defaultReply(Step s) {
    switch (s) {
    case Step::Greeting: return "220 fake ready\r\n";
    case Step::Data: return "354 go ahead\r\n";
    case Step::Quit: return Reply("221 bye\r\n").thenClose();
    case Step::Other: return "500 what\r\n";
    default: return "250 ok\r\n";
    }
}

FakeRelay::FakeRelay(std::string address, int port) : address_(std::move(address)), port_(port) {}

FakeRelay::~FakeRelay() {
    stop();
}

FakeRelay& FakeRelay::on(Step step, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = script_[step];
    list.insert(list.end(), replies.begin(), replies.end());
    return *this;
}

FakeRelay& FakeRelay::otherwise(Step step, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    defaults_[step] = std::move(reply);
    return *this;
}

FakeRelay& FakeRelay::intercept(Hook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
    return *this;
}

bool FakeRelay::start() {
    if (thread_.joinable()) return true;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 8) != 0) {
        ADD_FAILURE() << "fake relay cannot listen on " << address_ << ":" << port_ << ": " << std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void FakeRelay::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        char c = 'x';
        while (::write(stop_pipe_[1], &c, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int* fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

Reply FakeRelay::nextReply(Step s, const std::string& text) {
    Reply planned;
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++counts_[s];
        auto& list = script_[s];
        std::size_t& used = used_[s];
        if (used < list.size()) {
            planned = list[used++];
        } else {
            auto d = defaults_.find(s);
            planned = d != defaults_.end() ? d->second : defaultReply(s);
        }
        hook = hook_;
    }
    return hook ? hook(s, text, planned) : planned;
}

bool FakeRelay::pause(int ms) {
    if (ms <= 0) return !stopping_;
    pollfd p{stop_pipe_[0], POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r == 0;
}

bool FakeRelay::perform(int fd, std::size_t index, const Reply& r, bool& stalled) {
    if (!pause(r.delayMs)) return false;
    switch (r.action) {
    case Reply::Action::Close: return false;
    case Reply::Action::Reset: {
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return false;
    }
    case Reply::Action::Stall: stalled = true; return true;
    case Reply::Action::Send: break;
    }
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
        if (i > 0 && !pause(r.gapMs)) return false;
        const std::string& c = r.chunks[i];
        std::size_t off = 0;
        while (off < c.size()) {
            ssize_t n = ::send(fd, c.data() + off, c.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the peer is gone: reading will tell
            off += static_cast<std::size_t>(n);
        }
    }
    if (!r.repeat.empty()) stream(fd, index, r.repeat);
    return !r.closeAfter;
}

void FakeRelay::stream(int fd, std::size_t index, const std::string& unit) {
    std::size_t off = 0;
    while (!stopping_) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        ssize_t n = ::send(fd, unit.data() + off, unit.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {  // the peer closed (what it sent before is still read)
            std::lock_guard<std::mutex> lock(mu_);
            conns_[index].peerClosed = true;
            return;
        }
        off = (off + static_cast<std::size_t>(n)) % unit.size();
    }
}

void FakeRelay::record(std::size_t index, const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_[index].transcript.append(data, n);
}

namespace {

Step stepOf(const std::string& line) {
    std::string verb;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        verb += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (verb == "helo") return Step::Helo;
    if (verb == "mail") return Step::Mail;
    if (verb == "rcpt") return Step::Rcpt;
    if (verb == "data") return Step::Data;
    if (verb == "rset") return Step::Rset;
    if (verb == "quit") return Step::Quit;
    return Step::Other;
}

// Where the data ends: sets `msg_len` (bytes of the message) and returns the
// length of data consumed including the final dot line, or 0 if not yet.
// `from` is where a mark may begin at the earliest: d before it was searched.
std::size_t findDataEnd(const std::string& d, std::size_t from, std::size_t& msg_len) {
    for (const char* lone : {".\n", ".\r\n"}) {
        const std::size_t n = std::strlen(lone);
        if (d.compare(0, n, lone) == 0) {
            msg_len = 0;
            return n;
        }
    }
    std::size_t best = std::string::npos, used = 0;
    for (const char* mark : {"\n.\n", "\n.\r\n"}) {
        std::size_t p = d.find(mark, from);
        if (p != std::string::npos && p < best) {
            best = p;
            used = p + std::strlen(mark);
        }
    }
    if (best == std::string::npos) return 0;
    msg_len = best + 1;  // keep the line feed that ends the last line
    return used;
}

bool replyClassIs(const Reply& r, char cls) {
    return r.action == Reply::Action::Send && !r.chunks.empty() && !r.chunks[0].empty() && r.chunks[0][0] == cls;
}

}  // namespace

void FakeRelay::serve(int fd, std::size_t index) {
    bool stalled = false;
    bool open = perform(fd, index, nextReply(Step::Greeting), stalled);
    bool data_mode = false;
    long cut = -1;
    bool cut_reset = false;
    long data_bytes = 0;
    std::shared_ptr<Reply> in_data;
    std::string pending, data;
    std::size_t searched = 0;  // bytes of data known to hold no whole mark
    // The fault set up for the data: a close, a reset, or the reply in_data.
    // Returns whether the connection stays open; the fault happens once.
    auto cutData = [&]() {
        cut = -1;
        if (in_data) return perform(fd, index, *in_data, stalled);
        if (cut_reset) {
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        return false;
    };

    while (open && !stopping_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) break;
        char buf[4096];
        std::size_t want = sizeof buf;
        if (data_mode && cut >= 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(cut - data_bytes));
        char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{buf, want};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mu_);
            conns_[index].peerClosed = true;
            break;
        }
        std::int64_t stamp = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                stamp = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            }
        }
        record(index, buf, static_cast<std::size_t>(n));
        if (stalled) continue;
        pending.append(buf, static_cast<std::size_t>(n));

        while (open) {
            if (data_mode) {
                data += pending;
                data_bytes += static_cast<long>(pending.size());
                pending.clear();
                std::size_t msg_len = 0;
                std::size_t used = findDataEnd(data, searched, msg_len);
                if (used == 0) {
                    // A mark ("\n.\r\n" at most) may begin in the last three bytes.
                    searched = data.size() < 3 ? 0 : data.size() - 3;
                    if (cut >= 0 && data_bytes >= cut) open = cutData();
                    break;
                }
                const std::string message = data.substr(0, msg_len);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    messages_.push_back(message);
                }
                pending = data.substr(used);
                data.clear();
                searched = 0;
                data_mode = false;
                const Reply verdict = nextReply(Step::DataEnd, message);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    verdicts_.push_back(verdict);
                }
                open = perform(fd, index, verdict, stalled);
                if (stalled) break;
                continue;
            }
            std::size_t eol = pending.find('\n');
            if (eol == std::string::npos) break;
            const std::string line = pending.substr(0, eol + 1);
            pending.erase(0, eol + 1);
            const Step s = stepOf(line);
            if (s == Step::Quit) {
                std::lock_guard<std::mutex> lock(mu_);
                if (!conns_[index].sawQuit) conns_[index].quitStamp = stamp;
                conns_[index].sawQuit = true;
            }
            const Reply reply = nextReply(s, line);
            open = perform(fd, index, reply, stalled);
            if (stalled) break;
            if (open && s == Step::Data && replyClassIs(reply, '3')) {
                data_mode = true;
                cut = reply.cutDataAfter;
                cut_reset = reply.cutWithReset;
                in_data = reply.inData;
                data_bytes = 0;
                if (cut == 0) open = cutData();
                if (stalled) break;
            }
        }
        if (stalled) pending.clear();
    }
    std::lock_guard<std::mutex> lock(mu_);
    conns_[index].ended = true;
}

void FakeRelay::run() {
    while (!stopping_) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) break;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(mu_);
            conns_.emplace_back();
            index = conns_.size() - 1;
        }
        serve(fd, index);
        ::close(fd);
    }
}

std::size_t FakeRelay::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
}

std::string FakeRelay::transcript(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() ? conns_[i].transcript : std::string();
}

std::string FakeRelay::allTranscripts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& c : conns_) all += c.transcript;
    return all;
}

bool FakeRelay::peerClosed(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() && conns_[i].peerClosed;
}

bool FakeRelay::ended(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() && conns_[i].ended;
}

std::vector<std::string> FakeRelay::messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

std::vector<Reply> FakeRelay::verdicts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return verdicts_;
}

std::size_t FakeRelay::count(Step s) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(s);
    return it == counts_.end() ? 0 : it->second;
}

std::size_t FakeRelay::quits() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const auto& c : conns_) n += c.sawQuit ? 1 : 0;
    return n;
}

std::int64_t FakeRelay::quitStamp(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < conns_.size() ? conns_[i].quitStamp : 0;
}

bool FakeRelay::waitConnections(std::size_t k, int timeout_ms) const {
    return waitFor([&] { return connections() >= k; }, timeout_ms);
}

bool FakeRelay::waitQuits(std::size_t k, int timeout_ms) const {
    return waitFor([&] { return quits() >= k; }, timeout_ms);
}

bool FakeRelay::waitEnded(std::size_t k, int timeout_ms) const {
    return waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mu_);
            std::size_t n = 0;
            for (const auto& c : conns_) n += c.ended ? 1 : 0;
            return n >= k;
        },
        timeout_ms);
}

bool FakeRelay::waitStep(Step s, std::size_t k, int timeout_ms) const {
    return waitFor([&] { return count(s) >= k; }, timeout_ms);
}

bool FakeRelay::waitMessages(std::size_t k, int timeout_ms) const {
    return waitFor([&] { return messages().size() >= k; }, timeout_ms);
}

}  // namespace lp
