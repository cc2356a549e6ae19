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
// offers PIPELINING. Once `sent`, `o` is what the envelope's replies made
// of it (MAIL_PENDING: its data is to follow, by finishMail).
struct Ahead {
    Envelope env;
    int sent;
    Outcome o;
};

// 0 with the commands in *e, or -1 with the message unsendable in *o.
int buildEnvelope(const Relay* r, const char* from, const char* to, const MessageInfo* info,
                  Envelope* e, Outcome* o);
// One transaction; returns nothing: its verdict is in *o, never MAIL_PENDING.
void doSendMail(Relay* r, int body, const char* from, const char* to, const char* subject,
                const MessageInfo* info, Ahead* next, Outcome* o);
// The data and its verdict after a judged envelope, into *o; returns nothing.
void finishMail(Relay* r, int body, const char* from, const char* to, const char* subject,
                const MessageInfo* info, Ahead* next, Outcome* o);

#endif
