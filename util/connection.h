// A greeted relay connection, opened and ended, or dropped in the middle of
// a message (connection.cpp).
#ifndef LARKPOST_UTIL_CONNECTION_H
#define LARKPOST_UTIL_CONNECTION_H

#include "relay.h"

int connectMailServer(Relay* r);
void disconnectMailServer(Relay* r);
void abandonMailServer(Relay* r);

#endif
