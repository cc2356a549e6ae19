// The steps of the relay dialogue: each one's command, the class of reply
// it expects, its time limit and its name in report lines (dialogue.cpp).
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
    STEP_AUTH_USER,      // after "auth login"
    STEP_AUTH_PASSWORD,
    STEP_MAIL_FROM,
    STEP_RCPT_TO,
    STEP_DATA,
    STEP_MESSAGE,   // header block and body: writes only
    STEP_DATA_END,  // the end-of-data mark and the verdict on the message
    STEP_RSET,
    STEP_QUIT,      // its reply is not read
    STEP_COUNT
};

struct Step {
    const char* command;  // nullptr: nothing of its own is sent
    int expect;
    int seconds;          // for the reply; every write has WRITE_TIMEOUT
    const char* name;
};

extern const Step STEPS[STEP_COUNT];

int buildCommand(char* buf, size_t size, const char* format, const char* arg);
int waitReply(Relay* r);
int sendRequest(Relay* r, const char* request);
int converse(Relay* r, int step, const char* arg, Reply* reply);

#endif
