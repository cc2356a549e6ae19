// A message's data: the header block and the body, block by block
// (message.cpp).
#ifndef LARKPOST_UTIL_MESSAGE_H
#define LARKPOST_UTIL_MESSAGE_H

#include <time.h>

#include <cstddef>

#include "relay.h"

// How a body goes out in standard framing (the dialect sends every body as
// it stands): as it stands; as it stands with BODY=8BITMIME asked for, where
// the site names its character set and the body holds a byte of 128 or
// more; or quoted-printable, where a line of it would be longer than a
// strict relay takes (LINE_LIMIT).
enum { BODY_AS_IS, BODY_8BIT, BODY_QUOTED };

// Reads of a body file: the block whose edges the body's framing must
// carry across.
const size_t BODY_BLOCK = 65536;

// What was seen of a body when it was opened: the date of standard
// framing's extra header lines, how the body goes out, and its size and
// change time then.
struct MessageInfo {
    long long date;           // seconds since the epoch
    int coding;               // BODY_AS_IS, BODY_8BIT or BODY_QUOTED
    long long bodySize;       // bytes of the body to send
    struct timespec changed;  // its status change time (st_ctim) then
};

// A message as its transaction sends it: its open body file, read from its
// start, the path it was queued under (standard framing's Message-ID: is
// made of it), the envelope's addresses, which the header's From: and To:
// give as well, and the subject. A body that is `whole` holds its own
// header block (a notice, notice.h): none is made for it.
struct Mail {
    int body;
    const char* bodyName;
    const char* from;
    const char* to;
    const char* subject;
    MessageInfo info;
    int whole;
};

// doSendBody's result for a body file that changed while it was sent: its
// size or its change time is no longer what was seen when it was opened.
const int BODY_CHANGED = -2;

// How the body goes out: BODY_AS_IS, BODY_8BIT or BODY_QUOTED.
int bodyCoding(int fd, long long size);
// The last byte sent, -1 at a failed write (why in the relay record), or BODY_CHANGED.
int doSendBody(Relay* r, const Mail* m);

#endif
