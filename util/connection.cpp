// Opens a relay connection within CONNECT_TIMEOUT and greets it: "helo" in
// the relays' dialect; "ehlo" in standard framing, then STARTTLS and AUTH as
// the relay's settings ask, never a fall-back to clear text; TLS from the
// first byte before the greeting. A relay given by host name is looked up
// at each connection, within CONNECT_TIMEOUT, and tried at up to four of
// its addresses, IPv6 and IPv4 in turn (resolve.h). A relay that cannot
// be reached, or does not greet, is said in one line for each address:
// its address (or "name[address]") and why, or "socket" and why when no
// socket could be made; a name without an address is said in one line.
// Ends it with quit, without waiting for the reply.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "auth.h"
#include "connection.h"
#include "dialogue.h"
#include "resolve.h"
#include "say.h"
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

// The relay's address and port: an IPv6 address when it reads as one, else
// the dotted quad that isAddressLiteral() found. Returns the address's
// length.
socklen_t relayAddress(const Relay* r, struct sockaddr_storage* ss)
{
    memset(ss, 0, sizeof *ss);
    struct sockaddr_in6* sin6 = reinterpret_cast<struct sockaddr_in6*>(ss);
    if (inet_pton(AF_INET6, r->address, &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(r->port));
        return sizeof *sin6;
    }
    struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(r->port));
    sin->sin_addr.s_addr = inet_addr(r->address);
    return sizeof *sin;
}

// Where the relay is tried: its address as the build gives it, or the
// addresses its host name has now. Their count, or -1 after the line that
// says why there are none.
int relayAddresses(const Relay* r, RelayAddresses* found)
{
    if (!isAddressLiteral(r->address))
        return resolveRelay(r->address, r->port, CONNECT_TIMEOUT, found);
    found->length[0] = relayAddress(r, &found->address[0]);
    found->count = 1;
    return 1;
}

// How a line names the relay at one of its addresses: as the build gives
// it, or "name[address]" for an address its name has.
void showAddress(const Relay* r, const struct sockaddr_storage* ss, char* out, size_t size)
{
    char text[INET6_ADDRSTRLEN] = "";
    const void* bytes =
        ss->ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in6*>(ss)->sin6_addr)
            : &reinterpret_cast<const struct sockaddr_in*>(ss)->sin_addr;
    if (isAddressLiteral(r->address) ||
        inet_ntop(ss->ss_family, bytes, text, sizeof text) == nullptr)
        snprintf(out, size, "%s", r->address);
    else
        snprintf(out, size, "%s[%s]", r->address, text);
}

// Connects within CONNECT_TIMEOUT to one address, shown as the lines name
// it. The socket stays non-blocking: every later wait on it is a poll with
// its own limit, until blockReads below.
int openSocket(const struct sockaddr_storage* ss, socklen_t len, const char* shown)
{
    int sock = socket(ss->ss_family, SOCK_STREAM, 0);
    if (sock < 0) {
        diagnoseError("socket", errno);
        return -1;
    }
    int one = 1;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = connect(sock, reinterpret_cast<const struct sockaddr*>(ss), len) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR)
        err = connectResult(sock);
    if (err != 0) {
        diagnoseError(shown, err);
        close(sock);
        return -1;
    }
    return sock;
}

// Why a step of the greeting failed, in the relay record, as its line on
// stderr gives it: the reply of a refusal (any 4xx or 5xx, "421" too);
// else, for the greeting, that none came, or for a later step that the
// connection was lost there, with the cause the read or write wrote or the
// reply that the step cannot have.
void sayGreetFailed(Relay* r, int step, int said, const Reply* reply)
{
    int refused = !noReply(said) && reply->coded && (reply->code == 4 || reply->code == 5);
    const char* odd = noReply(said) ? "" : ": unexpected reply";
    char what[64];
    if (refused)
        snprintf(what, sizeof what, "%s refused", STEPS[step].name);
    else if (step == STEP_GREETING)
        snprintf(what, sizeof what, "no greeting%s", odd);
    else
        snprintf(what, sizeof what, "connection lost at %s%s", STEPS[step].name, odd);
    char was[sizeof r->why];
    memcpy(was, r->why, sizeof was);
    const char* text =
        noReply(said) ? was : (reply->line[0] != '\0' ? reply->line : "(empty line)");
    sayReason(r->why, sizeof r->why, what, text, strnlen(text, REASON_QUOTE));
}

// The greeting (arg nullptr) or helo or ehlo with arg. Returns what it
// said; anything but SAID_YES with why in the relay record.
int greetStep(Relay* r, int step, const char* arg, Reply* reply)
{
    const Ask greeting = {STEP_GREETING, nullptr, nullptr, nullptr, 0};
    int said = arg == nullptr ? askRelay(r, &greeting, reply) : askStep(r, step, arg, reply);
    if (said != SAID_YES)
        sayGreetFailed(r, step, said, reply);
    return said;
}

#if TLS_USED
// STARTTLS, then the handshake, then ehlo again inside TLS. Returns 0, or
// -1 with why in the relay record.
int secureChannel(Relay* r, Reply* reply)
{
    if ((reply->offers & OFFERS_STARTTLS) == 0) {
        sayWhy(r, "STARTTLS not offered");
        return -1;
    }
    int said = askStep(r, STEP_STARTTLS, "", reply);
    if (noReply(said))
        sayGreetFailed(r, STEP_STARTTLS, said, reply);
    else if (said != SAID_YES)
        sayReason(r->why, sizeof r->why, "STARTTLS refused", reply->line,
                  strnlen(reply->line, REASON_QUOTE));
    if (said != SAID_YES || startTls(r) < 0)
        return -1;
    if (greetStep(r, STEP_EHLO, MAIL_DOMAIN, reply) != SAID_YES)
        return -1;
    r->offers = reply->offers;  // what it offers inside TLS
    return 0;
}
#endif

// ehlo (after TLS, again), STARTTLS, AUTH, as the relay's settings ask: a
// relay without either that refuses ehlo is greeted with helo. Returns 0,
// or -1 with why in the relay record.
int greetSecurely(Relay* r, Reply* reply)
{
    int secured = r->tls != TLS_OFF || r->authFile[0] != '\0';
    int said = greetStep(r, STEP_EHLO, MAIL_DOMAIN, reply);
    r->offers = said == SAID_YES ? reply->offers : 0;
    if (said != SAID_YES && !noReply(said) && !secured)
        return greetStep(r, STEP_HELO, MAIL_DOMAIN, reply) == SAID_YES ? 0 : -1;
    if (said != SAID_YES)
        return -1;
#if TLS_USED
    if (r->tls == TLS_STARTTLS && secureChannel(r, reply) < 0)
        return -1;
    if (r->authFile[0] != '\0' && authenticate(r, reply->offers) < 0)
        return -1;
#endif
    return 0;
}

// The greeting and the introduction: "helo" in the relays' dialect, "ehlo"
// in standard framing; TLS from the first byte before the greeting.
// Returns 0, or -1 with why in the relay record.
int greet(Relay* r)
{
    Reply reply = {};
#if TLS_USED
    if (r->tls == TLS_FIRST_BYTE && startTls(r) < 0)
        return -1;
#endif
    if (greetStep(r, STEP_GREETING, nullptr, &reply) != SAID_YES)
        return -1;
    if (!STANDARD_SMTP)
        return greetStep(r, STEP_HELO, MAIL_DOMAIN, &reply) == SAID_YES ? 0 : -1;
    return greetSecurely(r, &reply);
}

// A clear-text relay's socket reads blocking, READ_SLICE at a time, so that
// a reply in lock-step is waited for and read by one call. Writes and peeks
// still never block (MSG_DONTWAIT). TLS keeps the socket non-blocking: its
// library writes and reads more than it is asked to. Returns 1 when reads
// now block, 0 when they stay as they were.
int blockReads(int sock, int tls)
{
    struct timeval slice = {READ_SLICE / 1000, static_cast<suseconds_t>(READ_SLICE % 1000) * 1000};
    if (tls != TLS_OFF || setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0)
        return 0;
    int flags = fcntl(sock, F_GETFL);
    return flags >= 0 && fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void closeRelay(Relay* r)
{
#if TLS_USED
    endTls(r);
#endif
    close(r->sock);
    r->sock = -1;
    r->readsBlock = 0;
    dropUnsent(r);
    forgetSecrets(&r->sent);
}

// Opens and greets the relay at one of its addresses. Returns 0, or -1
// with no connection after the line that says why.
int connectAddress(Relay* r, const RelayAddresses* found, int i)
{
    char shown[PATH_SHOWN];
    showAddress(r, &found->address[i], shown, sizeof shown);
    r->sock = openSocket(&found->address[i], found->length[i], shown);
    if (r->sock < 0)
        return -1;
    r->readsBlock = blockReads(r->sock, r->tls);
    if (greet(r) < 0) {
        say(SAY_DIAGNOSTIC, "%s: %s", shown, r->why);
        closeRelay(r);
        return -1;
    }
    return 0;
}

}  // namespace

// Opens and greets the relay's connection, at each of its addresses in
// turn until one greets. Returns 0, or -1 with no connection, after a line
// for each address that says why: the socket's or the connect's failure,
// no greeting or its refusal, a refused helo or ehlo, or why TLS or AUTH
// failed; or after the one line that says why its name has no address.
// What follows from it is for the caller to say.
int connectMailServer(Relay* r)
{
    RelayAddresses found;
    int count = relayAddresses(r, &found);
    for (int i = 0; i < count; i++)
        if (connectAddress(r, &found, i) == 0)
            return 0;
    return -1;
}

void disconnectMailServer(Relay* r)
{
    sendRequest(r, STEPS[STEP_QUIT].command);
    flushRelay(r);
    closeRelay(r);
}

// Ends the connection in the middle of a message's data, without its mark
// and without quit (which would be taken for a line of the data): the relay
// drops the message as it drops one whose connection was lost.
void abandonMailServer(Relay* r)
{
    closeRelay(r);
}
