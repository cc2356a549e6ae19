// A relay's host name looked up when its connection opens, within a bound:
// its addresses in the resolver's order, IPv6 and IPv4 taking turns, or
// one line that says why there are none (resolve.cpp).
#ifndef LARKPOST_UTIL_RESOLVE_H
#define LARKPOST_UTIL_RESOLVE_H

#include <netdb.h>
#include <sys/socket.h>

// The addresses a relay is tried at, in order, at most RELAY_ADDRESSES.
const int RELAY_ADDRESSES = 4;
struct RelayAddresses {
    int count;
    struct sockaddr_storage address[RELAY_ADDRESSES];
    socklen_t length[RELAY_ADDRESSES];
};

// 1 when name is an IPv4 or IPv6 address (no lookup for it), else 0.
int isAddressLiteral(const char* name);
// The first RELAY_ADDRESSES IPv4 and IPv6 addresses of a resolver's list
// into found, the two families alternated from the first's (RFC 8305
// section 4), each in the list's order: their count.
int takeAddresses(const struct addrinfo* list, RelayAddresses* found);
// The addresses of name at port, looked up within seconds: their count, or
// -1 after the line that says why there are none.
int resolveRelay(const char* name, int port, int seconds, RelayAddresses* found);

#endif
