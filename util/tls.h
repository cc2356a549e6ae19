// The TLS session on a relay connection: its handshake and its end
// (tls.cpp; only in a site where a relay speaks TLS).
#ifndef LARKPOST_UTIL_TLS_H
#define LARKPOST_UTIL_TLS_H

#include "relay.h"

// TLS on the connection, certificate checked: 0, or -1 with the reason in the relay record.
int startTls(Relay* r);
// One close_notify without waiting, the session freed; returns nothing.
void endTls(Relay* r);

#endif
