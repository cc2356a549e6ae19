// A greeted relay connection, opened and ended, or dropped in the middle of
// a message (connection.cpp).
#ifndef LARKPOST_UTIL_CONNECTION_H
#define LARKPOST_UTIL_CONNECTION_H

#include "relay.h"

// 0 with the relay greeted, or -1 with no connection after the lines that say why.
int connectMailServer(Relay* r);
// Sends quit without reading its reply and closes; returns nothing.
void disconnectMailServer(Relay* r);
// Closes in the middle of the data, without the mark or quit; returns nothing.
void abandonMailServer(Relay* r);

#endif
