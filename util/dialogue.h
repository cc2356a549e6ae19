// The steps of the relay dialogue: each one's command, the class of reply
// it expects, its time limit and its name in report lines; and the one way
// a step's command is sent and its reply judged (dialogue.cpp).
#ifndef LARKPOST_UTIL_DIALOGUE_H
#define LARKPOST_UTIL_DIALOGUE_H

#include <cstddef>

#include "reply.h"

enum {
    STEP_GREETING,
    STEP_HELO,
    STEP_EHLO,
    STEP_STARTTLS,
    STEP_AUTH_PLAIN,
    STEP_AUTH_LOGIN,
    STEP_AUTH_USER,  // after "auth login"
    STEP_AUTH_PASSWORD,
    STEP_MAIL_FROM,
    STEP_RCPT_TO,
    STEP_DATA,
    STEP_MESSAGE,   // header block and body: writes only
    STEP_DATA_END,  // the end-of-data mark and the verdict on the message
    STEP_RSET,
    STEP_QUIT,  // its reply is not read
    STEP_COUNT
};

struct Step {
    const char* command;  // nullptr: nothing of its own is sent
    int expect;
    int seconds;  // for the reply; every write has WRITE_TIMEOUT
    const char* name;
    // Inside a transaction and in AUTH, where a loose reading could lose
    // mail, a reply counts only with a whole reply code on every line, and
    // bytes after it are a reply nobody asked for; the greeting, helo, ehlo
    // and STARTTLS take any reply of their class, and drop what follows it.
    // No step takes a reply whose lines carry different codes.
    int strict;
};

extern const Step STEPS[STEP_COUNT];

// What a step came to: a reply of the class it expects; a 4xx, or a 5xx
// (with a whole code, and not "421"); any other reply ("421", another
// class, no code, lines that disagree); no reply to judge, as the
// connection was lost or bytes came that nobody asked for; or its command
// could not go out. The last two say why in the relay record.
enum { SAID_YES, SAID_LATER, SAID_NO, SAID_ODD, SAID_LOST, SAID_UNSENT };

inline int noReply(int said)
{
    return said == SAID_LOST || said == SAID_UNSENT;
}

// One step to ask the relay: the command that goes out for it, and where
// its reply is read from.
struct Ask {
    int step;
    const char* command;  // nullptr: nothing to send (the greeting, a reply to one sent before)
    Unread* rest;         // replies to one write, read so far; nullptr: one reply to one command
    char* secret;         // the command's own buffer when it holds a secret, else nullptr:
    size_t secretSize;    // it and the outbox are wiped once the command went out
};

// What a reason from a transaction quotes of a relay's bytes, and the words
// for bytes that came when no reply was due.
const size_t TRANSACTION_QUOTE = 170;
inline constexpr const char* UNASKED = "reply not asked for";

// 0 with the command in buf, or -1 when it would not fit.
int buildCommand(char* buf, size_t size, const char* format, const char* arg);
// "reply not asked for: <the relay's bytes>" into why; returns nothing.
void sayUnasked(const Relay* r, char* why, size_t size, const char* text, size_t n);
// Gathers request for the next write: 0, or -1 with why in the relay record.
int sendRequest(Relay* r, const char* request);
// One step asked and its reply judged: a SAID_* value (SAID_LOST, SAID_UNSENT with why).
int askRelay(Relay* r, const Ask* a, Reply* reply);
// A step's own command with arg, asked alone: a SAID_* value, as askRelay.
int askStep(Relay* r, int step, const char* arg, Reply* reply);

#endif
