// Runs one message transaction: the envelope one step at a time, or in one
// write where the relay offers PIPELINING; the message data; the end-of-data
// mark and the verdict. It ends in one outcome, and says why: the reply's
// first line or the lost connection's cause. Only a 5xx is a verdict against
// the message and only a 4xx a deferral; after either inside an open
// transaction the relay is told to forget it.

#include <cstdio>
#include <cstring>

#include "transaction.h"

namespace {

void endAt(Outcome* o, int result, int step, const char* why)
{
    o->result = result;
    o->step = step;
    snprintf(o->why, sizeof o->why, "%s", why);
}

// The outcome of a step's reply. Only a 5xx is a verdict against the
// message, and only a 4xx a deferral; "421", and any reply the step cannot
// have (another class, no code), mean that the dialogue can no longer be
// trusted: the connection is lost, and the message waits for the next run.
int judge(const Reply* reply, int step)
{
    if (reply->closing || !reply->coded)
        return MAIL_LOST;
    if (reply->code == STEPS[step].expect)
        return MAIL_SENT;
    if (reply->code == 4)
        return MAIL_DEFERRED;
    return reply->code == 5 ? MAIL_REFUSED : MAIL_LOST;
}

// Bytes that came when no reply was due: the relay is out of step, and a
// reply read now would be taken for another command's.
void sayUnasked(char* why, size_t size, const char* text, size_t n)
{
    char line[VERDICT_SIZE];
    keepLine(line, sizeof line, text, n);
    snprintf(why, size, "reply not asked for: %.170s", line);
}

// Reads one step's reply and judges it, with why for a report line. rest:
// what a pipelined group's earlier replies left over; nullptr one step at
// a time, where bytes after the reply are a reply nobody asked for.
int readJudged(Relay* r, int step, Unread* rest, Reply* reply, char* why, size_t size)
{
    Unread own = {};
    if (readNextReply(r, STEPS[step].seconds, reply, rest != nullptr ? rest : &own) < 0) {
        snprintf(why, size, "%s", r->why);
        return MAIL_LOST;
    }
    if (own.at < own.len) {
        sayUnasked(why, size, own.buf + own.at, own.len - own.at);
        return MAIL_LOST;
    }
    int result = judge(reply, step);
    if (result == MAIL_LOST && !reply->closing)
        snprintf(why, size, "unexpected reply: %.170s", reply->line[0] != '\0' ? reply->line : "(empty line)");
    else
        snprintf(why, size, "%s", reply->line);
    return result;
}

// A lost connection at `step`: the outcome, unless an earlier reply gave
// the verdict; then the verdict stands and the reset counts as failed.
void loseAt(Outcome* o, int step, const char* why)
{
    if (o->result == MAIL_SENT)
        endAt(o, MAIL_LOST, step, why);
    else
        o->resetFailed = 1;
}

// Judges the next reply into *o (rest: as for readJudged): the first reply
// that is not as expected is the verdict. Returns the reply's own outcome.
int judgeNext(Relay* r, int step, Unread* rest, Outcome* o)
{
    Reply reply = {};
    char why[VERDICT_SIZE];
    int result = readJudged(r, step, rest, &reply, why, sizeof why);
    if (result == MAIL_LOST)
        loseAt(o, step, why);
    else if (o->result == MAIL_SENT)
        endAt(o, result, step, why);
    return result;
}

// Before a step's command: whatever the relay sent meanwhile was asked for
// by nothing. Returns 1, with the connection lost at `step`, when it did.
int strayReply(Relay* r, int step, Outcome* o)
{
    char seen[VERDICT_SIZE];
    ssize_t n = peekUnread(r, seen, sizeof seen);
    if (n <= 0)
        return 0;
    char why[VERDICT_SIZE];
    sayUnasked(why, sizeof why, seen, static_cast<size_t>(n));
    loseAt(o, step, why);
    return 1;
}

// Sends one step's command and judges its reply into *o, which holds no
// verdict yet.
int askRelay(Relay* r, int step, const char* command, Outcome* o)
{
    if (sendBytes(r, command, strlen(command)) < 0) {
        endAt(o, MAIL_LOST, step, r->why);
        return MAIL_LOST;
    }
    return judgeNext(r, step, nullptr, o);
}

// After a refusal inside an open transaction the relay must forget it, or it
// refuses every later "mail from" on this connection.
void resetTransaction(Relay* r, Outcome* o)
{
    Outcome reset = {};
    if (askRelay(r, STEP_RSET, STEPS[STEP_RSET].command, &reset) != MAIL_SENT)
        o->resetFailed = 1;
}

int hasLineBreak(const char* s)
{
    return strpbrk(s, "\r\n") != nullptr;
}

// The end-of-data mark, and the verdict on the message within its limit.
// Once the mark went out, a connection lost without a reply ("421" is one)
// may have delivered the message.
void endData(Relay* r, int last, Outcome* o)
{
    if (strayReply(r, STEP_DATA_END, o))
        return;
    const char* mark = last == '\n' ? FRAMING.markAfterLineEnd : FRAMING.markMidLine;
    if (sendRequest(r, mark) < 0 || flushRelay(r) < 0) {
        endAt(o, MAIL_LOST, STEP_DATA_END, r->why);
        return;
    }
    Reply reply = {};
    char why[VERDICT_SIZE];
    int result = readJudged(r, STEP_DATA_END, nullptr, &reply, why, sizeof why);
    endAt(o, result, STEP_DATA_END, why);
    o->markSent = result == MAIL_LOST && !reply.closing;
}

// The envelope one step at a time: after a refusal at "rcpt to" or "data"
// the relay must forget the transaction.
void envelopeInSteps(Relay* r, const char* mail, const char* rcpt, Outcome* o)
{
    if (askRelay(r, STEP_MAIL_FROM, mail, o) != MAIL_SENT)
        return;
    if (askRelay(r, STEP_RCPT_TO, rcpt, o) == MAIL_SENT)
        askRelay(r, STEP_DATA, STEPS[STEP_DATA].command, o);
    if (o->result == MAIL_REFUSED || o->result == MAIL_DEFERRED)
        resetTransaction(r, o);
}

// The envelope in one write where the relay offers PIPELINING (RFC 2920),
// the replies read in order. A relay that takes "data" after an earlier
// refusal gets the lone end-of-data mark; then "rset" as in steps.
void envelopePipelined(Relay* r, const char* mail, const char* rcpt, Outcome* o)
{
    const int steps[] = {STEP_MAIL_FROM, STEP_RCPT_TO, STEP_DATA};
    if (sendRequest(r, mail) < 0 || sendRequest(r, rcpt) < 0 ||
        sendRequest(r, STEPS[STEP_DATA].command) < 0) {
        endAt(o, MAIL_LOST, STEP_MAIL_FROM, r->why);
        return;
    }
    Unread rest = {};
    o->result = MAIL_SENT;
    int last = MAIL_SENT;
    for (int step : steps) {
        last = judgeNext(r, step, &rest, o);
        if (last == MAIL_LOST)
            return;
    }
    if (rest.at < rest.len) {  // more replies than commands
        char why[VERDICT_SIZE];
        sayUnasked(why, sizeof why, rest.buf + rest.at, rest.len - rest.at);
        loseAt(o, STEP_DATA, why);
        return;
    }
    if (o->result == MAIL_SENT)
        return;
    if (last == MAIL_SENT) {  // "data" was taken after all: end it empty
        Outcome empty = {MAIL_SENT, STEP_DATA_END, 0, 0, {}};
        if (sendRequest(r, FRAMING.markAfterLineEnd) < 0 ||
            judgeNext(r, STEP_DATA_END, nullptr, &empty) == MAIL_LOST) {
            o->resetFailed = 1;
            return;
        }
    }
    if (o->step != STEP_MAIL_FROM)
        resetTransaction(r, o);
}

// "mail from", with BODY=8BITMIME for a body that goes out 8-bit (BODY_8BIT)
// to a relay that offers it.
const char* mailFromCommand(const Relay* r, const MessageInfo* info)
{
    if (info == nullptr || info->coding != BODY_8BIT || (r->offers & OFFERS_8BITMIME) == 0)
        return STEPS[STEP_MAIL_FROM].command;
    return FRAMING.mailFrom8bit;
}

}  // namespace

// Runs one message transaction and says in *o what became of it. info gives
// what standard framing's extra header lines are made of (nullptr: none).
void doSendMail(Relay* r, int body, const char* from, const char* to, const char* subject,
                const MessageInfo* info, Outcome* o)
{
    *o = Outcome{};
    if (hasLineBreak(from) || hasLineBreak(to)) {
        endAt(o, MAIL_UNSENDABLE, STEP_MAIL_FROM, "address holds a line break");
        return;
    }
    char mail[REQUEST_SIZE];
    char rcpt[REQUEST_SIZE];
    if (buildCommand(mail, sizeof mail, mailFromCommand(r, info), from) < 0 ||
        buildCommand(rcpt, sizeof rcpt, STEPS[STEP_RCPT_TO].command, to) < 0) {
        endAt(o, MAIL_UNSENDABLE, STEP_MAIL_FROM, "address too long");
        return;
    }
    if (strayReply(r, STEP_MAIL_FROM, o))
        return;
    if ((r->offers & OFFERS_PIPELINING) != 0)
        envelopePipelined(r, mail, rcpt, o);
    else
        envelopeInSteps(r, mail, rcpt, o);
    if (o->result != MAIL_SENT)
        return;
    int last = doSendBody(r, body, from, to, subject, info);
    if (last < 0) {
        endAt(o, MAIL_LOST, STEP_MESSAGE, r->why);
        return;
    }
    endData(r, last, o);
}
