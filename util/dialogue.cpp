// The step table, and a command built, sent and answered: a command that
// would not fit its buffer is never sent cut, as it would lose its line end.

#include <cstdio>
#include <cstring>

#include "dialogue.h"

const Step STEPS[STEP_COUNT] = {
    {nullptr, 2, REPLY_TIMEOUT, "greeting"},
    {FRAMING.helo, 2, REPLY_TIMEOUT, "helo"},
    {FRAMING.ehlo, 2, REPLY_TIMEOUT, "ehlo"},
    {FRAMING.starttls, 2, REPLY_TIMEOUT, "starttls"},
    // SASL mechanism names are upper case (RFC 4422); some relays match them
    // exactly as written.
    {"auth PLAIN %s\r\n", 2, REPLY_TIMEOUT, "auth"},
    {"auth LOGIN\r\n", 3, REPLY_TIMEOUT, "auth"},
    {"%s\r\n", 3, REPLY_TIMEOUT, "auth"},
    {"%s\r\n", 2, REPLY_TIMEOUT, "auth"},
    {FRAMING.mailFrom, 2, REPLY_TIMEOUT, "mail from"},
    {FRAMING.rcptTo, 2, REPLY_TIMEOUT, "rcpt to"},
    {FRAMING.data, 3, REPLY_TIMEOUT, "data"},
    {nullptr, 0, 0, "message data"},
    {nullptr, 2, DATA_END_TIMEOUT, "end of data"},  // the longest wait
    {FRAMING.rset, 2, REPLY_TIMEOUT, "rset"},
    {FRAMING.quit, 0, 0, "quit"},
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

int waitReply(Relay* r)
{
    Reply reply = {};
    return readReply(r, REPLY_TIMEOUT, &reply) < 0 ? -1 : reply.code;
}

int sendRequest(Relay* r, const char* request)
{
    return sendBytes(r, request, strlen(request));
}

// One step of the greeting: its command (with arg) and its reply. Returns 0
// when the reply has the step's class, 1 for another class, -1 when the
// connection is lost.
int converse(Relay* r, int step, const char* arg, Reply* reply)
{
    char command[REQUEST_SIZE];
    *reply = Reply{};
    if (buildCommand(command, sizeof command, STEPS[step].command, arg) < 0)
        return -1;
    if (sendRequest(r, command) < 0 || readReply(r, STEPS[step].seconds, reply) < 0)
        return -1;
    return reply->code == STEPS[step].expect ? 0 : 1;
}
