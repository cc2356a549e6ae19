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
//     reply not asked for, a 5xx from the relay standing in for the
//     message's own (which only defers it), a daemon that gave up
//     waiting ("may arrive twice"), a kill during or after its data, or a kill in the same run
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
//
// Built against a site that sends delivery status notices
// (larkpost_soak_notices), it counts them too. A notice's transaction is
// known by its null reverse-path; its id is "notice" until its "rcpt to"
// names the writer, then "notice:<sender id>". The relays refuse a share of
// the messages once (-x, default 0.02: a 5xx at "mail from", "rcpt to" or
// the end of data), so that notices are many. The primary also faults a
// share of the notices on purpose (-n, default 0.2: refused at "mail from",
// "rcpt to" or the end of data, deferred at "rcpt to" or the end of data,
// the connection dropped at "data" or after the data). Then every message
// refused or given up has exactly one notice at the primary (or at the
// secondary standing in for it), delivered or reported refused (two where
// a kill came after its failure: the notice was queued before the
// message's body went, and the message was sent again, or the notice
// was), each from the null reverse-path, to the
// writer's address, its delivery-status part naming the message's
// recipient; a message delivered has none, unless it was refused before a
// kill. A notice refused at "mail from" names no writer: those are counted
// apart and must make up for the messages left without one. No notice goes
// to an address that is not a message's writer, none is the subject of
// another, none is given up, and every copy of a notice but the last is
// explained as a message's is (or by a kill between them).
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
    double noticeFaults = 0.2;  // share of notice transactions the primary faults
    double refusals = 0.02;     // share of messages refused once, where notices are sent
};

const char* const kPoisonPath = "out/S.poison";
const char* const kPoisonSender = "poison";
const char* const kPoisonRcpt = "poison@mail.example.com";
const char* const kRelayAddress[2] = {PRIMARY_RELAY, SECONDARY_RELAY};
const std::string kNoticeId = "notice";  // a notice's transaction before its "rcpt to"
const std::string kWriterSuffix = ".bbs@" MAIL_DOMAIN;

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
    long seq;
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

    std::vector<std::string> dataEndId[2];  // per relay, the id of each message it received
    std::mt19937 noticeRng;
    double noticeFaults = 0;
    double refusals = 0;
    std::map<std::string, Step> refuseAt;    // a refusal still to come
    int noticeFault[2] = {-1, -1};           // the fault each relay has planned for its notice
    int noticesTried = 0;                    // notice transactions (its "mail from"s)
    int badNullFroms = 0;                    // a null reverse-path in another form than the framing's
    std::vector<std::string> strayRcpts;     // a notice's "rcpt to" that names no writer
};

std::string idFromMail(const std::string& line) {
    std::size_t p = line.find(':');
    if (p == std::string::npos) return "";
    p++;
    while (p < line.size() && (line[p] == ' ' || line[p] == '<')) p++;
    const std::size_t e = line.find(".bbs@", p);
    return e == std::string::npos ? "" : line.substr(p, e - p);
}

bool isNoticeId(const std::string& id) {
    return id.rfind(kNoticeId, 0) == 0;
}

// The address in a "mail from" or "rcpt to" line, without its brackets.
std::string addressIn(const std::string& line) {
    std::size_t p = line.find(':');
    if (p == std::string::npos) return "";
    p++;
    while (p < line.size() && line[p] == ' ') p++;
    std::string a = line.substr(p, line.find_first_of("\r\n", p) - p);
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    return a;
}

// The null reverse-path as the framing writes it: "mail from: <>" in the
// dialect, "mail from:<>" in standard framing.
const std::string kNullFrom = STANDARD_SMTP ? "mail from:<>" : "mail from: <>";

bool nullPath(const std::string& line) {
    return line.rfind("mail from:", 0) == 0 && addressIn(line).empty();
}

// A notice's id from its "rcpt to": "notice:<sender id>" for a writer's
// address, "notice:?" (kept as a stray) for any other.
std::string noticeRcpt(Injector& inj, const std::string& line) {
    const std::string a = addressIn(line);
    const std::size_t at = a.size() > kWriterSuffix.size() ? a.size() - kWriterSuffix.size() : 0;
    if (at == 0 || a.compare(at, std::string::npos, kWriterSuffix) != 0 || a.find("MAILER-DAEMON") != std::string::npos) {
        inj.strayRcpts.push_back(a);
        return kNoticeId + ":?";
    }
    return kNoticeId + ":" + a.substr(0, at);
}

// What the primary does to a notice on purpose: refuse it, defer it or drop
// the connection, each at one step.
struct NoticeFault {
    Step step;
    const char* label;
    const char* code;  // nullptr: the connection is dropped
    const char* text;
};

const NoticeFault kNoticeFaults[] = {
    {Step::Mail, "refused at mail", "550", "5.7.1 no notices here"},
    {Step::Rcpt, "refused at rcpt", "550", "5.1.1 no such writer"},
    {Step::DataEnd, "refused at data end", "554", "5.6.0 notice refused"},
    {Step::Rcpt, "deferred at rcpt", "450", "4.2.0 notice later"},
    {Step::DataEnd, "deferred at data end", "451", "4.3.0 notice later"},
    {Step::Data, "dropped at data", nullptr, nullptr},
    {Step::DataEnd, "dropped after the data", nullptr, nullptr},
};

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
            const bool notice = NOTICES && nullPath(text);
            cur = notice ? kNoticeId : idFromMail(text);
            inj.mailSeq.push_back(seq);
            if (notice) {
                inj.noticesTried++;
                const std::string l = text.substr(0, text.find_first_of("\r\n"));
                if (l != kNullFrom) inj.badNullFroms++;
                const bool faulted =
                    inj.on && std::uniform_real_distribution<double>(0, 1)(inj.noticeRng) < inj.noticeFaults;
                inj.noticeFault[relay] = faulted ? static_cast<int>(inj.noticeRng() % std::size(kNoticeFaults)) : -1;
            }
            if (inj.on && !notice) inj.triedFaulty.insert(cur);
            if (NOTICES && inj.seen[cur] == 0 && inj.on && cur != kPoisonSender && !notice &&
                std::uniform_real_distribution<double>(0, 1)(inj.noticeRng) < inj.refusals) {
                static const Step steps[] = {Step::Mail, Step::Rcpt, Step::DataEnd};
                inj.refuseAt[cur] = steps[inj.noticeRng() % 3];
            }
            if (inj.seen[cur]++ == 0 && inj.on && cur != kPoisonSender && !notice &&
                std::uniform_real_distribution<double>(0, 1)(inj.rng) < inj.deferrals) {
                static const Step steps[] = {Step::Mail, Step::Rcpt, Step::Data, Step::DataEnd};
                inj.deferAt[cur] = steps[inj.rng() % 4];
            }
        }
        if (s == Step::Rcpt && cur == kNoticeId) cur = noticeRcpt(inj, text);
        if (s == Step::Quit) inj.quitSeq.push_back(seq);
        if (s == Step::DataEnd) {
            inj.dataEndSeq[relay].push_back(seq);
            inj.dataEndId[relay].push_back(cur);
        }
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
        } else if (isNoticeId(id) && inj.noticeFault[relay] >= 0 &&
                   kNoticeFaults[inj.noticeFault[relay]].step == s) {
            const NoticeFault& f = kNoticeFaults[inj.noticeFault[relay]];
            inj.noticeFault[relay] = -1;
            inj.counts[std::string("notice ") + f.label]++;
            out = f.code == nullptr ? Reply::close() : tagged(f.code, f.text, id);
        } else if (inj.on && inj.refuseAt.count(id) != 0 && inj.refuseAt[id] == s) {
            inj.refuseAt.erase(id);
            inj.counts[std::string("refused at ") + lp::stepName(s)]++;
            out = tagged(s == Step::Rcpt ? "550" : s == Step::DataEnd ? "554" : "553", "5.7.1 not this one", id);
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
            inj.given[id].push_back({relay, judged(out, s), quoted(out), seq});
            if (inData) inj.given[id].push_back({relay, judged(*inData, Step::DataEnd), quoted(*inData), seq});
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
    // A refusal by the relay standing in for the message's own, which only
    // defers it: "<path>: deferred: refused by <relay> in place of <relay>: <reply>".
    std::vector<std::pair<std::string, std::string>> standIn;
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
        const std::size_t standIn = l.find(": deferred: refused by ");
        const std::size_t place = l.find(" in place of ");
        const std::size_t reply = l.find(": ", place == std::string::npos ? l.size() : place);
        if (standIn != std::string::npos && place != std::string::npos && reply != std::string::npos) {
            const std::size_t a = standIn + std::strlen(": deferred: refused by ");
            by[l.substr(0, standIn)].standIn.emplace_back(l.substr(a, place - a), l.substr(reply + 2));
            continue;
        }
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

// --- notices -----------------------------------------------------------------------

// A copy of a notice that a relay received.
struct NoticeCopy {
    std::string id;  // "notice:<sender id>"
    int relay;
    long seq;
    std::string data;
    Reply verdict;
};

// What became of a message, for its notices: failed for good (refused, as
// a "refused by" line it can explain says, even after a copy that may have
// arrived; or given up), and the recipient its notice must name.
struct Fate {
    bool failed = false;
    std::string rcpt;
};

struct NoticeTally {
    int lines = 0;          // "notice queued for" lines
    int delivered = 0;      // distinct notices a relay kept
    int reportedRefused = 0;  // notices refused, as their "refused by" lines say
    int unnamed = 0;        // of them, refused at "mail from": no writer named
    int deferred = 0;       // "deferred by" lines of notices
    int failed = 0;         // messages failed for good
    int two = 0;            // messages with two notices, a kill after their failure
    int afterKill = 0;      // messages delivered with one notice: refused before a kill
    int extra = 0, explained = 0;  // copies of a notice beyond its first, and those explained
    int missing = 0;        // failed messages without a notice, beyond the unnamed refusals
    int unexplained = 0;    // messages with notices they should not have
    int strays = 0;         // notices, or their lines, naming no message's writer
    int malformed = 0;      // a notice's data without its fields, or a null reverse-path in another form
    int falseVerdicts = 0;  // report lines on notices quoting what no relay said to a notice
    int gaveUp = 0;         // notices given up
    int atSecondary = 0;    // copies of notices the secondary received, standing in for the primary
    int left = 0;           // notices' bodies or records left at the end
};

bool killAfter(const std::vector<Kill>& kills, long seq) {
    return std::any_of(kills.begin(), kills.end(), [seq](const Kill& k) { return k.atSeq > seq; });
}

// A notice's data holds what it must: the report's type, the writer, and
// the failed message's recipient as its Final-Recipient.
bool wellFormed(const std::string& data, const std::string& sender, const Fate& f) {
    const std::string eol = STANDARD_SMTP ? "\r\n" : "\n";
    return data.find("Content-Type: multipart/report; report-type=delivery-status;") != std::string::npos &&
           data.find(eol + "To: " + sender + kWriterSuffix + eol) != std::string::npos &&
           data.find(eol + "Final-Recipient: rfc822; " + f.rcpt + eol) != std::string::npos &&
           data.find(eol + "Action: failed" + eol) != std::string::npos;
}

// The report lines about notices (their paths start "out/N."): each
// refusal or deferral quotes what a relay said to a notice; refusals are
// counted by the writer they name ("" for one refused at "mail from").
std::map<std::string, int> noticeVerdicts(const Report& report, Injector& inj, NoticeTally* t) {
    std::map<std::string, int> refusedFor;
    auto given = [&](const std::string& address, const std::string& line, Judged j) -> std::string {
        for (const auto& [id, list] : inj.given) {
            if (!isNoticeId(id)) continue;
            for (const Given& g : list)
                if (g.judged == j && g.line == line && address == kRelayAddress[g.relay]) return id;
        }
        return "";
    };
    for (const auto& [path, said] : report.by) {
        if (path.rfind(QUEUE_DIR_NAME "/N.", 0) != 0) continue;
        t->gaveUp += said.gaveUp;
        for (const auto& [address, line] : said.refused) {
            const std::string id = given(address, line, Judged::Refused);
            t->reportedRefused++;
            if (id.empty()) {
                t->falseVerdicts++;
                std::fprintf(stderr, "soak: %s refused by %s: \"%s\": no notice was refused so\n", path.c_str(),
                             address.c_str(), line.c_str());
            } else if (id == kNoticeId) {
                t->unnamed++;
            } else {
                refusedFor[id.substr(kNoticeId.size() + 1)]++;
            }
        }
        for (const auto& [address, line] : said.standIn) {
            t->deferred++;
            if (given(address, line, Judged::Refused).empty()) {
                t->falseVerdicts++;
                std::fprintf(stderr, "soak: %s refused by %s standing in: \"%s\": no notice was refused so\n",
                             path.c_str(), address.c_str(), line.c_str());
            }
        }
        for (const auto& [address, line] : said.deferred) {
            t->deferred++;
            if (given(address, line, Judged::Deferred).empty()) {
                t->falseVerdicts++;
                std::fprintf(stderr, "soak: %s deferred by %s: \"%s\": no notice was deferred so\n", path.c_str(),
                             address.c_str(), line.c_str());
            }
        }
    }
    return refusedFor;
}

// Every copy of a notice but the last is explained as a message's copy is:
// an answer to its data the daemon could not act on, a "may arrive twice"
// line on a notice, or a kill between the two copies. Returns the notices
// a relay kept, by writer.
std::map<std::string, std::set<std::string>> noticeCopies(std::vector<NoticeCopy>& copies, const Report& report,
                                                          const std::vector<Kill>& kills, NoticeTally* t) {
    int twice = 0;
    for (const auto& [path, said] : report.by)
        if (path.rfind(QUEUE_DIR_NAME "/N.", 0) == 0) twice += static_cast<int>(said.twice.size());
    std::map<std::string, std::vector<const NoticeCopy*>> byData;
    for (const NoticeCopy& c : copies) byData[c.data].push_back(&c);
    std::map<std::string, std::set<std::string>> kept;
    for (const auto& [data, list] : byData) {
        const std::string sender = list.front()->id.substr(kNoticeId.size() + 1);
        for (std::size_t i = 0; i < list.size(); i++) {
            if (relayKept(list[i]->verdict)) kept[sender].insert(data);
            if (i + 1 == list.size()) break;
            t->extra++;
            const long next = list[i + 1]->seq;
            const bool killed = std::any_of(kills.begin(), kills.end(), [&](const Kill& k) {
                return k.restartSeq >= list[i]->seq && k.atSeq < next;
            });
            const Judged j = judged(list[i]->verdict, Step::DataEnd);
            const bool standIn = j == Judged::Refused && list[i]->relay != 0;
            if (afterData(j) != nullptr || standIn || killed) t->explained++;
            else if (twice > 0) {
                twice--;
                t->explained++;
            } else
                std::fprintf(stderr, "soak: a notice to %s received %zu times, unexplained\n", sender.c_str(),
                             list.size());
        }
    }
    return kept;
}

// Each message's notices against its fate.
void noticesPerMessage(const std::map<std::string, Fate>& fates, const std::map<std::string, std::set<std::string>>& kept,
                       const std::map<std::string, int>& refusedFor, Injector& inj, NoticeTally* t) {
    int without = 0;
    for (const auto& [sender, fate] : fates) {
        const auto k = kept.find(sender);
        const auto r = refusedFor.find(sender);
        const int delivered = k == kept.end() ? 0 : static_cast<int>(k->second.size());
        const int n = delivered + (r == refusedFor.end() ? 0 : r->second);
        t->delivered += delivered;
        const auto& given = inj.given[sender];
        const auto failure = std::find_if(given.begin(), given.end(), [&](const Given& g) {
            return g.judged == Judged::Refused || (sender == kPoisonSender && fate.failed);
        });
        const bool killedAfter = failure != given.end() && killAfter(inj.kills, failure->seq);
        if (fate.failed) t->failed++;
        if (fate.failed && n == 0) without++;
        else if (fate.failed && n == 2 && killedAfter) t->two++;
        else if (!fate.failed && n == 1 && killedAfter) t->afterKill++;
        else if (n != (fate.failed ? 1 : 0)) {
            t->unexplained++;
            std::fprintf(stderr, "soak: %s: %d notices (%d delivered), its message %s\n", sender.c_str(), n,
                         delivered, fate.failed ? "failed" : "did not fail");
        }
    }
    // Each refusal at "mail from" stands for one notice of a message left
    // without one (or, after a kill, for a second one).
    t->missing = std::max(0, without - t->unnamed);
    if (t->unnamed > without && inj.kills.empty()) t->unexplained += t->unnamed - without;
    if (t->missing > 0) std::fprintf(stderr, "soak: %d failed messages have no notice\n", t->missing);
}

// The "notice queued for" lines on standard output: each names a writer
// whose message was refused or given up.
void noticeLines(const std::string& out, const std::map<std::string, Fate>& fates, Injector& inj, NoticeTally* t) {
    std::istringstream in(out);
    std::string l;
    const std::string said = ": notice queued for ";
    while (std::getline(in, l)) {
        const std::size_t at = l.find(said);
        if (at == std::string::npos) continue;
        t->lines++;
        std::string to = l.substr(at + said.size());
        while (!to.empty() && (to.back() == '\r' || to.back() == '\n')) to.pop_back();
        const std::size_t cut = to.size() > kWriterSuffix.size() ? to.size() - kWriterSuffix.size() : 0;
        const std::string sender = to.substr(0, cut);
        const auto& given = inj.given[sender];
        const bool refused = std::any_of(given.begin(), given.end(), [](const Given& g) { return g.judged == Judged::Refused; });
        const auto f = fates.find(sender);
        if (cut == 0 || to.compare(cut, std::string::npos, kWriterSuffix) != 0 || f == fates.end() ||
            !(f->second.failed || refused)) {
            t->strays++;
            std::fprintf(stderr, "soak: a notice line for no failed message: %s\n", l.c_str());
        }
    }
}

// Notices' bodies in the queue directory at the end, and their records.
int noticesLeft(const std::multiset<std::string>& queued) {
    int n = 0;
    for (const std::string& p : queued) n += p.rfind(QUEUE_DIR_NAME "/N.", 0) == 0;
    DIR* d = ::opendir(lp::queueDir().c_str());
    if (d == nullptr) return n;
    while (dirent* e = ::readdir(d)) n += std::strncmp(e->d_name, "N.", 2) == 0;
    ::closedir(d);
    return n;
}

NoticeTally tallyNotices(std::vector<NoticeCopy>& copies, const Report& report, const std::string& out,
                         const std::map<std::string, Fate>& fates, Injector& inj,
                         const std::multiset<std::string>& queued) {
    NoticeTally t;
    for (const NoticeCopy& c : copies) {
        const std::string sender = c.id.substr(kNoticeId.size() + 1);
        const auto f = fates.find(sender);
        if (c.relay != 0) t.atSecondary++;
        if (f == fates.end()) t.strays++;
        else if (!wellFormed(c.data, sender, f->second)) {
            t.malformed++;
            std::fprintf(stderr, "soak: a notice to %s without its fields:\n%.600s\n", sender.c_str(), c.data.c_str());
        }
    }
    t.malformed += inj.badNullFroms;
    t.strays += static_cast<int>(inj.strayRcpts.size());
    for (const std::string& a : inj.strayRcpts) std::fprintf(stderr, "soak: a notice to <%s>\n", a.c_str());
    const auto refusedFor = noticeVerdicts(report, inj, &t);
    const auto kept = noticeCopies(copies, report, inj.kills, &t);
    noticesPerMessage(fates, kept, refusedFor, inj, &t);
    noticeLines(out, fates, inj, &t);
    t.left = noticesLeft(queued);
    return t;
}

bool noticesOk(const NoticeTally& t) {
    return t.missing == 0 && t.unexplained == 0 && t.strays == 0 && t.malformed == 0 && t.falseVerdicts == 0 &&
           t.gaveUp == 0 && t.left == 0 && t.explained == t.extra;
}

void printNotices(const NoticeTally& t, Injector& inj) {
    std::printf("  notices           %d for %d messages refused or given up: %d delivered, %d refused and "
                "reported (%d at mail from); %d with two after a kill, %d delivered messages with one (refused "
                "before a kill); %d lines; %d \"deferred by\"; %d extra copies, %d explained; missing %d, "
                "unexplained %d, strays %d, malformed %d, false verdicts %d, given up %d, left %d; %d copies at "
                "the secondary standing in\n",
                t.delivered + t.reportedRefused, t.failed, t.delivered, t.reportedRefused, t.unnamed, t.two,
                t.afterKill, t.lines, t.deferred, t.extra, t.explained, t.missing, t.unexplained, t.strays,
                t.malformed, t.falseVerdicts, t.gaveUp, t.left, t.atSecondary);
    std::printf("  refusals          ");
    for (const auto& [k, n] : inj.counts)
        if (k.rfind("refused at ", 0) == 0) std::printf("%s %d  ", k.c_str() + 11, n);
    std::printf("(once-only 5xx)\n");
    std::printf("  notice faults     in %d notice transactions: ", inj.noticesTried);
    for (const auto& [k, n] : inj.counts)
        if (k.rfind("notice ", 0) == 0) std::printf("%s %d  ", k.c_str() + 7, n);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, NOTICES ? "m:w:t:p:s:d:r:k:P:n:x:" : "m:w:t:p:s:d:r:k:P:")) != -1) {
        switch (c) {
        case 'm': o.messages = std::atoi(optarg); break;
        case 'w': o.writers = std::atoi(optarg); break;
        case 't': o.seconds = std::atoi(optarg); break;
        case 'p': o.probability = std::atof(optarg); break;
        case 's': o.seed = static_cast<unsigned>(std::atoi(optarg)); break;
        case 'd': o.deferrals = std::atof(optarg); break;
        case 'r': o.splits = std::atof(optarg); break;
        case 'k': o.kills = std::atoi(optarg); break;
        case 'n': o.noticeFaults = std::atof(optarg); break;
        case 'x': o.refusals = std::atof(optarg); break;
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
                         "          [-d deferral-rate] [-r split-rate] [-k kills] [-P young|old|none]%s\n",
                         argv[0], NOTICES ? " [-n notice-fault-rate] [-x refusal-rate]" : "");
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
    inj.noticeRng.seed(o.seed * 17 + 3);
    inj.noticeFaults = o.noticeFaults;
    inj.refusals = o.refusals;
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
    std::string out;  // and its stdout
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
        out += daemon->out();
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
    out += daemon->out();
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
    std::vector<NoticeCopy> noticeList;
    int unasked = 0;
    bool eventsMatch = true;
    for (int r = 0; r < 2; r++) {
        const auto msgs = relays[r]->messages();
        const auto verdicts = relays[r]->verdicts();
        if (verdicts.size() != msgs.size() || inj.dataEndSeq[r].size() != msgs.size()) eventsMatch = false;
        for (std::size_t i = 0; i < msgs.size() && i < verdicts.size() && i < inj.dataEndSeq[r].size(); i++) {
            const std::string& id = inj.dataEndId[r][i];
            if (NOTICES && isNoticeId(id)) {
                noticeList.push_back({id, r, inj.dataEndSeq[r][i], msgs[i], verdicts[i]});
                continue;
            }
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
    std::map<std::string, Fate> fates;  // by sender id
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
        for (const auto& [address, line] : s.standIn) {
            if (!gave(address, line, Judged::Refused)) {
                falseVerdicts++;
                std::fprintf(stderr, "soak: %s refused by %s standing in: \"%s\": no such refusal was given\n",
                             path.c_str(), address.c_str(), line.c_str());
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
        // Refused once is failed for good, whatever a copy before it did.
        fates[q->rec.sender] = {realRefusal, q->rec.rcpt};
        if (isPoison) {
            fates[q->rec.sender].failed = s.gaveUp > 0 && !body && n == 0;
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
                // A relay that stands in for the message's own only defers it by a refusal.
                const int own = q->rec.rcpt.find("@" MAIL_DOMAIN) != std::string::npos ? 0 : 1;
                if (reason == nullptr && judged(cp.verdict, Step::DataEnd) == Judged::Refused && cp.relay != own)
                    reason = "a refusal by the relay standing in";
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
    NoticeTally notices;
    if (NOTICES) {
        notices = tallyNotices(noticeList, report, out, fates, inj, stillQueuedPaths);
        printNotices(notices, inj);
    }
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
                    firstFds == lastFds && eventsMatch && (!NOTICES || noticesOk(notices));
    std::printf("  result            %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
