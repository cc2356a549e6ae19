// A greeted relay connection, opened and ended (connection.cpp).
#ifndef LARKPOST_UTIL_CONNECTION_H
#define LARKPOST_UTIL_CONNECTION_H

#include "io.h"

int connectMailServer(Relay* r);
void disconnectMailServer(Relay* r);

#endif
