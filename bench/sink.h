// The benchmark's relay: a fast SMTP sink on loopback that answers every
// command at once, takes both framings, and checks every message it receives
// against what the driver queued.
//
// Framing is chosen per connection from its first command line: one that
// ends in CR LF makes the connection standard SMTP (data ends at a line
// ".\r\n", lines end in CR LF), one that ends in a bare LF makes it the
// bare-LF dialect (data ends at "\n.\n"). Either way the sink removes one
// leading period from each data line, turns CR LF into LF, and hashes the
// result; in the bare-LF dialect the line feed that begins the end-of-data
// mark is not part of the message. What it hashes is then exactly the
// header block and body that were queued, whoever sent them.
//
// A recipient queued as refused gets "550" at its "rcpt to" and never counts
// as delivered; the client must then reset the transaction ("rset") before
// its next "mail from", as a relay that keeps a failed transaction open
// demands. A run may ask for replies in several lines: the greeting, "helo"
// and every other "mail from" are then answered in two lines, each in a
// write of its own, so that a client that takes one read for one reply
// shows.
//
// A run may offer PIPELINING (RFC 2920) in the ehlo reply. The sink then
// takes several commands from one read and answers each as soon as it is
// processed, each reply in a write of its own (none gathered), and a "data"
// whose recipient was refused in the same group gets "554". Whether offered
// or not it holds the client to it: a command may have bytes after it in
// the read that brought it (sent before its reply) only where PIPELINING
// was offered and the command is "mail from", "rcpt to" or "rset", or it is
// the end of message data; never after "ehlo", "helo", "noop" or "data"
// (the message data waits for the "354"). A client that ignores the offer
// and stays lock-step is served as without it. Its bytes on the wire are
// then those of a pipelining client but for the "data" of a group whose
// recipient was refused, which lock-step never sends: the sink hashes the
// bytes both with and without those.
//
// A run is served in one of two modes. Checking, as above, hashes every
// message and every connection's bytes. Counting, for timed runs, does the
// per-command work alone: it finds each end of data with one scan of the
// data for the mark, never unstuffs or hashes, and counts messages and
// bytes. A counted message still has to come from its sender, to its relay,
// once; its length and content are not known. Its connections' "hashes"
// are then those of their lengths, so comparing them compares byte counts.
//
// A run may speak TLS (where the driver is built with OpenSSL): after a
// "starttls" that the ehlo reply offers, or from the first byte, with a
// certificate for relay.test signed by a CA of the sink's own (makeTls).
// OpenSSL's work is the sink's threads' CPU, as the rest of theirs; the
// hashes are of what went inside TLS.
#ifndef LARKPOST_BENCH_SINK_H
#define LARKPOST_BENCH_SINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct Expected {
    std::string from;     // envelope sender, bare
    std::uint64_t hash;   // StreamHash of header block + body, LF line ends
    std::uint64_t bytes;  // its length
    std::uint32_t relay = 0;  // the relay it must arrive at (host order), 0: either
    bool refuse = false;      // refused with "550" at "rcpt to"
};

// What one run delivered, as seen by the sink.
struct RunStats {
    int opened = 0;
    int closed = 0;
    long messages = 0;
    long matched = 0;     // intact; when counting: from its sender, at its relay, once
    long mismatched = 0;  // wrong sender, length or content
    long unknown = 0;     // a recipient that was not queued
    long duplicate = 0;
    long refused = 0;     // recipients refused at "rcpt to", as queued
    long protocolErrors = 0;
    std::uint64_t contentBytes = 0;
    std::uint64_t wireBytes = 0;   // everything received, commands included
    std::uint64_t wireHash = 0;    // per connection hash of its bytes, summed
    // The same without each "data" that a pipelined group sent after its
    // refused recipient (answered "554"): what a lock-step client sends.
    std::uint64_t lockStepBytes = 0;
    std::uint64_t lockStepHash = 0;
    long voidedData = 0;           // those "data" commands
    double cpu = 0;                // seconds the sink's connection threads ran
    std::chrono::steady_clock::time_point lastClose{};
    std::chrono::steady_clock::time_point lastMatched{};  // the end of data of the last intact message
    std::string firstProblem;
};

// How a run's connections speak: in clear text, TLS after "starttls", or
// TLS from the first byte.
enum SinkTls { SINK_CLEAR, SINK_STARTTLS, SINK_TLS_FIRST_BYTE };

class Sink {
public:
    // The certificate for relay.test, and its CA's certificate put in the
    // directory caDir under the hash of its name, as a hashed CA directory
    // holds it (a client trusts it there). False with a reason when it
    // cannot be made, or the driver is built without OpenSSL.
    bool makeTls(const std::string& caDir, std::string* why);
    // Listens on each address at port; false with a reason when it cannot.
    bool start(const std::vector<std::string>& addresses, int port, std::string* why);
    // The processors the threads of connections accepted from now on run
    // on; empty: any.
    void pin(const std::vector<int>& cpus);
    void stop();
    // Starts a new run against these expectations (keyed by the
    // bare recipient address). The map must outlive the run. With
    // multiline, some replies come in two lines; with pipelining, the ehlo
    // reply offers PIPELINING; with counting, the run is counted rather than
    // checked (see above); tls: a SinkTls.
    void beginRun(const std::unordered_map<std::string, std::size_t>* byRcpt,
                  const std::vector<Expected>* expected, bool multiline = false,
                  bool pipelining = false, bool counting = false, int tls = SINK_CLEAR);
    // Whether `connections` connections of this run have been opened and
    // closed again; waits at most `wait` for a change.
    bool closedAll(int connections, std::chrono::milliseconds wait);
    RunStats stats();

    struct Conn;  // one connection's state

private:
    void acceptLoop();
    void serve(int fd, std::uint32_t local, unsigned generation);
    void finishMessage(Conn& c);
    void endData(Conn& c, bool more);
    bool refuseRcpt(Conn& c);
    void problem(const std::string& what);

    std::vector<int> listeners_;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};

    std::mutex mu_;
    std::condition_variable cv_;
    unsigned generation_ = 0;
    RunStats run_;
    const std::unordered_map<std::string, std::size_t>* byRcpt_ = nullptr;
    const std::vector<Expected>* expected_ = nullptr;
    std::vector<char> seen_;
    bool multiline_ = false;
    bool pipelining_ = false;
    bool counting_ = false;
    int tls_ = SINK_CLEAR;
    void* tlsContext_ = nullptr;  // SSL_CTX*, once makeTls() made it
    std::vector<int> cpus_;
};

#endif
