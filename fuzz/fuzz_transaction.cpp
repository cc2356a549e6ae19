// libFuzzer target: one message transaction (doSendMail) over a socket pair
// with a scripted relay, in the framing its config.h chooses (fuzz/run.sh
// builds it twice: fuzz_transaction, the relays' dialect, and
// fuzz_transaction_std, standard CR LF framing). The input gives the subject, the body bytes and the
// relay's replies, and where each reply is cut into separate writes.
//
// Checks: whenever the relay sees the end-of-data mark, what it stores after
// removing the dot-stuffing equals the header block and the body, each body
// piece (up to a line feed or 2047 characters) cut at its first NUL, plus the
// line end that the mark brings (in the standard framing each whole piece's
// bare LF as CR LF, the Date: and Message-ID: lines, and where that text has
// a line over 998 octets the MIME lines and the text quoted-printable, which
// must decode to it; no line over 998 octets there); nothing follows the
// mark but the wait for its reply. The outcome is the one the replies call for, however they were
// cut: each step's reply judged by its class against the class the step
// expects ("421": the relay closing; only a 5xx refuses, but "530", and a
// 4xx defers; any other reply, lines that disagree too, ends the
// connection), a connection lost where the relay ran
// out of replies (it reads nothing after its last one) or closed in the
// middle of one, the mark counted as sent only in the latter; a refusal inside the
// transaction is followed by a reset; a verdict quotes its reply's first line.
// In standard framing the input may have the relay offer PIPELINING: then
// the three envelope replies are read before any counts: one that its step
// cannot have loses the connection there, whatever came before it; else
// the first that is not as expected is the verdict, a "data" taken after
// it is ended by the lone mark, and a loss after the verdict counts as a
// failed reset.
//
// Input: [subject length][subject][body length, 2 bytes][body]
//        then replies: [length][cut][bytes] ... (see ScriptedReply; a whole
//        reply gets "\r\n000 end\r\n" appended so that it is finished; the
//        last one, cut short by the end of the input, is sent as it is)
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transaction.h"

#include "../tests/mail_text.h"
#include "replies.h"
#include "worker.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "broken check: %s\n", what);
        abort();
    }
}

struct Script {
    std::vector<ScriptedReply> replies;
    std::vector<std::string> stored;  // each message, still dot-stuffed
    std::string afterMark;            // command bytes seen after the first mark
    int loneMarks = 0;                // data that was only the mark: an empty message
    std::vector<std::string> commands;
};

// Answers each command line, and the end-of-data mark, with the next reply;
// closes when there is none left or it was cut short.
void serve(int fd, Script* r) {
    size_t next = 0;
    auto reply = [&](bool* dataReply) {
        if (next >= r->replies.size()) return false;
        const ScriptedReply& s = r->replies[next++];
        if (dataReply) *dataReply = s.finished && s.text[0] == '3';
        // After its last whole reply the relay reads no more: what the daemon
        // writes next fails at once (EPIPE), so that a mark it could not send
        // is told from one whose verdict never came.
        if (s.finished && next == r->replies.size()) shutdown(fd, SHUT_RD);
        return sendReply(fd, s, true) && s.finished;
    };
    Inbound in;
    bool open = true;
    while (open && readInbound(fd, &in, -1) == INBOUND_READ) {
        std::string piece;
        for (InboundPiece k; open && (k = takePiece(&in, &piece)) != PIECE_NONE;) {
            if (k == PIECE_EMPTY_MESSAGE) {
                r->loneMarks++;
                open = reply(nullptr);
            } else if (k == PIECE_MESSAGE) {
                r->stored.push_back(piece);
                open = reply(nullptr);
            } else {
                if (!r->stored.empty()) r->afterMark += piece;
                r->commands.push_back(piece);
                bool three = false;
                open = reply(&three);
                in.inData = piece == FRAMING.data && three;
            }
        }
    }
    close(fd);
}

// The body as the relay must receive it: piece by piece, each cut at its
// NUL; in the standard framing a whole piece's bare LF (no CR before it,
// in the piece or sent just before it) goes as CR LF. Sets *last to the last
// byte sent, given the one sent before the body.
std::string expectedBody(const std::string& body, char* last) {
    std::string out;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t lf = body.find('\n', pos);
        size_t len = lf == std::string::npos ? body.size() - pos : lf - pos + 1;
        if (len > 2047) len = 2047;
        std::string piece = body.substr(pos, len);
        std::string sent = piece.substr(0, piece.find('\0'));
        char before = len > 1 ? piece[len - 2] : *last;
        if (FRAMING.bodyLineFeedAsCrLf && sent == piece && piece.back() == '\n' && before != '\r')
            sent.insert(sent.size() - 1, "\r");
        out += sent;
        if (!sent.empty()) *last = sent.back();
        pos += len;
    }
    return out;
}

// What the end-of-data mark adds to the data before its period.
std::string markLead(char last) {
    std::string mark = last == '\n' ? FRAMING.markAfterLineEnd : FRAMING.markMidLine;
    return mark.substr(0, mark.size() - 1 - strlen(FRAMING.lineEnd));
}

// What the transaction must come to, from the script alone.
struct Expected {
    int result;
    int step;
    int resetFailed;
    int markSent;
    bool resetRead;   // the relay read the reset (it had a reply left for it)
    bool fromReply;   // false: the connection was lost
    std::string why;  // the reply's first line
};

Expected expectedOutcome(const std::vector<ScriptedReply>& replies) {
    Expected e = {MAIL_SENT, STEP_MAIL_FROM, 0, 0, false, false, ""};
    size_t next = 0;
    // Judges the next reply for the step; false when the transaction ends there.
    auto at = [&](int step) {
        e.step = step;
        e.fromReply = false;
        if (next >= replies.size() || !replies[next].finished) {
            // Out of replies, the relay read no more: the mark could not go.
            e.markSent = step == STEP_DATA_END && next < replies.size();
            next++;
            e.result = MAIL_LOST;
            return false;
        }
        const ScriptedReply& r = replies[next++];
        e.result = verdictOf(r, STEPS[step].expect);
        e.fromReply = true;
        e.why = whyOf(r, STEPS[step].expect);
        e.markSent = step == STEP_DATA_END && e.result == MAIL_LOST && !closing(r);
        return e.result == MAIL_SENT;
    };
    if (!at(STEP_MAIL_FROM)) return e;
    if (at(STEP_RCPT_TO)) at(STEP_DATA);
    if (e.result == MAIL_REFUSED || e.result == MAIL_DEFERRED) {
        bool reset = next < replies.size() && replies[next].finished &&
                     verdictOf(replies[next], STEPS[STEP_RSET].expect) == MAIL_SENT;
        e.resetFailed = !reset;
        e.resetRead = next < replies.size();
        return e;
    }
    if (e.result == MAIL_SENT) at(STEP_DATA_END);
    return e;
}

// The same with the envelope pipelined.
Expected expectedPipelined(const std::vector<ScriptedReply>& replies) {
    Expected e = {MAIL_SENT, STEP_MAIL_FROM, 0, 0, false, false, ""};
    size_t next = 0;
    bool verdict = false;  // an envelope reply was not as expected
    // Whether the next reply is there and does not end the connection.
    auto lives = [&](int step) {
        bool whole = next < replies.size() && replies[next].finished;
        return whole && verdictOf(replies[next], STEPS[step].expect) != MAIL_LOST;
    };
    int last = MAIL_SENT;
    for (int step : {STEP_MAIL_FROM, STEP_RCPT_TO, STEP_DATA}) {
        // Out of step: no reply of the group is a verdict.
        if (next < replies.size() && replies[next].finished && !lives(step) && !closing(replies[next])) {
            e = {MAIL_LOST, step, 0, 0, false, true, whyOf(replies[next], STEPS[step].expect)};
            return e;
        }
        if (!lives(step) && verdict) {
            e.resetFailed = 1;
            return e;
        }
        if (!lives(step)) {
            e.step = step;
            e.result = MAIL_LOST;
            e.fromReply = next < replies.size() && replies[next].finished;
            if (e.fromReply) e.why = whyOf(replies[next], STEPS[step].expect);
            return e;
        }
        const ScriptedReply& r = replies[next++];
        last = verdictOf(r, STEPS[step].expect);
        if (!verdict && last != MAIL_SENT) {
            verdict = true;
            e.step = step;
            e.result = last;
            e.fromReply = true;
            e.why = whyOf(r, STEPS[step].expect);
        }
    }
    if (!verdict) {
        e.step = STEP_DATA_END;
        e.fromReply = false;
        if (next >= replies.size() || !replies[next].finished) {
            e.markSent = next < replies.size();
            e.result = MAIL_LOST;
            return e;
        }
        e.result = verdictOf(replies[next], STEPS[STEP_DATA_END].expect);
        e.fromReply = true;
        e.why = whyOf(replies[next], STEPS[STEP_DATA_END].expect);
        e.markSent = e.result == MAIL_LOST && !closing(replies[next]);
        return e;
    }
    if (last == MAIL_SENT) {  // "data" taken: the lone mark and its reply
        if (!lives(STEP_DATA_END)) {
            e.resetFailed = 1;
            return e;
        }
        next++;
    }
    if (e.step == STEP_MAIL_FROM) return e;
    bool reset = next < replies.size() && replies[next].finished &&
                 verdictOf(replies[next], STEPS[STEP_RSET].expect) == MAIL_SENT;
    e.resetFailed = !reset;
    e.resetRead = next < replies.size();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t p = 0;
    auto take = [&](size_t n) {
        n = std::min(n, size - p);
        std::string s(reinterpret_cast<const char*>(data) + p, n);
        p += n;
        return s;
    };
    if (size < 3) return 0;
    std::string subject = take(data[p++] % 81);
    subject = subject.substr(0, subject.find('\0'));
    size_t bodyLen = p + 2 <= size ? (data[p] | (data[p + 1] << 8)) % 12000 : 0;
    p += 2;
    if (p > size) return 0;
    const std::string body = take(bodyLen);
    Script relay;
    while (p < size && relay.replies.size() < 16) {
        size_t n = data[p++] % 181;
        uint8_t cut = p < size ? data[p++] : 0;
        std::string bytes = take(n);
        relay.replies.push_back(makeReply(bytes, bytes.size() == n, cut));
    }

    static Worker* relayThread = new Worker;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    relayThread->start([&] { serve(sv[1], &relay); });
    // The body as a file descriptor, as the daemon reads it.
    int fd = memfd_create("body", 0);
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    static ::Relay conn;  // 64 KiB of output buffer, kept off the stack
    initRelay(&conn, PRIMARY_RELAY, SMTP_PORT, PRIMARY_LABEL);
    conn.sock = sv[0];
    const bool pipelined = STANDARD_SMTP && data[0] / 81 % 2 == 1;
    conn.offers = pipelined ? OFFERS_PIPELINING : 0;
    Outcome outcome = {};
    const char* from = "alice.bbs@" MAIL_DOMAIN;
    const char* to = "bob@" MAIL_DOMAIN;
    struct stat st;
    if (fstat(fd, &st) != 0)
        abort();
    const MessageInfo info = {1700000000, bodyCoding(fd, static_cast<long long>(body.size())),
                              static_cast<long long>(body.size()), st.st_ctim};
    const Mail mail = {fd, "out/M.1", from, to, subject.c_str(), info, 0};
    doSendMail(&conn, &mail, nullptr, &outcome);
    close(fd);
    shutdown(sv[0], SHUT_RDWR);
    relayThread->join();
    close(sv[0]);

    std::string clean = subject;
    for (char& c : clean)
        if (c == '\r' || c == '\n') c = ' ';
    const std::string eol = FRAMING.lineEnd;
    char last = '\n';
    const std::string sent = expectedBody(body, &last);
    const bool quoted = STANDARD_SMTP && lp::longestLine(sent) > 998;
    check((info.coding == BODY_QUOTED) == quoted, "quoted-printable where a line would pass the limit, and only there");
    std::string head = std::string("From: ") + from + eol + "To: " + to + eol + "Subject: " + clean + eol;
    if (STANDARD_SMTP)
        head += "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <1700000000.fa914b8e31865f5c@" MAIL_DOMAIN ">\r\n";
    if (quoted)
        head += "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n";
    head += eol;
    if (!relay.stored.empty()) {
        const std::string stored = lp::unstuffed(relay.stored[0]);
        std::string fault;
        if (quoted) {
            check(stored.compare(0, head.size(), head) == 0, "the header block of a quoted-printable body");
            const std::string text = lp::decodeQuotedPrintable(stored.substr(head.size()), eol, &fault);
            check(fault.empty(), "quoted-printable by its rules");
            check(text == sent + markLead(last), "round trip of the quoted-printable data");
        } else {
            check(stored == head + sent + markLead(last), "round trip of the data");
        }
        check(!STANDARD_SMTP || lp::longestLine(stored) <= 998, "no line over the limit in standard framing");
        check(relay.stored.size() == 1 && relay.afterMark.empty(), "nothing after the end-of-data mark");
    }
    if (outcome.result == MAIL_SENT) check(relay.stored.size() == 1, "accepted without a whole message");
    check(relay.loneMarks == 0 || (pipelined && relay.stored.empty() && outcome.result != MAIL_SENT),
          "an empty data only to end a data taken after a refusal");

    const Expected e = pipelined ? expectedPipelined(relay.replies) : expectedOutcome(relay.replies);
    check(outcome.result == e.result, "outcome as the replies call for");
    check(outcome.step == e.step, "outcome at the step the replies call for");
    check(outcome.markSent == e.markSent, "loss after the mark");
    check(outcome.resetFailed == e.resetFailed, "reset after a refusal inside the transaction");
    if (e.fromReply)
        check(std::string(outcome.why) == e.why, "verdict quotes the reply's first line");
    const std::string rset = FRAMING.rset;
    bool reset = std::find(relay.commands.begin(), relay.commands.end(), rset) != relay.commands.end();
    check(reset == e.resetRead && (!reset || relay.commands.back() == rset),
          "a reset after a refusal inside the transaction, and only then");
    return 0;
}
