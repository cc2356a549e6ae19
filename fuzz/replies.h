// The scripted relay that the targets share: what the client sends, taken in
// as command lines and message data in the build's framing; and the replies,
// each made finished the way a relay must finish it, sent in pieces the
// input chooses, and judged the way a relay's client must judge it. Each
// target drives a conversation of its own with these. Include after the
// daemon's headers.
#ifndef LARKPOST_FUZZ_REPLIES_H
#define LARKPOST_FUZZ_REPLIES_H

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cstdint>
#include <cstring>
#include <string>

// What the client has sent and the relay has not yet taken.
struct Inbound {
    std::string pending;
    bool inData = false;  // a "data" was answered 354: message data comes next
};

enum { INBOUND_READ, INBOUND_ENDED, INBOUND_STALLED };

// Reads what the client sent next. INBOUND_ENDED at its end or an error;
// with waitMs >= 0, INBOUND_STALLED when nothing came within waitMs.
inline int readInbound(int fd, Inbound* in, int waitMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (waitMs >= 0 && poll(&p, 1, waitMs) <= 0)
        return INBOUND_STALLED;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return INBOUND_ENDED;
    in->pending.append(buf, static_cast<size_t>(n));
    return INBOUND_READ;
}

enum InboundPiece { PIECE_NONE, PIECE_LINE, PIECE_MESSAGE, PIECE_EMPTY_MESSAGE };

// Takes the next whole piece of what was read: a command line with its line
// feed, or in data the message up to and with the line end its mark brings
// (PIECE_EMPTY_MESSAGE: the mark alone, which only ends a "data" taken after
// a refusal in a pipelined group: a message has its header block). A message
// ends the data. PIECE_NONE: more bytes are needed.
inline InboundPiece takePiece(Inbound* in, std::string* piece)
{
    std::string& p = in->pending;
    const size_t lone = strlen(FRAMING.markAfterLineEnd);
    if (in->inData && p.compare(0, lone, FRAMING.markAfterLineEnd) == 0) {
        p.erase(0, lone);
        in->inData = false;
        piece->clear();
        return PIECE_EMPTY_MESSAGE;
    }
    if (in->inData) {
        size_t end = p.find(FRAMING.markMidLine);
        if (end == std::string::npos)
            return PIECE_NONE;
        *piece = p.substr(0, end + strlen(FRAMING.lineEnd));
        p.erase(0, end + strlen(FRAMING.markMidLine));
        in->inData = false;
        return PIECE_MESSAGE;
    }
    size_t eol = p.find('\n');
    if (eol == std::string::npos)
        return PIECE_NONE;
    *piece = p.substr(0, eol + 1);
    p.erase(0, eol + 1);
    return PIECE_LINE;
}

struct ScriptedReply {
    std::string text;  // what is sent: up to the end of its final line
    bool finished;     // false: cut short, the relay closes after it
    uint8_t cut;       // 0: one write; else pieces of (cut & 15) and (cut >> 4) bytes in turn, 0 as 1
};

// Where a reply's final line ends: the first line whose fourth byte is not
// '-' (a line of at most three bytes included) once its line feed is there.
// Returns the length up to and including that line feed, or npos.
inline size_t finalLineEnd(const std::string& s)
{
    size_t start = 0;
    for (;;) {
        size_t lf = s.find('\n', start);
        if (lf == std::string::npos)
            return std::string::npos;
        if (lf - start < 4 || s[start + 3] != '-')
            return lf + 1;
        start = lf + 1;
    }
}

// A reply from input bytes. A whole one gets a last line appended, so that
// it is always finished, and is cut after its final line; one cut short by
// the end of the input is sent as it is.
inline ScriptedReply makeReply(std::string bytes, bool whole, uint8_t cut)
{
    if (whole)
        bytes += "\r\n000 end\r\n";
    size_t end = finalLineEnd(bytes);
    if (end != std::string::npos)
        bytes.resize(end);
    return {bytes, end != std::string::npos, cut};
}

// Waits a little for the peer to have read everything sent on a unix
// socket, so that the next piece comes to it as a read of its own. Bounded:
// at worst the pieces are read together.
inline void awaitDrained(int fd)
{
    for (int i = 0; i < 2000; i++) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) < 0 || queued == 0)
            return;
        sched_yield();
    }
}

// Sends the reply in its pieces. On a unix socket (readBetween) each piece
// waits for the one before to have been read; on TCP, where what the peer
// has read cannot be seen (an unacknowledged byte may wait for a delayed
// acknowledgement), the pieces only go out as segments of their own, and
// the peer may read some of them together. Returns false when a send fails.
inline bool sendReply(int fd, const ScriptedReply& r, bool readBetween)
{
    size_t a = r.cut & 15, b = r.cut >> 4;
    a = a == 0 ? 1 : a;
    b = b == 0 ? 1 : b;
    size_t pos = 0;
    for (int k = 0; pos < r.text.size(); k++) {
        size_t n = r.cut == 0 ? r.text.size() : (k % 2 == 0 ? a : b);
        n = std::min(n, r.text.size() - pos);
        if (send(fd, r.text.data() + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            return false;
        pos += n;
        if (pos < r.text.size()) {
            if (readBetween)
                awaitDrained(fd);
            else
                sched_yield();
        }
    }
    return true;
}

// Whether every later line of a finished reply starts with its first
// line's three bytes, then a space, a hyphen or the end of the line (RFC
// 5321, 4.2.1: one code on every line).
inline bool agree(const ScriptedReply& r)
{
    const std::string& t = r.text;
    for (size_t start = t.find('\n') + 1; start < t.size(); start = t.find('\n', start) + 1) {
        std::string line = t.substr(start, t.find('\n', start) - start);
        if (line.size() < 3 || line.compare(0, 3, t, 0, 3) != 0)
            return false;
        if (line.size() > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\r')
            return false;
    }
    return true;
}

// Whether a finished reply starts with a code from 200 to 599, then a
// space, a hyphen or the end of its line, and every line has that code.
inline bool coded(const ScriptedReply& r)
{
    const std::string& t = r.text;
    if (t.size() < 4 || t[0] < '2' || t[0] > '5' || !isdigit(static_cast<unsigned char>(t[1])) ||
        !isdigit(static_cast<unsigned char>(t[2])))
        return false;
    return (t[3] == ' ' || t[3] == '-' || t[3] == '\r' || t[3] == '\n') && agree(r);
}

inline bool closing(const ScriptedReply& r)
{
    return r.text.compare(0, 3, "421") == 0 && agree(r);
}

// The verdict of a finished reply to a step that expects class `expect`:
// "421" is the relay closing; only a 5xx refuses ("530", authentication
// required, defers) and a 4xx defers; any other reply the step cannot have
// (lines that disagree too) ends the connection.
inline int verdictOf(const ScriptedReply& r, int expect)
{
    if (closing(r) || !coded(r))
        return MAIL_LOST;
    if (r.text[0] == '0' + expect)
        return MAIL_SENT;
    if (r.text[0] == '4' || r.text.compare(0, 3, "530") == 0)
        return MAIL_DEFERRED;
    return r.text[0] == '5' ? MAIL_REFUSED : MAIL_LOST;
}

// The reply's first line as a report quotes it: up to its CR or LF, at most
// 200 bytes, each unprintable byte as '?'.
inline std::string quotedLine(const ScriptedReply& r)
{
    std::string out;
    for (char c : r.text) {
        if (c == '\r' || c == '\n' || out.size() == 200)
            break;
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    return out;
}

// Why a report says the transaction ended at the reply: its first line, or
// for a reply the step cannot have, that it was unexpected.
inline std::string whyOf(const ScriptedReply& r, int expect)
{
    if (verdictOf(r, expect) != MAIL_LOST || closing(r))
        return quotedLine(r);
    std::string line = quotedLine(r).substr(0, 170);
    return ("unexpected reply: " + (line.empty() ? std::string("(empty line)") : line)).substr(0, 200);
}

#endif
