// A scripted SMTP relay for the black-box tests: listens on a loopback
// address at the sandbox's port (smtpPort()), serves connections one after
// another in its own thread, records every byte it receives and answers from
// a per-test script.
//
// Command mode: a command ends at "\n" ("\r\n" too); its step is the first
// word lower-cased (helo, mail, rcpt, data, rset, quit), anything else is
// Step::Other. After "data" is answered with a 3xx reply the relay is in data
// mode and collects bytes until the data ends with "\n.\n" or "\n.\r\n" (or
// is exactly ".\n" / ".\r\n"); that end is the Step::DataEnd.
//
// The end of the data is looked for only in the bytes that arrived since the
// last look (and the few before them that could start the mark), so a body
// of many megabytes in small reads costs the relay no more than one pass.
//
// A message (messages()) is the data between the reply to "data" and the
// final ".\n" / ".\r\n", raw and still dot-stuffed: for the daemon's mark
// "\n.\n" it keeps the mark's leading line feed, so it reads as the lines a
// relay would store.
//
// Script: each step has a list of replies used in order, one per occurrence
// of the step over the relay's whole lifetime (all connections), then the
// step's default (see defaultReply()). An intercept hook, when set, sees every
// reply so chosen and may replace it (fault injection by content or at random).
//
// Every read is stamped by the kernel on arrival (SO_TIMESTAMPNS); the stamp
// of the read that brought a connection's quit is kept (quitStamp), so the
// order in which two connections, of one relay or of two, got their quit is
// known without a race between the relays' threads.
#ifndef LARKPOST_TESTS_FAKE_RELAY_H
#define LARKPOST_TESTS_FAKE_RELAY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "harness.h"

namespace lp {

enum class Step { Greeting, Helo, Mail, Rcpt, Data, DataEnd, Rset, Quit, Other };

const char* stepName(Step s);

struct Reply {
    enum class Action {
        Send,   // send the chunks (then close if closeAfter)
        Close,  // close the connection, sending nothing
        Reset,  // SO_LINGER 0 then close: the peer sees a reset
        Stall,  // send nothing now or later; keep recording until the peer closes
    };
    Action action = Action::Send;
    std::vector<std::string> chunks;  // each chunk is one write
    int delayMs = 0;                  // pause before the first chunk
    int gapMs = 100;                  // pause between chunks
    bool closeAfter = false;          // close once the chunks are sent
    // Sent again and again after the chunks, as fast as the peer takes it,
    // until the peer goes or the relay stops: a reply that never ends.
    std::string repeat;
    // For a reply to "data" of class 3: in the data that follows, end the
    // connection once this many data bytes have arrived (-1: never).
    long cutDataAfter = -1;
    bool cutWithReset = false;
    // What happens at that point instead of a plain close or reset (any
    // reply: a stall, an unsolicited "421" and close, garbage...).
    std::shared_ptr<Reply> inData;

    Reply() = default;
    Reply(const char* text) : chunks{text} {}  // NOLINT: implicit on purpose
    Reply(std::string text) : chunks{std::move(text)} {}  // NOLINT

    static Reply close();
    static Reply reset();
    static Reply stall();
    // Chunks sent as separate writes, `gap_ms` apart.
    static Reply split(std::vector<std::string> parts, int gap_ms = 100);
    // The same text after a pause of `ms`.
    static Reply delayed(int ms, std::string text);
    // The text one byte per write, `gap_ms` apart: the reader sees many
    // small reads.
    static Reply bytewise(const std::string& text, int gap_ms = 20);
    // Nothing, after a pause of `ms`; for duringData: the relay reads nothing
    // of the data meanwhile, so the peer's socket buffer fills.
    static Reply pause(int ms);
    // `head`, then `unit` without end (see repeat).
    static Reply endless(std::string head, std::string unit);

    Reply& after(int ms) {
        delayMs = ms;
        return *this;
    }
    Reply& thenClose() {
        closeAfter = true;
        return *this;
    }
    Reply& closeDataAfter(long bytes, bool reset = false) {
        cutDataAfter = bytes;
        cutWithReset = reset;
        return *this;
    }
    // In the data after this reply to "data", once `bytes` data bytes have
    // arrived (and the data has not ended), perform `r`; the relay then goes
    // on collecting the data if the connection is still open.
    Reply& duringData(long bytes, Reply r) {
        cutDataAfter = bytes;
        inData = std::make_shared<Reply>(std::move(r));
        return *this;
    }
};

// Default replies: greeting "220 fake ready\r\n"; helo, mail, rcpt, rset and
// dataend "250 ok\r\n"; data "354 go ahead\r\n"; quit "221 bye\r\n" then
// close; other "500 what\r\n".
Reply defaultReply(Step s);

class FakeRelay {
public:
    explicit FakeRelay(std::string address = PRIMARY_RELAY, int port = smtpPort());
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    // Replies for the next occurrences of `step` (appended to what is queued).
    FakeRelay& on(Step step, std::vector<Reply> replies);
    // Replaces the reply used once the step's list is used up.
    FakeRelay& otherwise(Step step, Reply reply);

    // Sees every reply the script chose and returns the one to perform.
    // `text` is the command line for a command (empty for the greeting) and
    // the message (as in messages()) for Step::DataEnd. Runs on the relay's
    // thread, outside its lock: it may call the relay's accessors.
    using Hook = std::function<Reply(Step step, const std::string& text, const Reply& planned)>;
    FakeRelay& intercept(Hook hook);

    // Binds (SO_REUSEADDR) and starts serving; false with a gtest failure
    // added when the address cannot be bound.
    bool start();
    // Stops the thread and closes every descriptor; idempotent.
    void stop();

    const std::string& address() const { return address_; }

    std::size_t connections() const;
    std::string transcript(std::size_t i) const;  // raw bytes received
    std::string allTranscripts() const;            // in connection order
    bool peerClosed(std::size_t i) const;          // the peer closed (EOF / reset)
    bool ended(std::size_t i) const;               // the connection is over, whoever ended it
    std::vector<std::string> messages() const;
    // The reply performed at the end of each message, index for index.
    std::vector<Reply> verdicts() const;
    std::size_t count(Step s) const;  // occurrences of a step so far
    std::size_t quits() const;        // connections that have sent quit
    // When the read that brought connection i's quit arrived, in nanoseconds
    // of CLOCK_REALTIME as the kernel stamped it; 0 before its quit.
    std::int64_t quitStamp(std::size_t i) const;

    bool waitConnections(std::size_t k, int timeout_ms) const;
    bool waitQuits(std::size_t k, int timeout_ms) const;
    bool waitEnded(std::size_t k, int timeout_ms) const;  // k connections over
    bool waitStep(Step s, std::size_t k, int timeout_ms) const;
    bool waitMessages(std::size_t k, int timeout_ms) const;

private:
    struct Conn {
        std::string transcript;
        bool peerClosed = false;
        bool ended = false;
        bool sawQuit = false;
        std::int64_t quitStamp = 0;
    };

    void run();
    void serve(int fd, std::size_t index);
    Reply nextReply(Step s, const std::string& text = std::string());
    // Sends a reply; false when the connection is over afterwards.
    // `stalled` is set for Stall.
    bool perform(int fd, std::size_t index, const Reply& r, bool& stalled);
    // Sends `unit` again and again until the peer goes or the relay stops.
    void stream(int fd, std::size_t index, const std::string& unit);
    bool pause(int ms);  // false when stop was asked for meanwhile
    void record(std::size_t index, const char* data, std::size_t n);

    std::string address_;
    int port_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mu_;
    std::map<Step, std::vector<Reply>> script_;
    std::map<Step, std::size_t> used_;
    std::map<Step, Reply> defaults_;
    std::map<Step, std::size_t> counts_;
    std::vector<Conn> conns_;
    std::vector<std::string> messages_;
    std::vector<Reply> verdicts_;
    Hook hook_;
};

}  // namespace lp

#endif
