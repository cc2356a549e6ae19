// One message transaction over a greeted connection, and what became of it
// (transaction.cpp).
#ifndef LARKPOST_UTIL_TRANSACTION_H
#define LARKPOST_UTIL_TRANSACTION_H

#include "dialogue.h"
#include "message.h"

// What became of one message; MAIL_PENDING while no step has given a
// verdict yet, and in an Ahead's outcome whose envelope was taken, its data
// to follow. doSendMail and finishMail never leave it in *o; the run keeps
// the batch for one all the same (decide), so that no mail can go unsaid.
enum { MAIL_PENDING, MAIL_SENT, MAIL_REFUSED, MAIL_DEFERRED, MAIL_UNSENDABLE, MAIL_LOST };

struct Outcome {
    int result;
    int step;         // where it ended
    int resetFailed;  // a refusal, then the connection was lost at its rset
    int markSent;     // lost after the whole end-of-data mark went out
    char why[VERDICT_SIZE];
};

// A message's envelope commands, built before its transaction begins.
struct Envelope {
    char mail[REQUEST_SIZE];
    char rcpt[REQUEST_SIZE];
};

// The next message on the same connection: its envelope, ready before this
// message's end-of-data mark, goes out behind the mark where the relay
// offers PIPELINING. `sent` is set by the transaction that sent it there,
// and cleared by its caller, which passes it with `sent` clear; once it is
// set, `o` is what the envelope's replies made of it (MAIL_PENDING: its
// data is to follow, by finishMail).
struct Ahead {
    Envelope env;
    int sent;
    Outcome o;
};

// 1 when the next message, going to nextRelay, may follow this one's mark on r, else 0.
int mayFollow(const Relay* r, const Relay* nextRelay);
// next with m's envelope in it, or nullptr when m cannot be sent (its own turn says why).
Ahead* readyToFollow(const Relay* r, const Mail* m, Ahead* next);
// One transaction; returns nothing: its verdict is in *o.
void doSendMail(Relay* r, const Mail* m, Ahead* next, Outcome* o);
// The data and its verdict after a judged envelope, into *o; returns nothing.
void finishMail(Relay* r, const Mail* m, Ahead* next, Outcome* o);

#endif
