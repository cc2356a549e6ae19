// The TLS session on a relay connection: its handshake and its end, and
// what TLS keeps from one run to the next (tls.cpp; only in a site where a
// relay speaks TLS).
#ifndef LARKPOST_UTIL_TLS_H
#define LARKPOST_UTIL_TLS_H

#include <sys/types.h>

#include <ctime>

#include "relay.h"

// The relays whose sessions are kept: the run's primary and secondary.
const int TLS_KEPT_RELAYS = 2;

// What TLS keeps from one run to the next, in the daemon's memory only,
// never on disk; owned by the daemon's loop and lent to each run's relays
// (Relay::tlsKept, Relay::tlsKeptAt). The client context is made at the first
// handshake and made anew, the sessions dropped, when TLS_CA_FILE is no
// longer the file or directory it was made from, or was changed. Each
// relay's session is the last one of its last connection, offered once, at
// its next handshake.
struct TlsKept {
    struct ssl_ctx_st* context;
    dev_t caDevice;  // TLS_CA_FILE as the context took it
    ino_t caInode;
    off_t caSize;
    struct timespec caChanged;
    struct ssl_session_st* session[TLS_KEPT_RELAYS];
};

// TLS on the connection, certificate checked: 0, or -1 with the reason in the relay record.
int startTls(Relay* r);
// One close_notify without waiting, the session kept for the next run and freed; returns nothing.
void endTls(Relay* r);
// Frees everything kept: the context and the sessions; returns nothing.
void forgetTls(TlsKept* kept);

#endif
