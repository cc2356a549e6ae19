// One message transaction over a greeted connection, and what became of it
// (transaction.cpp).
#ifndef LARKPOST_UTIL_TRANSACTION_H
#define LARKPOST_UTIL_TRANSACTION_H

#include "dialogue.h"
#include "message.h"

// What became of one message; MAIL_PENDING while no step has given a
// verdict yet, never once the transaction is over.
enum { MAIL_PENDING, MAIL_SENT, MAIL_REFUSED, MAIL_DEFERRED, MAIL_UNSENDABLE, MAIL_LOST };

struct Outcome {
    int result;
    int step;         // where it ended
    int resetFailed;  // a refusal, then the connection was lost at its rset
    int markSent;     // lost after the whole end-of-data mark went out
    char why[VERDICT_SIZE];
};

void doSendMail(Relay* r, int body, const char* from, const char* to, const char* subject,
                const MessageInfo* info, Outcome* o);

#endif
