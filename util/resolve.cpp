// Looks a relay's host name up with getaddrinfo on a thread of the run's
// own, waited for at most a given number of seconds: getaddrinfo has no
// time limit of its own, and a resolver that never answers must not hold
// the run. A lookup past the bound is left to end by itself: its thread is
// detached and its record is on the heap, freed by whichever side is done
// with it last, so that a late answer is never written into freed memory.
// Its addresses are taken as RFC 8305 section 4 orders them, IPv6 and
// IPv4 in turn from the family the resolver put first, before the cut to
// RELAY_ADDRESSES. Says one line when there is no address: "host not
// found", no answer within the bound, the resolver's own words, or why
// the lookup could not start.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "resolve.h"
#include "say.h"

namespace {

const size_t NAME_SIZE = 256;  // a host name of at most 253 characters, as configure checks

// One lookup, shared by the caller and its thread under `lock`.
struct Lookup {
    pthread_mutex_t lock;
    pthread_cond_t done;
    int finished;   // the thread has stored its result
    int abandoned;  // the caller gave up waiting: the thread frees the record
    int result;     // getaddrinfo's
    int err;        // errno after it, for EAI_SYSTEM
    struct addrinfo* list;
    char name[NAME_SIZE];
    char port[8];
};

void freeLookup(Lookup* l)
{
    if (l->list != nullptr)
        freeaddrinfo(l->list);
    pthread_cond_destroy(&l->done);
    pthread_mutex_destroy(&l->lock);
    free(l);
}

void* lookUp(void* arg)
{
    Lookup* l = static_cast<Lookup*>(arg);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* list = nullptr;
    int result = getaddrinfo(l->name, l->port, &hints, &list);
    int err = errno;
    pthread_mutex_lock(&l->lock);
    l->result = result;
    l->err = err;
    l->list = result == 0 ? list : nullptr;
    l->finished = 1;
    int abandoned = l->abandoned;
    pthread_cond_signal(&l->done);
    pthread_mutex_unlock(&l->lock);
    if (abandoned)
        freeLookup(l);
    return nullptr;
}

// A record for name at port, its wait on the monotonic clock; nullptr when
// there is no memory for it.
Lookup* newLookup(const char* name, int port)
{
    Lookup* l = static_cast<Lookup*>(calloc(1, sizeof(Lookup)));
    if (l == nullptr)
        return nullptr;
    snprintf(l->name, sizeof l->name, "%s", name);
    snprintf(l->port, sizeof l->port, "%d", port);
    pthread_mutex_init(&l->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&l->done, &attr);
    pthread_condattr_destroy(&attr);
    return l;
}

// The lookup's thread, detached, with every signal blocked (SIGHUP is the
// main loop's). Returns 0, or the error number when it did not start.
int startLookup(Lookup* l)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, lookUp, l);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

// Waits for the thread at most seconds. Returns 1 when it has finished
// (the record is the caller's to free), else 0 (the thread's to free).
int waitLookup(Lookup* l, int seconds)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&l->lock);
    while (!l->finished && pthread_cond_timedwait(&l->done, &l->lock, &until) != ETIMEDOUT) {
    }
    int finished = l->finished;
    l->abandoned = !finished;
    pthread_mutex_unlock(&l->lock);
    return finished;
}

// The first IPv4 or IPv6 address of family (AF_UNSPEC: of either) in the
// list from a on that fits a record; nullptr when there is none.
const struct addrinfo* nextOf(const struct addrinfo* a, int family)
{
    while (a != nullptr && ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
                            (family != AF_UNSPEC && a->ai_family != family) ||
                            a->ai_addrlen > sizeof(struct sockaddr_storage)))
        a = a->ai_next;
    return a;
}

void keepAddress(const struct addrinfo* a, RelayAddresses* found)
{
    memcpy(&found->address[found->count], a->ai_addr, a->ai_addrlen);
    found->length[found->count] = a->ai_addrlen;
    found->count++;
}

}  // namespace

// The families take turns, each in the resolver's order within it: a
// relay whose IPv6 addresses all fail is reached at its first IPv4 address
// second, not fifth.
int takeAddresses(const struct addrinfo* list, RelayAddresses* found)
{
    found->count = 0;
    const struct addrinfo* head = nextOf(list, AF_UNSPEC);
    if (head == nullptr)
        return 0;
    const int family[2] = {head->ai_family, head->ai_family == AF_INET6 ? AF_INET : AF_INET6};
    const struct addrinfo* next[2] = {head, nextOf(list, family[1])};
    for (int turn = 0; found->count < RELAY_ADDRESSES && (next[0] || next[1]); turn = 1 - turn) {
        if (next[turn] == nullptr)
            continue;
        keepAddress(next[turn], found);
        next[turn] = nextOf(next[turn]->ai_next, family[turn]);
    }
    return found->count;
}

namespace {

// The line for a lookup that gave no address.
void sayNoAddress(const char* name, int result, int err)
{
    int notFound = result == EAI_NONAME || result == 0;
#ifdef EAI_NODATA
    notFound = notFound || result == EAI_NODATA;
#endif
    if (notFound)
        say(SAY_DIAGNOSTIC, "%s: host not found", name);
    else if (result == EAI_SYSTEM)
        diagnoseError(name, err);
    else
        say(SAY_DIAGNOSTIC, "%s: %s", name, gai_strerror(result));
}

}  // namespace

int isAddressLiteral(const char* name)
{
    unsigned char bytes[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, bytes) == 1 || inet_pton(AF_INET6, name, bytes) == 1;
}

int resolveRelay(const char* name, int port, int seconds, RelayAddresses* found)
{
    Lookup* l = newLookup(name, port);
    int err = l == nullptr ? ENOMEM : startLookup(l);
    if (err != 0) {
        if (l != nullptr)
            freeLookup(l);
        diagnoseError(name, err);
        return -1;
    }
    if (!waitLookup(l, seconds)) {
        say(SAY_DIAGNOSTIC, "%s: no answer from the resolver within %d s", name, seconds);
        return -1;
    }
    int count = l->result == 0 ? takeAddresses(l->list, found) : 0;
    if (count == 0)
        sayNoAddress(name, l->result, l->err);
    freeLookup(l);
    return count > 0 ? count : -1;
}
