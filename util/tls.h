// The TLS session on a relay connection: its handshake and its end
// (tls.cpp; only in a site where a relay speaks TLS).
#ifndef LARKPOST_UTIL_TLS_H
#define LARKPOST_UTIL_TLS_H

#include "relay.h"

int startTls(Relay* r);
void endTls(Relay* r);

#endif
