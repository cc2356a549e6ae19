// larkpost soak: thousands of messages queued by concurrent writers while the
// test build of the daemon is woken by SIGHUP again and again, both fake
// relays injecting random faults, deferring messages once, cutting their
// replies into pieces, one poison message at which the relay always drops
// the connection, and the daemon stopped now and then, with SIGKILL or with
// SIGTERM (what a service manager's stop sends), and started again. At the
// end every queued message is reconciled.
//
//   build/soak/larkpost_soak [-m messages] [-w writers] [-t seconds]
//                            [-p fault-probability] [-s seed]
//                            [-d deferral-rate] [-r split-rate] [-k kills]
//                            [-P young|old|none]
//
// Bounded in count (-m, default 3000) and time (-t, default 600 s): it stops
// by itself. Exit status 0 when nothing was lost, every message but the
// poison was delivered or really refused, nothing unasked-for was delivered,
// every report line quotes what a relay said and every duplicate is
// explained and announced; 1 otherwise.
//
// What each relay said to each message is kept (every message has a sender
// id of its own, so the relay knows the message from its "mail from" on):
//   - a "refused by" line counts only when it quotes a 5xx the relay gave
//     that message; a "deferred by" line only when it quotes a 4xx it gave;
//   - a "connection lost" line that quotes an unexpected reply (a class the
//     step cannot have, no code, lines that disagree) or one not asked for
//     (more than one reply in a write, a reply in the data) quotes a line
//     its relay sent;
//   - every copy of a message that a relay received but one must have had no
//     verdict the daemon could act on: no answer after the data, an answer
//     after the end-of-data limit, "421", a 4xx, an unexpected reply, a
//     reply not asked for, a daemon that gave up waiting ("may arrive
//     twice"), a kill during or after its data, or a kill in the same run
//     within DELETIONS_IN_FLIGHT accepted or refused copies after it (its
//     body still waited for its deletion): one kill explains at most
//     DELETIONS_IN_FLIGHT + 1 messages sent again. A SIGTERM explains only
//     the copy under way and the one handled just before it (its deletion
//     handed over, its unlink not yet reached): at most 2, as a body's
//     deletion starts before the run waits on a relay again;
//   - every copy without a verdict the daemon could act on after its mark
//     (no answer, a late one, an unexpected one, one not asked for) has its
//     "may arrive twice" line, unless the daemon was killed.
//
// The poison message (-P): "young" (the default) is queued now; it meets a
// lost connection in every run, is queued again behind the rest each time,
// and must still be queued with its body at the end: every run shows that it
// holds nobody up. "old" carries a mailtime of six days ago, past the 5-day
// lifetime: it must be given up the first time it meets the lost connection.
//
// Writers queue through the queue writer tool (larkpost-queue), which follows
// the queue's append protocol.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_relay.h"
#include "faults.h"
#include "harness.h"
#include "mail_text.h"

#ifndef LARKPOST_QUEUE_TOOL
#error "LARKPOST_QUEUE_TOOL must name the larkpost-queue binary"
#endif

extern char** environ;

namespace {

using lp::Fault;
using lp::Reply;
using lp::Step;

enum class Poison { None, Young, Old };

struct Options {
    int messages = 3000;
    int writers = 4;
    int seconds = 600;
    double probability = 0.01;
    double deferrals = 0.05;  // share of messages deferred once
    double splits = 0.1;      // share of replies cut into pieces
    int kills = 10;           // most stops of the daemon (SIGKILL or SIGTERM)
    Poison poison = Poison::Young;
    unsigned seed = 1;
};

const char* const kPoisonPath = "out/S.poison";
const char* const kPoisonSender = "poison";
const char* const kPoisonRcpt = "poison@mail.example.com";
const char* const kRelayAddress[2] = {PRIMARY_RELAY, SECONDARY_RELAY};

// --- what the relays said ------------------------------------------------------

// What the daemon makes of a reply at a step (as larkpost judges it). Only a
// 5xx refuses and only a 4xx defers; "421", a reply of a class the step
// cannot have or whose lines carry different codes (Unexpected) and one
// that more bytes follow in the same write (Unasked) lose the connection,
// and the message waits for the next run.
enum class Judged { None, Fine, Deferred, Refused, Closing, Late, Unexpected, Unasked };

std::string textOf(const Reply& r) {
    std::string all;
    for (const auto& c : r.chunks) all += c;
    return all;
}

// A line as the daemon quotes it on stderr: up to a CR or LF, at most 200
// bytes, unprintable bytes as '?'.
std::string quotedLine(const std::string& text, std::size_t from = 0) {
    std::string q;
    for (std::size_t i = from; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || q.size() == 200) break;
        const unsigned char u = static_cast<unsigned char>(c);
        q += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    return q;
}

// A reply's first line as the daemon quotes it.
std::string quoted(const Reply& r) {
    return quotedLine(textOf(r));
}

int expectedClass(Step s) {
    return s == Step::Data ? 3 : 2;
}

// Unasked holds only for a reply sent in one write (the hook never cuts
// one): the daemon reads its two replies together.
Judged judged(const Reply& r, Step s) {
    if (r.action != Reply::Action::Send || r.chunks.empty() || r.chunks[0].empty()) return Judged::None;
    int total = r.delayMs;
    if (r.chunks.size() > 1) total += r.gapMs * static_cast<int>(r.chunks.size() - 1);
    if (total >= lp::replyLimitMs(s)) return Judged::Late;
    const std::string text = textOf(r);
    if (lp::firstReplyEnd(text) < text.size()) return Judged::Unasked;
    if (!lp::linesAgree(text)) return Judged::Unexpected;
    if (text.rfind("421", 0) == 0) return Judged::Closing;
    const int code = lp::replyClass(text);
    if (code == expectedClass(s)) return Judged::Fine;
    if (code == 4) return Judged::Deferred;
    return code == 5 ? Judged::Refused : Judged::Unexpected;
}

// The relay holds a copy it accepted, or left without an answer the
// daemon could act on as a refusal.
bool relayKept(const Reply& verdict) {
    const Judged j = judged(verdict, Step::DataEnd);
    return j == Judged::None || j == Judged::Fine ||
           ((j == Judged::Late || j == Judged::Unasked) && lp::replyClass(textOf(verdict)) == 2);
}

// Whether the daemon, unless killed, says the copy may arrive twice: it
// sent the mark and got no verdict it could act on.
bool saysTwice(Judged j) {
    return j == Judged::None || j == Judged::Late || j == Judged::Unexpected || j == Judged::Unasked;
}

// Why a copy may come again, from the relay's answer to its data; nullptr
// for an answer the daemon acts on (a 2xx, a 5xx).
const char* afterData(Judged j) {
    switch (j) {
    case Judged::None: return "no answer after the data";
    case Judged::Late: return "an answer after the limit";
    case Judged::Closing: return "421 after the data";
    case Judged::Deferred: return "a 4xx after the data";
    case Judged::Unexpected: return "an unexpected reply after the data";
    case Judged::Unasked: return "a reply not asked for after the data";
    default: return nullptr;
    }
}

// What a "may arrive twice" line gives as the reason, and what the relay's
// answer to the data makes the daemon give.
enum class TwiceKind { TimedOut, Ended, Unexpected, Unasked };

TwiceKind twiceKind(const std::string& why) {
    if (why.rfind("unexpected reply: ", 0) == 0) return TwiceKind::Unexpected;
    if (why.rfind("reply not asked for: ", 0) == 0) return TwiceKind::Unasked;
    return why.find("timed out") != std::string::npos ? TwiceKind::TimedOut : TwiceKind::Ended;
}

TwiceKind copyKind(const Reply& verdict) {
    switch (judged(verdict, Step::DataEnd)) {
    case Judged::Unexpected: return TwiceKind::Unexpected;
    case Judged::Unasked: return TwiceKind::Unasked;
    case Judged::Late: return TwiceKind::TimedOut;
    default: return verdict.action == Reply::Action::Stall ? TwiceKind::TimedOut : TwiceKind::Ended;
    }
}

// Why a copy may come again when its own answer was one the daemon acts on,
// from a "may arrive twice" line that no such answer accounts for.
const char* leftOver(TwiceKind k) {
    switch (k) {
    case TwiceKind::TimedOut: return "the daemon gave up waiting";
    case TwiceKind::Unexpected: return "an unexpected reply in the data";
    case TwiceKind::Unasked: return "a reply not asked for in the data";
    default: return "the connection ended after the data";
    }
}

struct Given {
    int relay;
    Judged judged;
    std::string line;
};

struct Kill {
    int signal = SIGKILL;
    long atSeq = 0;       // relay events before the kill
    long restartSeq = 0;  // relay events before the daemon was started again
};

// The relays' shared state: fault injection and what was said to whom.
struct Injector {
    std::mutex mu;
    std::mt19937 rng;
    double probability = 0;
    double deferrals = 0;
    double splits = 0;
    std::atomic<bool> on{true};
    std::map<std::string, int> counts;  // by kind

    long seq = 0;                           // relay events so far (hook calls)
    std::string current[2];                 // each relay's message under way (its sender id)
    std::map<std::string, int> seen;        // "mail from"s per message
    std::set<std::string> triedFaulty;      // messages sent while faults were on
    std::map<std::string, Step> deferAt;    // a deferral still to come
    std::map<std::string, std::vector<Given>> given;
    std::set<std::string> sentLines[2];     // every line each relay sent, as the daemon quotes it
    std::vector<long> mailSeq, quitSeq;     // when each "mail from" / "quit" came
    std::vector<long> dataEndSeq[2];        // per relay, one per message it received
    std::vector<Kill> kills;
    int poisonMet = 0;
    int poisonAt = 0;  // where it is dropped this time
};

std::string idFromMail(const std::string& line) {
    std::size_t p = line.find(':');
    if (p == std::string::npos) return "";
    p++;
    while (p < line.size() && (line[p] == ' ' || line[p] == '<')) p++;
    const std::size_t e = line.find(".bbs@", p);
    return e == std::string::npos ? "" : line.substr(p, e - p);
}

// A reply with the message's id in its first line, so that a report line
// quoting it can name no other message.
Reply tagged(std::string code, const std::string& text, const std::string& id) {
    return Reply(code + " " + text + " " + id + "\r\n");
}

// The fault in the data after a "354". The relay stops reading (past the
// end-of-data limit for "late", briefly for the kinds that are about the
// form of a reply), drops the connection, or answers and closes; for
// "extra" and "stray" it sends two replies before the data's end and reads
// on: in one write, so that the daemon, whether it sees them before its
// mark or after it, sees that one of them was asked for by nothing.
Reply inDataFault(Fault f, const std::string& id, std::mt19937& rng) {
    switch (f) {
    case Fault::Close:
    case Fault::Reset:
    case Fault::Stall:
    case Fault::Closing421: return lp::faultReply(Step::DataEnd, f);
    case Fault::Late: return Reply::pause(lp::replyLimitMs(Step::DataEnd) + 1000);
    case Fault::Temporary:
    case Fault::Permanent:
    case Fault::Garbage:
    case Fault::Unexpected:
    case Fault::Disagree: return lp::faultReply(Step::DataEnd, f, id).thenClose();
    case Fault::Extra:
    case Fault::Stray: return lp::faultReply(Step::DataEnd, f, id);
    default: return Reply::pause(static_cast<int>(rng() % 1000));
    }
}

// The random fault at a step; the lines a report may quote about a message
// carry its id.
Reply stepFault(Fault f, Step s, const std::string& id) {
    const bool named = !id.empty() && (s == Step::Mail || s == Step::Rcpt || s == Step::Data || s == Step::DataEnd);
    return lp::faultReply(s, f, named ? id : std::string());
}

// The same reply in 2 to 4 writes cut at random points, 0 to 30 ms apart.
bool splittable(const Reply& r) {
    std::size_t n = 0;
    for (const auto& c : r.chunks) n += c.size();
    return r.action == Reply::Action::Send && r.repeat.empty() && n >= 2;
}

// Every line of a reply, as the daemon would quote it.
void keepLines(std::set<std::string>& lines, const Reply& r) {
    const std::string text = textOf(r);
    for (std::size_t at = 0; at < text.size();) {
        lines.insert(quotedLine(text, at));
        const std::size_t lf = text.find('\n', at);
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
}

Reply splitAtRandom(Reply r, std::mt19937& rng) {
    std::string all;
    for (const auto& c : r.chunks) all += c;
    const std::size_t pieces = std::min<std::size_t>(2 + rng() % 3, all.size());
    std::set<std::size_t> cuts;
    while (cuts.size() < pieces - 1) cuts.insert(1 + rng() % (all.size() - 1));
    r.chunks.clear();
    std::size_t from = 0;
    for (std::size_t c : cuts) {
        r.chunks.push_back(all.substr(from, c - from));
        from = c;
    }
    r.chunks.push_back(all.substr(from));
    r.gapMs = static_cast<int>(rng() % 31);
    return r;
}

lp::FakeRelay::Hook hookFor(Injector& inj, int relay) {
    return [&inj, relay](Step s, const std::string& text, const Reply& planned) -> Reply {
        std::lock_guard<std::mutex> lock(inj.mu);
        const long seq = ++inj.seq;
        std::string& cur = inj.current[relay];
        if (s == Step::Greeting) cur.clear();
        if (s == Step::Mail) {
            cur = idFromMail(text);
            inj.mailSeq.push_back(seq);
            if (inj.on) inj.triedFaulty.insert(cur);
            if (inj.seen[cur]++ == 0 && inj.on && cur != kPoisonSender &&
                std::uniform_real_distribution<double>(0, 1)(inj.rng) < inj.deferrals) {
                static const Step steps[] = {Step::Mail, Step::Rcpt, Step::Data, Step::DataEnd};
                inj.deferAt[cur] = steps[inj.rng() % 4];
            }
        }
        if (s == Step::Quit) inj.quitSeq.push_back(seq);
        if (s == Step::DataEnd) inj.dataEndSeq[relay].push_back(seq);
        const bool inMessage = s == Step::Mail || s == Step::Rcpt || s == Step::Data || s == Step::DataEnd ||
                               s == Step::Rset;
        const std::string id = inMessage ? cur : std::string();

        Reply out = planned;
        std::shared_ptr<Reply> inData;
        // Not cut into pieces: the poison's drop, which is the point, and a
        // reply with one more behind it, which the daemon is to see in the
        // same read. Cut, the second would come after the daemon's next
        // command and pass for its reply, which no client can tell.
        bool whole = false;
        if (id == kPoisonSender && (s == Step::Mail || s == Step::Rcpt || s == Step::Data)) {
            // The relay drops the connection at the poison, each time at another point.
            static const char* const where[] = {"at mail", "at rcpt", "at data", "in the data"};
            if (s == Step::Mail) inj.poisonAt = inj.poisonMet++ % 4;
            const int at = inj.poisonAt;
            const Step dropStep = at == 0 ? Step::Mail : at == 1 ? Step::Rcpt : Step::Data;
            if (s == dropStep) {
                inj.counts[std::string("poison ") + where[at]]++;
                if (at == 0) out = Reply::close();
                else if (at == 1) out = Reply::reset();
                else if (at == 2) out = Reply("421 4.3.2 not this one\r\n").thenClose();
                else out = Reply("354 go ahead\r\n").duringData(static_cast<long>(inj.rng() % 60), Reply::close());
                whole = true;
            }
        } else if (inj.on && inj.deferAt.count(id) != 0 && inj.deferAt[id] == s) {
            inj.deferAt.erase(id);
            inj.counts[std::string("deferred at ") + lp::stepName(s)]++;
            out = tagged(s == Step::Rcpt ? "450" : s == Step::DataEnd ? "452" : "451", "4.7.1 not now", id);
        } else if (inj.on && std::uniform_real_distribution<double>(0, 1)(inj.rng) < inj.probability) {
            const Fault f = lp::kFaults[inj.rng() % std::size(lp::kFaults)];
            inj.counts[std::string("kind ") + lp::faultLabel(f)]++;
            whole = f == Fault::Extra || f == Fault::Stray;
            if (s == Step::Data && inj.rng() % 2 == 0) {  // in the middle of the data instead
                inj.counts["in the data"]++;
                out = Reply("354 go ahead\r\n").duringData(static_cast<long>(inj.rng() % 400), inDataFault(f, id, inj.rng));
                inData = out.inData;
            } else {
                out = stepFault(f, s, id);
            }
        }
        if (inj.on && !whole && splittable(out) &&
            std::uniform_real_distribution<double>(0, 1)(inj.rng) < inj.splits) {
            out = splitAtRandom(std::move(out), inj.rng);
            inj.counts["split"]++;
        }
        keepLines(inj.sentLines[relay], out);
        if (out.inData) keepLines(inj.sentLines[relay], *out.inData);
        if (!id.empty() && s != Step::Rset) {
            inj.given[id].push_back({relay, judged(out, s), quoted(out)});
            if (inData) inj.given[id].push_back({relay, judged(*inData, Step::DataEnd), quoted(*inData)});
        }
        return out;
    };
}

// --- writers ------------------------------------------------------------------

struct Queued {
    lp::QueueRecord rec;
    std::string body;
};

// A copy as it would have come had its body gone as it stands: in standard
// framing a body with a line too long for SMTP goes quoted-printable, with
// three MIME lines in its header block; those lines are taken out and the
// body decoded and put in the framing again, so that the copy is known by
// its message's text. Any other copy, or one that breaks the encoding's
// rules, stays as it came (and is then unasked-for).
std::string asSent(const std::string& copy) {
    if (!STANDARD_SMTP) return copy;
    static const std::string mime =
        "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n";
    const std::size_t end = copy.find("\r\n\r\n");
    if (end == std::string::npos) return copy;
    std::string head = copy.substr(0, end + 4);
    const std::size_t at = head.find(mime);
    if (at == std::string::npos) return copy;
    head.erase(at, mime.size());
    std::string fault;
    const std::string text = lp::decodeQuotedPrintable(lp::unstuffed(copy.substr(end + 4)), "\r\n", &fault);
    if (!fault.empty()) return copy;
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i++)
        if (text.compare(i, 2, "\r\n") != 0) lines += text[i];
    return head + lp::stored(lines);
}

bool queueWithTool(const char* tool, const lp::QueueRecord& r, long long mailtime = 0) {
    std::vector<std::string> args = {tool, "-H", lp::homeDir(), "-f", r.filepath, "-s", r.subject,
                                     "-u", r.sender, "-n", r.username};
    if (mailtime != 0) {
        args.push_back("-t");
        args.push_back(std::to_string(mailtime));
    }
    args.push_back(r.rcpt);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, tool, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string bodyFor(std::mt19937& rng, const std::string& id) {
    std::string b = "soak message " + id + "\n";
    const int lines = static_cast<int>(rng() % 8);
    for (int i = 0; i < lines; i++) {
        switch (rng() % 4) {
        case 0: b += ".\n"; break;                                   // a lone period
        case 1: b += ".leading period " + id + "\n"; break;
        case 2: b += std::string(100 + rng() % 3000, 'x') + "\n"; break;  // long line
        default: b += "line " + std::to_string(i) + "\n";
        }
    }
    return b;
}

void writer(int w, int count, const char* tool, std::vector<Queued>* out, std::atomic<int>* failures, unsigned seed) {
    std::mt19937 rng(seed * 7919 + static_cast<unsigned>(w));
    for (int k = 0; k < count; k++) {
        const std::string id = std::to_string(w) + "." + std::to_string(k);
        Queued q;
        q.rec.filepath = "out/S." + id;
        q.rec.subject = "soak " + id;
        q.rec.sender = "w" + std::to_string(w) + "m" + std::to_string(k);  // the message's own id
        q.rec.username = "Writer " + std::to_string(w);
        q.rec.rcpt = "u" + id + (k % 2 == 0 ? "@bbs.example.org" : "@mail.example.com");
        q.body = bodyFor(rng, id);
        lp::writeFile(q.rec.filepath, q.body, 0666);
        if (!queueWithTool(tool, q.rec)) failures->fetch_add(1);
        out->push_back(std::move(q));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));  // ~20 a second
    }
}

// --- the daemon's resources and queue files ---------------------------------------

int openDescriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

long statusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// The body paths that the index and the batch name, one per whole record.
std::multiset<std::string> queuedPaths() {
    std::multiset<std::string> paths;
    for (const std::string& f : {lp::queueIndex(), lp::queueBatch()}) {
        const auto bytes = lp::readFile(f);
        if (!bytes) continue;
        for (std::size_t off = 0; off + 216 <= bytes->size(); off += 216)
            paths.insert(std::string(bytes->c_str() + off, strnlen(bytes->c_str() + off, 33)));
    }
    return paths;
}

// --- the daemon's report lines -------------------------------------------------------

struct Said {
    std::vector<std::pair<std::string, std::string>> refused, deferred;  // relay address, quoted reply
    std::vector<std::string> twice;  // why, in each "may arrive twice" line
    int gaveUp = 0;
    int notSent = 0;
    std::string gaveUpLine;
};

// A lost connection's line that quotes a reply: "<relay>: connection lost
// at <step>: unexpected reply: <line>" or "... reply not asked for: <line>",
// with "; <path> kept for the next run" behind it, or " (<path>)" for a
// message given up (after the end of data, "; <path> may arrive twice").
struct QuotedLoss {
    std::string relay;
    bool unasked;
    std::string line;
};

QuotedLoss quotedLoss(const std::string& l) {
    const std::size_t lost = l.find(": connection lost ");
    if (lost == std::string::npos) return {};
    for (const bool unasked : {false, true}) {
        const std::string why = unasked ? ": reply not asked for: " : ": unexpected reply: ";
        const std::size_t w = l.find(why, lost);
        if (w == std::string::npos) continue;
        std::string line = l.substr(w + why.size());
        const std::size_t named = line.rfind(!line.empty() && line.back() == ')' ? " (" : "; ");
        if (named != std::string::npos) line.resize(named);
        return {l.substr(0, lost), unasked, line};
    }
    return {};
}

struct Report {
    std::map<std::string, Said> by;  // by body path
    std::vector<QuotedLoss> losses;
};

Report parseReport(const std::string& err) {
    Report report;
    std::map<std::string, Said>& by = report.by;
    std::istringstream in(err);
    std::string l;
    auto verdict = [&](const char* what, bool refusal) {
        const std::size_t p = l.find(what);
        if (p == std::string::npos) return false;
        const std::string path = l.substr(0, p);
        const std::size_t a = p + std::strlen(what);
        const std::size_t e = l.find(": ", a);
        if (e == std::string::npos) return false;
        auto& list = refusal ? by[path].refused : by[path].deferred;
        list.emplace_back(l.substr(a, e - a), l.substr(e + 2));
        return true;
    };
    while (std::getline(in, l)) {
        if (verdict(": refused by ", true) || verdict(": deferred by ", false)) continue;
        QuotedLoss loss = quotedLoss(l);
        if (!loss.relay.empty()) report.losses.push_back(loss);
        const std::size_t twice = l.rfind(" may arrive twice");
        const std::size_t semi = l.rfind("; ");
        const std::string after = ": connection lost after end of data: ";
        const std::size_t lost = l.find(after);
        if (twice != std::string::npos && semi != std::string::npos && semi < twice && lost != std::string::npos &&
            lost + after.size() <= semi) {
            const std::size_t why = lost + after.size();
            by[l.substr(semi + 2, twice - semi - 2)].twice.push_back(l.substr(why, semi - why));
            continue;
        }
        std::size_t g = l.find(": gave up after ");
        if (g != std::string::npos) {
            by[l.substr(0, g)].gaveUp++;
            by[l.substr(0, g)].gaveUpLine = l;
            continue;
        }
        g = l.find(": not sent to ");
        if (g != std::string::npos) by[l.substr(0, g)].notSent++;
    }
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, "m:w:t:p:s:d:r:k:P:")) != -1) {
        switch (c) {
        case 'm': o.messages = std::atoi(optarg); break;
        case 'w': o.writers = std::atoi(optarg); break;
        case 't': o.seconds = std::atoi(optarg); break;
        case 'p': o.probability = std::atof(optarg); break;
        case 's': o.seed = static_cast<unsigned>(std::atoi(optarg)); break;
        case 'd': o.deferrals = std::atof(optarg); break;
        case 'r': o.splits = std::atof(optarg); break;
        case 'k': o.kills = std::atoi(optarg); break;
        case 'P':
            if (std::strcmp(optarg, "young") == 0) o.poison = Poison::Young;
            else if (std::strcmp(optarg, "old") == 0) o.poison = Poison::Old;
            else if (std::strcmp(optarg, "none") == 0) o.poison = Poison::None;
            else {
                std::fprintf(stderr, "soak: -P young, old or none\n");
                return 2;
            }
            break;
        default:
            std::fprintf(stderr,
                         "usage: %s [-m messages] [-w writers] [-t seconds] [-p probability] [-s seed]\n"
                         "          [-d deferral-rate] [-r split-rate] [-k kills] [-P young|old|none]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.messages < 1 || o.writers < 1 || o.writers > 64 || o.seconds < 10 || o.kills < 0 || o.kills > 1000) {
        std::fprintf(stderr, "soak: bad bounds\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(o.seconds);
    const char* const tool = LARKPOST_QUEUE_TOOL;
    if (::access(tool, X_OK) != 0) {
        std::fprintf(stderr, "soak: %s: %s\n", tool, std::strerror(errno));
        return 2;
    }

    lp::resetHome();
    Injector inj;
    inj.rng.seed(o.seed);
    inj.probability = o.probability;
    inj.deferrals = o.deferrals;
    inj.splits = o.splits;
    lp::FakeRelay primary(PRIMARY_RELAY), secondary(SECONDARY_RELAY);
    primary.intercept(hookFor(inj, 0));
    secondary.intercept(hookFor(inj, 1));
    if (!primary.start() || !secondary.start()) return 1;
    lp::FakeRelay* const relays[2] = {&primary, &secondary};
    auto relaysIdle = [&](int ms) {
        return primary.waitEnded(primary.connections(), ms) && secondary.waitEnded(secondary.connections(), ms);
    };

    // The poison goes first, before any writer.
    Queued poison;
    poison.rec.filepath = kPoisonPath;
    poison.rec.subject = "soak poison";
    poison.rec.sender = kPoisonSender;
    poison.rec.username = "Poison";
    poison.rec.rcpt = kPoisonRcpt;
    poison.body = "soak message poison\n";
    std::atomic<int> appendFailures{0};
    if (o.poison != Poison::None) {
        lp::writeFile(poison.rec.filepath, poison.body, 0666);
        const long long sixDaysAgo = static_cast<long long>(std::time(nullptr)) - 6 * 86400 - 60;
        if (!queueWithTool(tool, poison.rec, o.poison == Poison::Old ? sixDaysAgo : 0)) appendFailures++;
    }

    lp::DaemonOptions dopts;
    dopts.pty = true;  // stdout drained as it is written
    std::unique_ptr<lp::Daemon> daemon;
    std::string err;  // every daemon's stderr, in order
    bool hung = false;
    auto startDaemon = [&] {
        daemon = std::make_unique<lp::Daemon>(dopts);
        if (!daemon->start()) return false;
        // Its first run starts at once; the title says when it is over.
        if (!daemon->waitTitle(lp::kSleeping, 30000) || !relaysIdle(10000)) hung = true;
        return !hung;
    };
    if (!startDaemon()) return 1;

    std::vector<std::vector<Queued>> queued(static_cast<std::size_t>(o.writers));
    std::vector<std::thread> writers;
    std::atomic<int> writersDone{0};
    for (int w = 0; w < o.writers; w++) {
        const int count = o.messages / o.writers + (w < o.messages % o.writers ? 1 : 0);
        writers.emplace_back([&, w, count] {
            writer(w, count, tool, &queued[static_cast<std::size_t>(w)], &appendFailures, o.seed);
            writersDone++;
        });
    }

    std::mt19937 killRng(o.seed * 31 + 7);
    int runs = 0, firstFds = -1, lastFds = -1, kills = 0;
    long firstRss = -1, lastRss = -1, firstPeak = -1, lastPeak = -1;
    int cleanRuns = 0;
    bool restartFailed = false;
    // Kills the daemon `ms` after its run began, waits until it is gone and
    // its connections are over, and starts it again.
    auto killAndRestart = [&](int ms, int sig) {
        lp::sleepMs(ms);
        daemon->signal(sig);
        {
            std::lock_guard<std::mutex> lock(inj.mu);
            inj.kills.push_back({sig, inj.seq, 0});
        }
        kills++;
        if (!daemon->waitExit(10000) || !relaysIdle(15000)) {
            hung = true;
            return;
        }
        err += daemon->err();
        err += "--- killed\n";
        {
            std::lock_guard<std::mutex> lock(inj.mu);
            inj.kills.back().restartSeq = inj.seq;
        }
        if (!startDaemon()) restartFailed = true;
    };
    auto runOnce = [&]() -> bool {  // one run asked for by SIGHUP; false if none began
        const std::size_t before = primary.connections() + secondary.connections();
        bool began = false;
        for (int i = 0; i < 10 && !began; i++) {
            daemon->hup();
            began = lp::waitFor([&] { return primary.connections() + secondary.connections() > before; }, 200, 5);
        }
        if (!began) return false;
        if (inj.on && kills < o.kills && killRng() % 6 == 0) {
            const int ms = static_cast<int>(killRng() % 700);
            killAndRestart(ms, killRng() % 2 == 0 ? SIGKILL : SIGTERM);
            return !hung && !restartFailed;
        }
        const int bound = (CONNECT_TIMEOUT + 2 * DATA_END_TIMEOUT + 4 * REPLY_TIMEOUT) * 1000 + 5000;
        if (!daemon->waitTitle(lp::kSleeping, bound) || !relaysIdle(10000)) {
            hung = true;
            return false;
        }
        runs++;
        lastFds = openDescriptors(daemon->pid());
        lastRss = statusKb(daemon->pid(), "VmRSS:");
        lastPeak = statusKb(daemon->pid(), "VmHWM:");
        if (firstFds < 0) {
            firstFds = lastFds;
            firstRss = lastRss;
            firstPeak = lastPeak;
        }
        return true;
    };
    // While the writers write, and after that until the queue is drained,
    // the relays inject faults (and the daemon is killed now and then); when
    // at least 30 runs after the writers and half the time bound have passed
    // without draining it, healthy relays drain what is left (at most 50
    // runs). The poison may stay behind.
    const auto faultsUntil = started + std::chrono::seconds(o.seconds / 2);
    int faultyAfter = 0;
    bool drained = false;
    while (std::chrono::steady_clock::now() < deadline && !hung && !restartFailed && daemon->running()) {
        const bool writing = writersDone < o.writers;
        const auto paths = queuedPaths();
        const bool others = std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p != kPoisonPath; });
        if (!writing && !others) {
            if (!inj.on) {
                drained = true;
                break;
            }
            inj.on = false;  // drained with faults on: one clean run for the poison, then the end
        }
        if (paths.empty()) {
            lp::sleepMs(20);
            continue;
        }
        if (!writing && inj.on && ++faultyAfter > 30 && std::chrono::steady_clock::now() > faultsUntil) inj.on = false;
        const bool ran = runOnce();
        if (!inj.on && ran && ++cleanRuns > 50) break;
    }
    for (auto& t : writers) t.join();
    const bool alive = daemon->running();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    daemon->stop();
    err += daemon->err();
    primary.stop();
    secondary.stop();

    // Reconcile.
    {
        std::ofstream log(lp::homeDir() + "-soak-stderr.log");
        log << err;
    }
    const Report report = parseReport(err);
    const auto& said = report.by;
    const auto stillQueuedPaths = queuedPaths();
    std::vector<const Queued*> all;
    for (const auto& v : queued)
        for (const Queued& q : v) all.push_back(&q);
    if (o.poison != Poison::None) all.push_back(&poison);
    std::map<std::string, const Queued*> byData, bySender;
    for (const Queued* q : all) {
        byData[lp::storedMessage(q->rec, q->body)] = q;
        bySender[q->rec.sender] = q;
    }

    // Every copy a relay received, in the order the relays received them.
    struct Copy {
        long seq;
        int relay;
        Reply verdict;
        bool killed = false;  // the daemon was killed during or after its data
    };
    std::map<const Queued*, std::vector<Copy>> copies;
    int unasked = 0;
    bool eventsMatch = true;
    for (int r = 0; r < 2; r++) {
        const auto msgs = relays[r]->messages();
        const auto verdicts = relays[r]->verdicts();
        if (verdicts.size() != msgs.size() || inj.dataEndSeq[r].size() != msgs.size()) eventsMatch = false;
        for (std::size_t i = 0; i < msgs.size() && i < verdicts.size() && i < inj.dataEndSeq[r].size(); i++) {
            auto it = byData.find(asSent(msgs[i]));
            if (it == byData.end()) {
                if (unasked++ < 3) std::fprintf(stderr, "soak: unasked-for message:\n%.300s\n", msgs[i].c_str());
                continue;
            }
            copies[it->second].push_back({inj.dataEndSeq[r][i], r, verdicts[i]});
        }
    }
    // A kill explains the copy under way when it came (after the last "mail
    // from", unless a "quit" ended the run since) and every copy the relays
    // took in from the dead daemon's last bytes.
    auto lastBefore = [](const std::vector<long>& v, long seq) {
        auto it = std::upper_bound(v.begin(), v.end(), seq);
        return it == v.begin() ? 0L : *std::prev(it);
    };
    for (auto& [q, list] : copies) {
        for (Copy& cp : list) {
            for (const Kill& k : inj.kills) {
                const long mail = lastBefore(inj.mailSeq, k.atSeq);
                const bool underWay = mail > 0 && lastBefore(inj.quitSeq, k.atSeq) < mail && cp.seq > mail &&
                                      cp.seq <= k.atSeq;
                const bool inFlight = cp.seq > k.atSeq && cp.seq <= k.restartSeq;
                if (underWay || inFlight) cp.killed = true;
            }
        }
        std::sort(list.begin(), list.end(), [](const Copy& a, const Copy& b) { return a.seq < b.seq; });
    }
    // A kill also leaves behind the bodies still waiting for their deletion:
    // at most DELETIONS_IN_FLIGHT of the messages its run had handled (a
    // copy accepted or refused after its data), which the next run sends
    // again. So a kill explains at most DELETIONS_IN_FLIGHT + 1 messages sent
    // again, the one under way included; mostAfterAKill is the most one took.
    // A SIGTERM leaves at most the one handled just before it, whose unlink
    // its deletion thread may not have reached: mostAfterATerm, at most 2.
    struct Taken {
        long seq;
        Copy* cp;
        bool again;  // a later copy of the same message came
    };
    std::vector<Taken> handled, taken;
    for (auto& [q, list] : copies) {
        for (Copy& cp : list) {
            const Taken t = {cp.seq, &cp, &cp != &list.back()};
            taken.push_back(t);
            const Judged j = judged(cp.verdict, Step::DataEnd);
            if (j == Judged::Fine || j == Judged::Refused) handled.push_back(t);
        }
    }
    const auto bySeq = [](const Taken& a, const Taken& b) { return a.seq < b.seq; };
    std::sort(handled.begin(), handled.end(), bySeq);
    int mostAfterAKill = 0, mostAfterATerm = 0;
    for (const Kill& k : inj.kills) {
        const int allowance = k.signal == SIGTERM ? 1 : DELETIONS_IN_FLIGHT;
        const long runStart = lastBefore(inj.quitSeq, k.atSeq);
        auto it = std::upper_bound(handled.begin(), handled.end(), Taken{k.atSeq, nullptr, false}, bySeq);
        std::set<const Copy*> left;
        for (int n = 0; n < allowance && it != handled.begin() && std::prev(it)->seq > runStart; n++) {
            --it;
            it->cp->killed = true;
            if (it->again) left.insert(it->cp);
        }
        const long mail = lastBefore(inj.mailSeq, k.atSeq);
        for (const Taken& t : taken) {
            const bool underWay = mail > 0 && runStart < mail && t.seq > mail && t.seq <= k.atSeq;
            if (t.again && (underWay || (t.seq > k.atSeq && t.seq <= k.restartSeq))) left.insert(t.cp);
        }
        int& most = k.signal == SIGTERM ? mostAfterATerm : mostAfterAKill;
        most = std::max(most, static_cast<int>(left.size()));
    }

    int once = 0, more = 0, extra = 0, explained = 0, refused = 0, deferredLines = 0, stillQueued = 0, lost = 0;
    int heldUp = 0, falseVerdicts = 0, givenUp = 0, notDelivered = 0, unannounced = 0;
    std::map<std::string, int> why;  // what explains each extra copy
    std::string poisonFate = "not queued";
    for (const Queued* q : all) {
        const bool isPoison = q == &poison;
        const std::string& path = q->rec.filepath;
        const Said none;
        const auto sit = said.find(path);
        const Said& s = sit == said.end() ? none : sit->second;
        const auto& given = inj.given[q->rec.sender];
        auto gave = [&](const std::string& address, const std::string& line, Judged j) {
            return std::any_of(given.begin(), given.end(), [&](const Given& g) {
                return g.judged == j && g.line == line && address == kRelayAddress[g.relay];
            });
        };
        bool realRefusal = false;
        for (const auto& [address, line] : s.refused) {
            if (gave(address, line, Judged::Refused)) realRefusal = true;
            else {
                falseVerdicts++;
                std::fprintf(stderr, "soak: %s refused by %s: \"%s\": no such refusal was given\n", path.c_str(),
                             address.c_str(), line.c_str());
            }
        }
        for (const auto& [address, line] : s.deferred) {
            deferredLines++;
            if (!gave(address, line, Judged::Deferred)) {
                falseVerdicts++;
                std::fprintf(stderr, "soak: %s deferred by %s: \"%s\": no such deferral was given\n", path.c_str(),
                             address.c_str(), line.c_str());
            }
        }
        if (s.notSent > 0) {
            falseVerdicts++;
            std::fprintf(stderr, "soak: %s not sent, yet its addresses are plain\n", path.c_str());
        }
        givenUp += s.gaveUp;
        if (s.gaveUp > 0 && (!isPoison || o.poison != Poison::Old)) {
            falseVerdicts++;
            std::fprintf(stderr, "soak: %s given up, yet it is young: %s\n", path.c_str(), s.gaveUpLine.c_str());
        }

        const auto cit = copies.find(q);
        const std::vector<Copy> none2;
        const std::vector<Copy>& list = cit == copies.end() ? none2 : cit->second;
        const int n = static_cast<int>(list.size());
        const bool taken = std::any_of(list.begin(), list.end(), [](const Copy& cp) { return relayKept(cp.verdict); });
        const bool body = lp::exists(path);
        const bool recorded = stillQueuedPaths.count(path) != 0;
        if (isPoison) {
            poisonFate = n > 0                   ? "RECEIVED BY A RELAY"
                         : s.gaveUp > 0 && !body ? "given up (" + s.gaveUpLine.substr(s.gaveUpLine.find("gave up")) + ")"
                         : body && recorded      ? "still queued with its body"
                                                 : "LOST";
            const bool ok = o.poison == Poison::Old ? poisonFate.rfind("given up", 0) == 0
                                                    : poisonFate == "still queued with its body";
            if (!ok) lost++;
            continue;
        }
        // Every copy that the daemon, unless killed, got no verdict on after
        // its mark has its "may arrive twice" line; the lines left over stand
        // for copies whose verdict came too late to be read (the relay had
        // stopped reading in the data) or after a reply in the data that
        // nobody asked for.
        std::multiset<TwiceKind> unpaired;
        for (const std::string& w : s.twice) unpaired.insert(twiceKind(w));
        int unpairedCopies = 0;
        for (const Copy& cp : list) {
            if (cp.killed || !saysTwice(judged(cp.verdict, Step::DataEnd))) continue;
            auto it = unpaired.find(copyKind(cp.verdict));
            if (it == unpaired.end()) it = unpaired.begin();
            if (it == unpaired.end()) unpairedCopies++;
            else unpaired.erase(it);
        }
        if (unpairedCopies > 0) {
            unannounced += unpairedCopies;
            std::fprintf(stderr,
                         "soak: %s: %d copies got no verdict after the data, and no line said it may arrive twice\n",
                         path.c_str(), unpairedCopies);
        }
        if (n == 1) once++;
        if (n > 1) {
            more++;
            extra += n - 1;
            // Every copy but the last must have had no verdict the daemon could act on.
            bool ok = true;
            std::string answers;
            for (int i = 0; i < n; i++) {
                const Copy& cp = list[static_cast<std::size_t>(i)];
                std::string a = cp.verdict.action != Reply::Action::Send ? "no answer" : quoted(cp.verdict).substr(0, 16);
                answers += " [" + a + (cp.killed ? ", killed" : "") + "]";
                if (i == n - 1) break;
                const char* reason = afterData(judged(cp.verdict, Step::DataEnd));
                if (reason == nullptr && cp.killed) reason = "a stop";
                if (reason == nullptr && !unpaired.empty()) {
                    reason = leftOver(*unpaired.begin());
                    unpaired.erase(unpaired.begin());
                }
                if (reason == nullptr) ok = false;
                else why[reason]++;
            }
            if (ok) explained++;
            else
                std::fprintf(stderr, "soak: %s received %d times, unexplained; answers:%s; may-arrive-twice lines %zu\n",
                             path.c_str(), n, answers.c_str(), s.twice.size());
        }
        if (taken) continue;
        if (realRefusal) {
            refused++;
            continue;
        }
        if (body && recorded) {
            stillQueued++;
            notDelivered++;
            std::fprintf(stderr, "soak: %s still queued at the end\n", path.c_str());
        } else if (body) {
            heldUp++;
            std::fprintf(stderr, "soak: %s: its body is left but no record names it\n", path.c_str());
        } else {
            lost++;
            std::fprintf(stderr, "soak: lost %s (copies %d)\n", path.c_str(), n);
        }
    }

    // A lost connection's line that quotes a reply quotes a line its relay
    // sent (cut, as the daemon cuts it, or whole).
    int lostUnexpected = 0, lostUnasked = 0, falseQuotes = 0;
    for (const QuotedLoss& l : report.losses) {
        (l.unasked ? lostUnasked : lostUnexpected)++;
        const int r = l.relay == kRelayAddress[0] ? 0 : l.relay == kRelayAddress[1] ? 1 : -1;
        const std::string line = l.line == "(empty line)" ? std::string() : l.line;
        bool sent = false;
        if (r >= 0) {
            const auto it = inj.sentLines[r].lower_bound(line);
            sent = it != inj.sentLines[r].end() && (line.empty() ? it->empty() : it->rfind(line, 0) == 0);
        }
        if (!sent) {
            falseQuotes++;
            std::fprintf(stderr, "soak: %s: connection lost on \"%s\", a line it never sent\n", l.relay.c_str(),
                         l.line.c_str());
        }
    }

    const int total = static_cast<int>(all.size());
    const char* poisonKind = o.poison == Poison::Old     ? "poison 6 days old (given up at its first lost connection)"
                             : o.poison == Poison::Young ? "poison young (re-tried last every run, stays queued)"
                                                         : "no poison";
    std::printf("larkpost soak: %d messages by %d writers (larkpost-queue), seed %u, fault probability %.3f per reply,\n"
                "  deferral rate %.2f, split rate %.2f, at most %d stops, %s\n",
                total, o.writers, o.seed, o.probability, o.deferrals, o.splits, o.kills, poisonKind);
    std::printf("  runs              %d (%.0f s)%s%s%s%s\n", runs, seconds, hung ? ", A RUN HUNG" : "",
                alive ? "" : ", THE DAEMON ENDED", restartFailed ? ", A RESTART FAILED" : "",
                drained ? "" : ", NOT DRAINED");
    std::printf("  faults injected   ");
    int faults = 0;
    for (const auto& [k, n] : inj.counts)
        if (k.rfind("kind ", 0) == 0) {
            std::printf("%s %d  ", k.c_str() + 5, n);
            faults += n;
        }
    std::printf("(total %d, %d of them in the data)\n", faults, inj.counts["in the data"]);
    int deferralsInjected = 0;
    std::printf("  deferrals         ");
    for (const auto& [k, n] : inj.counts)
        if (k.rfind("deferred at ", 0) == 0) {
            std::printf("%s %d  ", k.c_str() + 12, n);
            deferralsInjected += n;
        }
    std::printf("(%d once-only 4xx); %d \"deferred by\" lines\n", deferralsInjected, deferredLines);
    std::printf("  under faults      %zu messages were sent at least once while the relays injected faults\n",
                inj.triedFaulty.size());
    std::printf("  split replies     %d\n", inj.counts["split"]);
    const auto stopsBy = [&](int sig) {
        return std::count_if(inj.kills.begin(), inj.kills.end(), [sig](const Kill& k) { return k.signal == sig; });
    };
    std::printf("  kill -9           %ld, each followed by a restart; at most %d messages sent again after one (bound %d)\n",
                static_cast<long>(stopsBy(SIGKILL)), mostAfterAKill, DELETIONS_IN_FLIGHT + 1);
    std::printf("  SIGTERM           %ld, each followed by a restart; at most %d messages sent again after one (bound 2)\n",
                static_cast<long>(stopsBy(SIGTERM)), mostAfterATerm);
    std::printf("  poison            met %d times (dropped at mail %d, rcpt %d, data %d, in the data %d); %s\n",
                inj.poisonMet, inj.counts["poison at mail"], inj.counts["poison at rcpt"], inj.counts["poison at data"],
                inj.counts["poison in the data"], poisonFate.c_str());
    std::printf("  given up          %d\n", givenUp);
    std::printf("  delivered         %d once, %d more than once\n", once, more);
    std::printf("  refused           %d (each by a refusal the relay gave it)\n", refused);
    std::printf("  still queued      %d (other than the poison)\n", stillQueued);
    std::printf("  duplicates        %d extra copies of %d messages, %d explained:", extra, more, explained);
    for (const auto& [k, n] : why) std::printf(" %s %d;", k.c_str(), n);
    std::printf("\n");
    std::printf("  lost              %d\n", lost);
    std::printf("  stranded          %d (body left, no record)\n", heldUp);
    std::printf("  false verdicts    %d (report lines quoting what no relay said)\n", falseVerdicts);
    std::printf("  lost on replies   %d unexpected, %d not asked for; %d quoting a line the relay never sent\n",
                lostUnexpected, lostUnasked, falseQuotes);
    std::printf("  unannounced       %d (copies left without a verdict and no \"may arrive twice\" line)\n",
                unannounced);
    std::printf("  unasked-for       %d\n", unasked);
    std::printf("  append failures   %d\n", appendFailures.load());
    std::printf("  descriptors       %d after the first run, %d after the last\n", firstFds, lastFds);
    std::printf("  RSS (kB)          %ld after the first run, %ld after the last; peak %ld then %ld\n", firstRss,
                lastRss, firstPeak, lastPeak);
    if (!eventsMatch) std::printf("  (the relays' records and the injector's disagree)\n");
    const bool ok = lost == 0 && heldUp == 0 && notDelivered == 0 && falseVerdicts == 0 && unasked == 0 &&
                    falseQuotes == 0 && unannounced == 0 &&
                    explained == more && alive && !hung && !restartFailed && drained && appendFailures == 0 &&
                    firstFds == lastFds && eventsMatch;
    std::printf("  result            %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
