// The fault vocabulary of the relay-fault table (test_faults.cpp) and of the
// soak: what a faulty relay answers at a step, what a message is once a relay
// has stored it, and what a relay's answer to a message's data means for the
// copies of that message.
#ifndef LARKPOST_TESTS_FAULTS_H
#define LARKPOST_TESTS_FAULTS_H

#include <cctype>
#include <string>

#include "config.h"
#include "fake_relay.h"
#include "harness.h"
#include "site.h"

namespace lp {

// Unexpected: a reply of a class the step cannot have (see
// unexpectedReply); Extra: the step's own reply and one more in the same
// write, a reply nobody asked for; Stray: a refusal nobody asked for, then
// the step's own reply, in one write (where commands went in one write,
// every reply after it is one command off); Disagree: a reply whose lines
// carry different codes, the step's own on the first.
enum class Fault {
    Close, Reset, Stall, Late, Closing421, Temporary, Permanent, OneByte, Long, MultiLine, Garbage, Unexpected, Extra,
    Stray, Disagree
};

inline constexpr Fault kFaults[] = {Fault::Close,     Fault::Reset,      Fault::Stall,     Fault::Late,
                                    Fault::Closing421, Fault::Temporary,  Fault::Permanent, Fault::OneByte,
                                    Fault::Long,      Fault::MultiLine,  Fault::Garbage,   Fault::Unexpected,
                                    Fault::Extra,     Fault::Stray,      Fault::Disagree};

// The fault as test names spell it.
inline const char* faultName(Fault f) {
    switch (f) {
    case Fault::Close: return "Close";
    case Fault::Reset: return "Reset";
    case Fault::Stall: return "Stall";
    case Fault::Late: return "Late";
    case Fault::Closing421: return "Closing421";
    case Fault::Temporary: return "Temporary4xx";
    case Fault::Permanent: return "Permanent5xx";
    case Fault::OneByte: return "OneByteReads";
    case Fault::Long: return "LongerThan256";
    case Fault::MultiLine: return "MultiLine";
    case Fault::Garbage: return "Garbage";
    case Fault::Unexpected: return "UnexpectedClass";
    case Fault::Extra: return "ExtraReply";
    case Fault::Stray: return "StrayReply";
    case Fault::Disagree: return "LinesDisagree";
    }
    return "?";
}

// The fault as the soak's figures name it.
inline const char* faultLabel(Fault f) {
    switch (f) {
    case Fault::Close: return "close";
    case Fault::Reset: return "reset";
    case Fault::Stall: return "stall";
    case Fault::Late: return "late";
    case Fault::Closing421: return "421";
    case Fault::Temporary: return "4xx";
    case Fault::Permanent: return "5xx";
    case Fault::OneByte: return "one-byte";
    case Fault::Long: return "long";
    case Fault::MultiLine: return "multi-line";
    case Fault::Garbage: return "garbage";
    case Fault::Unexpected: return "unexpected";
    case Fault::Extra: return "extra";
    case Fault::Stray: return "stray";
    case Fault::Disagree: return "disagree";
    }
    return "?";
}

// The code a healthy relay answers at the step.
inline std::string goodCode(Step s) {
    switch (s) {
    case Step::Greeting: return "220";
    case Step::Data: return "354";
    case Step::Quit: return "221";
    default: return "250";
    }
}

// How long the daemon waits for the reply at the step.
inline int replyLimitMs(Step s) {
    return (s == Step::DataEnd ? DATA_END_TIMEOUT : REPLY_TIMEOUT) * 1000;
}

// A reply line of a class the step cannot have: a 1xx, a 3xx where a 2xx
// is due, a 2xx where the 354 is, a code past 599.
inline std::string unexpectedReply(Step s) {
    switch (s) {
    case Step::Greeting: return "150 wait for it";
    case Step::Rcpt: return "150 one moment";
    case Step::Data: return "250 2.0.0 thanks anyway";
    case Step::DataEnd: return "600 what";
    default: return "354 go ahead";
    }
}

// What a relay with the fault answers at the step. `tag`, when given, ends
// the line that a report may quote (a verdict, or the reply nobody asked
// for), so that the line names what it was said to.
inline Reply faultReply(Step s, Fault f, const std::string& tag = std::string()) {
    const std::string code = goodCode(s);
    const std::string end = (tag.empty() ? "" : " " + tag) + "\r\n";
    switch (f) {
    case Fault::Close: return Reply::close();
    case Fault::Reset: return Reply::reset();
    case Fault::Stall: return Reply::stall();
    case Fault::Late: return Reply::delayed(replyLimitMs(s) + 1000, code + " late but fine\r\n");
    case Fault::Closing421: return Reply("421 4.3.2 closing the channel\r\n").thenClose();
    case Fault::Temporary: return "451 4.3.0 try again later" + end;
    case Fault::Permanent: return "554 5.7.1 go away" + end;
    case Fault::OneByte: return Reply::bytewise(code + " fine\r\n", 20);
    case Fault::Long: return code + " " + std::string(300, 'L') + "\r\n";
    case Fault::MultiLine:
        return Reply::split({code + "-first\r\n" + code + "-second\r\n", code + " last\r\n"}, 50);
    case Fault::Garbage: return "\x80\x01 garbage\xff" + end;
    case Fault::Unexpected: return unexpectedReply(s) + end;
    case Fault::Extra: return code + " fine\r\n250 extra" + end;
    case Fault::Stray: return "554 5.7.1 stray" + end + code + " fine" + end;
    case Fault::Disagree: return code + "-first line" + end + "554 5.7.1 a code of its own\r\n";
    }
    return Reply();
}

// The class of a reply (2 to 5) when its first line starts with a code from
// 200 to 599, then a space, a hyphen or its end; 0 when it has no such code.
inline int replyClass(const std::string& text) {
    if (text.size() < 3 || text[0] < '2' || text[0] > '5' || !isdigit(static_cast<unsigned char>(text[1])) ||
        !isdigit(static_cast<unsigned char>(text[2])))
        return 0;
    const bool ends = text.size() == 3 || text[3] == ' ' || text[3] == '-' || text[3] == '\r' || text[3] == '\n';
    return ends ? text[0] - '0' : 0;
}

// Where the first reply in text ends: after the first line that ends in a
// line feed and has no hyphen after its code. What follows is a reply that
// nobody asked for.
inline std::size_t firstReplyEnd(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string::npos) break;
        const bool more = lf - at > 3 && text[at + 3] == '-';
        at = lf + 1;
        if (!more) return at;
    }
    return text.size();
}

// Whether every line of a reply after the first starts with the first
// line's three bytes, then a space, a hyphen or its end (RFC 5321, 4.2.1:
// a reply has one code).
inline bool linesAgree(const std::string& text) {
    for (std::size_t at = text.find('\n') + 1; at != 0 && at < text.size(); at = text.find('\n', at) + 1) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        if (line.size() < 3 || line.compare(0, 3, text, 0, 3) != 0) return false;
        if (line.size() > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\r') return false;
    }
    return true;
}

// Whether a reply is one the daemon takes as a verdict on a message's data:
// a code of class 2, 4 or 5 at the start of its first line, and the same
// code on every line. Any other reply there ends the connection.
inline bool judgeable(const std::string& text) {
    const int c = replyClass(text);
    return (c == 2 || c == 4 || c == 5) && linesAgree(text.substr(0, firstReplyEnd(text)));
}

// Whether the connection died after the end-of-data mark as the daemon sees
// it, given the relay's answer to the data (sent in one write): no answer,
// one after the time limit, "421", a reply that is no verdict, or one that
// another reply follows. Only then may the message reach a relay once more.
inline bool diedAfterMark(const Reply& verdict) {
    if (verdict.action != Reply::Action::Send) return true;
    if (verdict.delayMs >= DATA_END_TIMEOUT * 1000) return true;
    std::string text;
    for (const std::string& c : verdict.chunks) text += c;
    return text.rfind("421", 0) == 0 || !judgeable(text) || firstReplyEnd(text) < text.size();
}

// A body of lines that end in a bare line feed (no NUL, no CR) as a relay
// stores it (FakeRelay::messages): dot-stuffed, in this build's framing, and
// in the bare-LF dialect with the line feed that starts the mark.
inline std::string stored(const std::string& body) {
    std::string s;
    bool lineStart = true;
    for (char c : body) {
        if (lineStart && c == '.') s += '.';
        if (c == '\n' && STANDARD_SMTP) s += '\r';
        s += c;
        lineStart = c == '\n';
    }
    if (!STANDARD_SMTP) return s + "\n";
    if (!s.empty() && !lineStart) s += "\r\n";
    return s;
}

// The header block and the body of a queued message as a relay stores it.
inline std::string storedMessage(const QueueRecord& r, const std::string& body) {
    return header(r.sender, r.rcpt, r.subject) + stored(body);
}

}  // namespace lp

#endif
