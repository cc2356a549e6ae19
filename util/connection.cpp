// Opens a relay connection within CONNECT_TIMEOUT and greets it: "helo" in
// the relays' dialect; "ehlo" in standard framing, then STARTTLS and AUTH as
// the relay's settings ask, never a fall-back to clear text; TLS from the
// first byte before the greeting. Ends it with quit, without waiting for
// the reply.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "auth.h"
#include "connection.h"
#include "dialogue.h"
#include "tls.h"

namespace {

// How a connect under way ended within CONNECT_TIMEOUT: 0, or the error
// number.
int connectResult(int sock)
{
    int ready = waitReady(sock, POLLOUT, nowMillis() + CONNECT_TIMEOUT * 1000LL);
    if (ready <= 0)
        return ready == 0 ? ETIMEDOUT : -ready;
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

// Connects within CONNECT_TIMEOUT. The socket stays non-blocking: every
// later wait on it is a poll with its own limit.
int openSocket(const Relay* r)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        diagnoseError("socket", errno);
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(r->port));
    sin.sin_addr.s_addr = inet_addr(r->address);

    int one = 1;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR)
        err = connectResult(sock);
    if (err != 0) {
        diagnoseError(r->address, err);
        close(sock);
        return -1;
    }
    return sock;
}

const int GREET_QUIET = -1;  // failed: the caller says what it says today
const int GREET_SAY = -2;    // failed: the reason in the relay record, to report

// ehlo (after TLS, again), STARTTLS, AUTH, as the relay's settings ask.
int greetSecurely(Relay* r, Reply* reply)
{
    int secured = r->tls != TLS_OFF || r->authFile[0] != '\0';
    int said = askStep(r, STEP_EHLO, MAIL_DOMAIN, reply);
    r->offers = said == SAID_YES ? reply->offers : 0;
    if (said != SAID_YES && !noReply(said) && !secured)
        return askStep(r, STEP_HELO, MAIL_DOMAIN, reply) == SAID_YES ? 0 : GREET_QUIET;
    if (said != SAID_YES)
        return GREET_QUIET;
#if TLS_USED
    if (r->tls == TLS_STARTTLS) {
        if ((reply->offers & OFFERS_STARTTLS) == 0) {
            sayWhy(r, "STARTTLS not offered");
            return GREET_SAY;
        }
        said = askStep(r, STEP_STARTTLS, "", reply);
        if (said != SAID_YES && !noReply(said))
            sayReason(r->why, sizeof r->why, "STARTTLS refused", reply->line,
                      strnlen(reply->line, REASON_QUOTE));
        if (said != SAID_YES || startTls(r) < 0)
            return noReply(said) && r->ssl == nullptr ? GREET_QUIET : GREET_SAY;
        if (askStep(r, STEP_EHLO, MAIL_DOMAIN, reply) != SAID_YES)
            return GREET_QUIET;
        r->offers = reply->offers;  // what it offers inside TLS
    }
    if (r->authFile[0] != '\0' && authenticate(r, reply->offers) < 0)
        return GREET_SAY;
#endif
    return 0;
}

// The greeting and the introduction: "helo" in the relays' dialect, "ehlo"
// in standard framing; TLS from the first byte before the greeting.
int greet(Relay* r)
{
    Reply reply = {};
#if TLS_USED
    if (r->tls == TLS_FIRST_BYTE && startTls(r) < 0)
        return GREET_SAY;
#endif
    const Ask greeting = {STEP_GREETING, nullptr, nullptr, nullptr, 0};
    if (askRelay(r, &greeting, &reply) != SAID_YES)
        return GREET_QUIET;
    if (!STANDARD_SMTP)
        return askStep(r, STEP_HELO, MAIL_DOMAIN, &reply) == SAID_YES ? 0 : GREET_QUIET;
    return greetSecurely(r, &reply);
}

void closeRelay(Relay* r)
{
#if TLS_USED
    endTls(r);
#endif
    close(r->sock);
    r->sock = -1;
    r->pending = 0;
}

}  // namespace

// Opens and greets the relay's connection. Returns 0, or -1 with no
// connection. The socket's and the connect's failures are reported here, and
// why TLS or AUTH failed; the rest is for the caller to say.
int connectMailServer(Relay* r)
{
    r->sock = openSocket(r);
    if (r->sock < 0)
        return -1;
    int g = greet(r);
    if (g == GREET_SAY)
        fprintf(stderr, "%s: %s\n", r->address, r->why);
    if (g != 0) {
        closeRelay(r);
        return -1;
    }
    return 0;
}

void disconnectMailServer(Relay* r)
{
    sendRequest(r, STEPS[STEP_QUIT].command);
    flushRelay(r);
    closeRelay(r);
}
