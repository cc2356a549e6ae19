// The step table, and a command built, sent and answered: a command that
// would not fit its buffer is never sent cut, as it would lose its line end.
// Every step goes through askRelay(), which sends its command, reads its
// reply and judges it in one way; a command that holds a secret leaves no
// copy in memory once it went out.

#include <cstdio>
#include <cstring>

#include "dialogue.h"

const Step STEPS[STEP_COUNT] = {
    {nullptr, 2, REPLY_TIMEOUT, "greeting", 0},
    {FRAMING.helo, 2, REPLY_TIMEOUT, "helo", 0},
    {FRAMING.ehlo, 2, REPLY_TIMEOUT, "ehlo", 0},
    {FRAMING.starttls, 2, REPLY_TIMEOUT, "starttls", 0},
    // SASL mechanism names are upper case (RFC 4422); some relays match them
    // exactly as written.
    {"auth PLAIN %s\r\n", 2, REPLY_TIMEOUT, "auth", 1},
    {"auth LOGIN\r\n", 3, REPLY_TIMEOUT, "auth", 1},
    {"%s\r\n", 3, REPLY_TIMEOUT, "auth", 1},
    {"%s\r\n", 2, REPLY_TIMEOUT, "auth", 1},
    {FRAMING.mailFrom, 2, REPLY_TIMEOUT, "mail from", 1},
    {FRAMING.rcptTo, 2, REPLY_TIMEOUT, "rcpt to", 1},
    {FRAMING.data, 3, REPLY_TIMEOUT, "data", 1},
    {nullptr, 0, 0, "message data", 1},
    {nullptr, 2, DATA_END_TIMEOUT, "end of data", 1},  // the longest wait
    {FRAMING.rset, 2, REPLY_TIMEOUT, "rset", 1},
    {FRAMING.quit, 0, 0, "quit", 1},
};

// The command with arg in place of its "%s". Returns -1 when it would not
// fit: a cut command would lose its line end.
int buildCommand(char* buf, size_t size, const char* format, const char* arg)
{
    const char* hole = strstr(format, "%s");
    if (hole == nullptr)
        return snprintf(buf, size, "%s", format) < static_cast<int>(size) ? 0 : -1;
    int n = snprintf(buf, size, "%.*s%s%s", static_cast<int>(hole - format), format, arg, hole + 2);
    return n >= 0 && n < static_cast<int>(size) ? 0 : -1;
}

// "reply not asked for: <the first TRANSACTION_QUOTE of the n bytes at
// text>", which the relay sent.
void sayUnasked(const Relay* r, char* why, size_t size, const char* text, size_t n)
{
    quoteRelay(r, why, size, UNASKED, text, n < TRANSACTION_QUOTE ? n : TRANSACTION_QUOTE);
}

int sendRequest(Relay* r, const char* request)
{
    return sendBytes(r, request, strlen(request));
}

namespace {

// What a reply says of its step. Only a 4xx defers and only a 5xx refuses,
// each with a whole code; "421" is the relay closing. A strict step takes
// no reply without a whole code, the others any reply of their class; no
// step takes one whose lines disagree.
int judgeReply(const Reply* reply, const Step* s)
{
    if (!reply->agree)
        return SAID_ODD;
    int whole = reply->coded && !reply->closing;
    if (reply->code == s->expect && (whole || !s->strict))
        return SAID_YES;
    if (!whole)
        return SAID_ODD;
    if (reply->code == 4)
        return SAID_LATER;
    return reply->code == 5 ? SAID_NO : SAID_ODD;
}

// Sends the command and makes sure it went: a secret is wiped only once
// nothing of it waits in the outbox. Returns 0, or -1 with why.
int sendCommand(Relay* r, const Ask* a)
{
    int c =
        a->command == nullptr || (sendRequest(r, a->command) == 0 && flushRelay(r) == 0) ? 0 : -1;
    if (a->secret != nullptr) {
        explicit_bzero(a->secret, a->secretSize);
        explicit_bzero(r->out, sizeof r->out);
    }
    return c;
}

}  // namespace

// Sends a step's command, reads its reply and judges it (SAID_*). In a
// strict step asked alone, bytes after the reply came unasked: the relay
// is out of step, and a reply read next would be taken for another
// command's.
int askRelay(Relay* r, const Ask* a, Reply* reply)
{
    const Step* s = &STEPS[a->step];
    *reply = Reply{};
    if (sendCommand(r, a) < 0)
        return SAID_UNSENT;
    Unread own = {};
    if (readNextReply(r, s->seconds, reply, a->rest != nullptr ? a->rest : &own) < 0)
        return SAID_LOST;
    if (s->strict && own.at < own.len) {
        sayUnasked(r, r->why, sizeof r->why, own.buf + own.at, own.len - own.at);
        return SAID_LOST;
    }
    return judgeReply(reply, s);
}

// A step's own command, with arg in its "%s", asked alone.
int askStep(Relay* r, int step, const char* arg, Reply* reply)
{
    char command[REQUEST_SIZE];
    if (buildCommand(command, sizeof command, STEPS[step].command, arg) < 0) {
        *reply = Reply{};
        sayWhy(r, "command too long");
        return SAID_UNSENT;
    }
    const Ask a = {step, command, nullptr, nullptr, 0};
    return askRelay(r, &a, reply);
}
