// AUTH on a relay connection, PLAIN or LOGIN, with the user name and
// password of the relay's auth file (auth.cpp; only in a site where a relay
// speaks TLS).
#ifndef LARKPOST_UTIL_AUTH_H
#define LARKPOST_UTIL_AUTH_H

#include "relay.h"

int authenticate(Relay* r, int offers);

#endif
