// Every line the daemon writes goes through say(): the route, sent and
// notice lines on standard output, the reports of deferrals, refusals, losses and
// given-up messages and every diagnostic on standard error, and the
// listing and the usage line of the command. The caller names the line's
// kind and gives its text without the line break; the kind alone decides
// the stream, and a build with LARKPOST_SYSLOG also sends the line to the
// system log with the priority of its kind, but for the listing, its note
// and the usage line (say.cpp).
#ifndef LARKPOST_UTIL_SAY_H
#define LARKPOST_UTIL_SAY_H

#include <cstddef>

const int SAY_ROUTE = 0;       // stdout: which relay a message goes to
const int SAY_SENT = 1;        // stdout: a relay accepted a message
const int SAY_DEFERRED = 2;    // stderr: a relay deferred a message
const int SAY_REFUSED = 3;     // stderr: a relay refused a message, or it cannot be sent
const int SAY_LOST = 4;        // stderr: a connection lost during a transaction
const int SAY_GAVE_UP = 5;     // stderr: a message given up for its age
const int SAY_DIAGNOSTIC = 6;  // stderr: what the daemon could not do, and why
const int SAY_LISTED = 7;      // stdout: a line of the listing (-q)
const int SAY_WAITING = 8;     // stderr: the listing's note of a batch that waits
const int SAY_USAGE = 9;       // stderr: the usage line
const int SAY_NOTICE = 10;     // stdout: a notice to a message's writer was queued

// Writes the line format makes, and its line break, where its kind goes.
// Returns nothing: a line that cannot be written is lost, as a printf's is.
void say(int kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same for a line already made: its n bytes, then the line break.
void sayText(int kind, const char* text, size_t n);

#endif
