// A relay's reply, read to its final line however the relay's writes were
// cut, with what an ehlo reply offers (reply.cpp).
#ifndef LARKPOST_UTIL_REPLY_H
#define LARKPOST_UTIL_REPLY_H

#include <cstddef>

#include "relay.h"

// A relay's answer: its class (first byte minus '0', a number that fits no
// step when that byte is not a digit); whether its lines agree, each one
// starting with the first line's three bytes (RFC 5321, section 4.2.1: one
// reply has one code); whether they all start with the same reply code
// from 200 to 599; whether it announces that the relay is closing ("421",
// on every line); and its first line as quoted in report lines (quoteRelay:
// what AUTH sent on the connection blotted out).
struct Reply {
    int code;
    int agree;
    int coded;
    int closing;
    int offers;  // what an ehlo reply offers: OFFERS_* bits
    char line[VERDICT_SIZE];
};

// Extensions an ehlo reply's lines may offer.
const int OFFERS_STARTTLS = 1;
const int OFFERS_AUTH_PLAIN = 2;
const int OFFERS_AUTH_LOGIN = 4;
const int OFFERS_8BITMIME = 8;
const int OFFERS_PIPELINING = 16;

const int REPLY_READ = 256;  // one read of a reply

// Bytes read past the end of a reply: where commands went in one write,
// the start of the replies that follow it.
struct Unread {
    size_t at;
    size_t len;
    char buf[REPLY_READ];
};

// 0 with a whole reply in *reply, or -1 when the connection is lost (why in the relay record).
int readNextReply(Relay* r, int seconds, Reply* reply, Unread* rest);

#endif
