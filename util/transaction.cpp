// Runs one message transaction: the envelope one step at a time, or in one
// write where the relay offers PIPELINING; the message data; the end-of-data
// mark and the verdict. It ends in one outcome, and says why: the reply's
// first line or the lost connection's cause. Where the relay offers
// PIPELINING, the next message's envelope may go out in the mark's write;
// its replies are judged after the verdict, into an outcome of its own.
// Only a 5xx is a verdict against the message (but "530", authentication
// required, which defers it) and only a 4xx a deferral; after either inside
// an open transaction the relay is told to forget it. The replies to one
// write are all read before any of them counts: one that its step cannot
// have, or one more than the commands, puts the whole write out of step,
// and none of them is a verdict. A body that changed while it was sent is
// never ended with the mark: the connection is dropped, and the message is
// lost to this run.

#include <cstdio>
#include <cstring>

#include "connection.h"
#include "transaction.h"

namespace {

void endAt(Outcome* o, int result, int step, const char* why)
{
    o->result = result;
    o->step = step;
    snprintf(o->why, sizeof o->why, "%s", why);
}

// What a step's answer makes of the message: no verdict yet where the step
// went as it should. Only a 5xx is a verdict against the message, and only
// a 4xx a deferral; "421", and any reply the step cannot have (another
// class, no code, lines that disagree), mean that the dialogue can no
// longer be trusted: the connection is lost, and the message waits for the
// next run. A "530" (RFC 4954: authentication required) is about the
// session, not the message: it waits as a deferred one does.
int resultOf(int said, const Reply* reply)
{
    switch (said) {
    case SAID_YES:
        return MAIL_PENDING;
    case SAID_LATER:
        return MAIL_DEFERRED;
    case SAID_NO:
        return strncmp(reply->line, "530", 3) == 0 ? MAIL_DEFERRED : MAIL_REFUSED;
    default:
        return MAIL_LOST;
    }
}

// Why a step came to what it did, for a report line: the reply's first
// line, what was wrong with the reply, or why the connection was lost.
void sayWhyOf(char* why, size_t size, const Relay* r, int said, const Reply* reply)
{
    const char* line = reply->line[0] != '\0' ? reply->line : "(empty line)";
    if (noReply(said))
        snprintf(why, size, "%s", r->why);
    else if (said == SAID_ODD && !reply->closing)
        sayReason(why, size, "unexpected reply", line, strnlen(line, TRANSACTION_QUOTE));
    else
        snprintf(why, size, "%s", reply->line);
}

// A lost connection at `step`: the outcome, unless an earlier reply gave
// the verdict; then the verdict stands and the reset counts as failed.
void loseAt(Outcome* o, int step, const char* why)
{
    if (o->result == MAIL_PENDING)
        endAt(o, MAIL_LOST, step, why);
    else
        o->resetFailed = 1;
}

// Bytes that came when no reply was due lose the connection at `step`.
void loseUnasked(const Relay* r, Outcome* o, int step, const char* text, size_t n)
{
    char why[VERDICT_SIZE];
    sayUnasked(r, why, sizeof why, text, n);
    loseAt(o, step, why);
}

// Asks one step and judges its answer into *o: the first answer that is
// not as expected is the verdict. Returns the step's own result.
int judgeNext(Relay* r, const Ask* a, Outcome* o)
{
    Reply reply;
    int said = askRelay(r, a, &reply);
    char why[VERDICT_SIZE];
    sayWhyOf(why, sizeof why, r, said, &reply);
    int result = resultOf(said, &reply);
    if (result == MAIL_LOST)
        loseAt(o, a->step, why);
    else if (o->result == MAIL_PENDING)
        endAt(o, result, a->step, why);
    return result;
}

// One step's command asked alone, judged into *o.
int judgeStep(Relay* r, int step, const char* command, Outcome* o)
{
    const Ask a = {step, command, nullptr, nullptr, 0};
    return judgeNext(r, &a, o);
}

// Before a step's command: whatever the relay sent meanwhile was asked for
// by nothing. Returns 1, with the connection lost at `step`, when it did.
int strayReply(Relay* r, int step, Outcome* o)
{
    char seen[VERDICT_SIZE];
    ssize_t n = peekUnread(r, seen, sizeof seen);
    if (n <= 0)
        return 0;
    loseUnasked(r, o, step, seen, static_cast<size_t>(n));
    return 1;
}

// After a refusal inside an open transaction the relay must forget it, or it
// refuses every later "mail from" on this connection.
void resetTransaction(Relay* r, Outcome* o)
{
    const Ask reset = {STEP_RSET, STEPS[STEP_RSET].command, nullptr, nullptr, 0};
    Reply reply;
    if (askRelay(r, &reset, &reply) != SAID_YES)
        o->resetFailed = 1;
}

int hasLineBreak(const char* s)
{
    return strpbrk(s, "\r\n") != nullptr;
}

// The envelope one step at a time: after a refusal at "rcpt to" or "data"
// the relay must forget the transaction.
void envelopeInSteps(Relay* r, const char* mail, const char* rcpt, Outcome* o)
{
    if (judgeStep(r, STEP_MAIL_FROM, mail, o) != MAIL_PENDING)
        return;
    if (judgeStep(r, STEP_RCPT_TO, rcpt, o) == MAIL_PENDING)
        judgeStep(r, STEP_DATA, STEPS[STEP_DATA].command, o);
    if (o->result == MAIL_REFUSED || o->result == MAIL_DEFERRED)
        resetTransaction(r, o);
}

// A "data" that a relay took after an earlier refusal, ended empty by the
// lone end-of-data mark. Returns 0 when the relay answered it, -1 when the
// connection was lost.
int endEmpty(Relay* r)
{
    const Ask a = {STEP_DATA_END, FRAMING.markAfterLineEnd, nullptr, nullptr, 0};
    Reply reply;
    int said = askRelay(r, &a, &reply);
    return resultOf(said, &reply) == MAIL_LOST ? -1 : 0;
}

// The envelope's commands gathered for one write, not yet flushed.
int sendEnvelope(Relay* r, const Envelope* e)
{
    if (sendRequest(r, e->mail) < 0 || sendRequest(r, e->rcpt) < 0)
        return -1;
    return sendRequest(r, STEPS[STEP_DATA].command);
}

// The most commands one write holds: the end-of-data mark, then the next
// message's "mail from", "rcpt to" and "data".
const int GROUP_MOST = 4;

// The replies to commands sent in one write, as far as they were read:
// each one's step, what it makes of the message, whether it is "421", and
// why, for a report line. The group is out of step (offStep: the reply
// that shows it, else -1) when a reply is one its step cannot have, or
// more replies came than commands.
struct Heard {
    int count;
    int offStep;
    int step[GROUP_MOST];
    int result[GROUP_MOST];
    int closing[GROUP_MOST];
    char why[GROUP_MOST][VERDICT_SIZE];
};

// Reads the replies to the n commands of one write in order from *rest,
// until one ends the dialogue (a loss, "421", a reply out of step) or all
// are read; then any bytes left over are a reply that nothing asked for.
void hearGroup(Relay* r, const int* steps, int n, Unread* rest, Heard* h)
{
    h->count = 0;
    h->offStep = -1;
    for (int i = 0; i < n; i++) {
        const Ask a = {steps[i], nullptr, rest, nullptr, 0};
        Reply reply;
        int said = askRelay(r, &a, &reply);
        h->step[i] = steps[i];
        h->result[i] = resultOf(said, &reply);
        h->closing[i] = reply.closing;
        sayWhyOf(h->why[i], sizeof h->why[i], r, said, &reply);
        h->count = i + 1;
        if (said == SAID_ODD && !reply.closing)
            h->offStep = i;
        if (h->result[i] == MAIL_LOST)
            return;
    }
    if (rest->at < rest->len) {
        size_t k = rest->len - rest->at;
        h->offStep = n - 1;
        sayUnasked(r, h->why[n - 1], sizeof h->why[n - 1], rest->buf + rest->at, k);
    }
}

// An envelope's replies, from h's reply `first` on, judged into *o as in
// steps: the first that is not as expected is the verdict, and a loss after
// it counts as a failed reset. A relay that takes "data" after an earlier
// refusal gets the lone end-of-data mark; then "rset" as in steps.
void takeEnvelope(Relay* r, const Heard* h, int first, Outcome* o)
{
    int last = MAIL_PENDING;
    for (int i = first; i < h->count; i++) {
        last = h->result[i];
        if (last == MAIL_LOST) {
            loseAt(o, h->step[i], h->why[i]);
            return;
        }
        if (last != MAIL_PENDING && o->result == MAIL_PENDING)
            endAt(o, last, h->step[i], h->why[i]);
    }
    if (o->result == MAIL_PENDING)
        return;
    if (last == MAIL_PENDING && endEmpty(r) < 0) {  // "data" was taken after all
        o->resetFailed = 1;
        return;
    }
    if (o->step != STEP_MAIL_FROM)
        resetTransaction(r, o);
}

// The replies to an envelope sent in one write, read in order from *rest
// on, and judged once all are read: out of step, the connection is lost.
void judgeEnvelope(Relay* r, Unread* rest, Outcome* o)
{
    const int steps[] = {STEP_MAIL_FROM, STEP_RCPT_TO, STEP_DATA};
    Heard h;
    hearGroup(r, steps, 3, rest, &h);
    if (h.offStep >= 0)
        endAt(o, MAIL_LOST, h.step[h.offStep], h.why[h.offStep]);
    else
        takeEnvelope(r, &h, 0, o);
}

// The envelope in one write where the relay offers PIPELINING (RFC 2920).
void envelopePipelined(Relay* r, const Envelope* e, Outcome* o)
{
    if (sendEnvelope(r, e) < 0) {
        endAt(o, MAIL_LOST, STEP_MAIL_FROM, r->why);
        return;
    }
    Unread rest = {};
    judgeEnvelope(r, &rest, o);
}

// The verdict on the message: the first reply after its mark. Once the mark
// went out, a connection lost without a verdict may have delivered the
// message (but not one the relay closed with "421"), and so may a group
// out of step, whose replies cannot be told apart.
void takeVerdict(const Heard* h, Outcome* o)
{
    if (h->offStep >= 0) {
        endAt(o, MAIL_LOST, STEP_DATA_END, h->why[h->offStep]);
        o->markSent = 1;
        return;
    }
    int result = h->result[0];
    endAt(o, result == MAIL_PENDING ? MAIL_SENT : result, STEP_DATA_END, h->why[0]);
    o->markSent = result == MAIL_LOST && !h->closing[0];
}

// The next message's replies, which follow the verdict on this one: judged
// only while the connection can be trusted, else the next message meets
// the same loss at its "mail from".
void judgeAhead(Relay* r, const Heard* h, const Outcome* o, Ahead* next)
{
    next->o = Outcome{};
    if (o->result == MAIL_LOST)
        endAt(&next->o, MAIL_LOST, STEP_MAIL_FROM, o->why);
    else
        takeEnvelope(r, h, 1, &next->o);
}

// The end-of-data mark, and the verdict on the message within its limit.
// With `next`, the next message's envelope goes in the mark's write (RFC
// 2920: the message data may start a group, which "data" ends); all four
// replies are read before the verdict counts, and the envelope's are
// judged after it.
void endData(Relay* r, int last, Ahead* next, Outcome* o)
{
    if (strayReply(r, STEP_DATA_END, o))
        return;
    const char* mark = last == '\n' ? FRAMING.markAfterLineEnd : FRAMING.markMidLine;
    if (next != nullptr)
        next->sent = 1;
    const int steps[] = {STEP_DATA_END, STEP_MAIL_FROM, STEP_RCPT_TO, STEP_DATA};
    Heard h;
    Unread rest = {};
    if (sendRequest(r, mark) < 0 || (next != nullptr && sendEnvelope(r, &next->env) < 0) ||
        flushRelay(r) < 0) {
        endAt(o, MAIL_LOST, STEP_DATA_END, r->why);
    } else {
        hearGroup(r, steps, next != nullptr ? GROUP_MOST : 1, &rest, &h);
        takeVerdict(&h, o);
    }
    if (next != nullptr)
        judgeAhead(r, &h, o, next);
}

// "mail from", with BODY=8BITMIME for a body that goes out 8-bit (BODY_8BIT)
// to a relay that offers it.
const char* mailFromCommand(const Relay* r, const MessageInfo* info)
{
    if (info->coding != BODY_8BIT || (r->offers & OFFERS_8BITMIME) == 0)
        return STEPS[STEP_MAIL_FROM].command;
    return FRAMING.mailFrom8bit;
}

// The envelope's commands for a message to this relay. Returns 0, or -1
// with the message unsendable in *o.
int buildEnvelope(const Relay* r, const Mail* m, Envelope* e, Outcome* o)
{
    *o = Outcome{};
    if (hasLineBreak(m->from) || hasLineBreak(m->to)) {
        endAt(o, MAIL_UNSENDABLE, STEP_MAIL_FROM, "address holds a line break");
        return -1;
    }
    if (buildCommand(e->mail, sizeof e->mail, mailFromCommand(r, &m->info), m->from) < 0 ||
        buildCommand(e->rcpt, sizeof e->rcpt, STEPS[STEP_RCPT_TO].command, m->to) < 0) {
        endAt(o, MAIL_UNSENDABLE, STEP_MAIL_FROM, "address too long");
        return -1;
    }
    return 0;
}

}  // namespace

// Whether the next message, which goes to nextRelay, may have its envelope
// sent behind this one's end-of-data mark on r: only where r offers
// PIPELINING and the next message goes to r too. Returns 1 or 0.
int mayFollow(const Relay* r, const Relay* nextRelay)
{
    return (r->offers & OFFERS_PIPELINING) != 0 && nextRelay == r;
}

// The next message's envelope made ready, before this message's end of
// data, to follow its mark on r. Returns next, or nullptr when the message
// cannot be sent: it waits for its turn, which says why.
Ahead* readyToFollow(const Relay* r, const Mail* m, Ahead* next)
{
    Outcome unsendable;
    return buildEnvelope(r, m, &next->env, &unsendable) < 0 ? nullptr : next;
}

// Runs one message transaction and says in *o what became of it. next,
// when not nullptr, is the message to follow on this connection (see
// finishMail).
void doSendMail(Relay* r, const Mail* m, Ahead* next, Outcome* o)
{
    Envelope e;
    if (buildEnvelope(r, m, &e, o) < 0 || strayReply(r, STEP_MAIL_FROM, o))
        return;
    if ((r->offers & OFFERS_PIPELINING) != 0)
        envelopePipelined(r, &e, o);
    else
        envelopeInSteps(r, e.mail, e.rcpt, o);
    finishMail(r, m, next, o);
}

// The rest of a transaction whose envelope was judged into *o: the data and
// its verdict. Where the relay offers PIPELINING, next's envelope goes out
// behind the end-of-data mark, and next->sent is set when it did.
void finishMail(Relay* r, const Mail* m, Ahead* next, Outcome* o)
{
    if (o->result != MAIL_PENDING)
        return;
    int last = doSendBody(r, m);
    if (last == BODY_CHANGED) {
        endAt(o, MAIL_LOST, STEP_MESSAGE, "the body changed while it was sent");
        abandonMailServer(r);
        return;
    }
    if (last < 0) {
        endAt(o, MAIL_LOST, STEP_MESSAGE, r->why);
        return;
    }
    endData(r, last, (r->offers & OFFERS_PIPELINING) != 0 ? next : nullptr, o);
}
