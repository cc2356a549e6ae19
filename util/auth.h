// AUTH on a relay connection, PLAIN or LOGIN, with the user name and
// password of the relay's auth file (auth.cpp; only in a site where a relay
// speaks TLS).
#ifndef LARKPOST_UTIL_AUTH_H
#define LARKPOST_UTIL_AUTH_H

#include "relay.h"

// AUTH by what the ehlo reply offers: 0, or -1 with the reason in the relay record.
int authenticate(Relay* r, int offers);

#endif
