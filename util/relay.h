// The relay record and the framing it is spoken to in, the timed reads and
// writes on its connection, and the one way a reason for a report line is
// worded from a relay's or a call's words, a relay's with what AUTH sent
// on the connection blotted out (relay.cpp).
#ifndef LARKPOST_UTIL_RELAY_H
#define LARKPOST_UTIL_RELAY_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "common.h"
#include "config.h"
#include "secret.h"

// How commands and message data are framed on the wire: the relays' own
// bare-LF dialect, or standard CR LF framing with bracketed addresses for
// strict relays (LARKPOST_STANDARD_SMTP). Commands hold at most one "%s".
struct Framing {
    const char* helo;
    const char* ehlo;
    const char* starttls;
    const char* mailFrom;
    const char* mailFrom8bit;  // with BODY=8BITMIME
    const char* rcptTo;
    const char* data;
    const char* rset;
    const char* quit;
    const char* lineEnd;           // ends each header line
    int bodyLineFeedAsCrLf;        // a body's bare LF goes out as CR LF
    const char* markAfterLineEnd;  // end of data when the data ends a line
    const char* markMidLine;       // end of data otherwise
};

// Laid out by hand, as a table.
// clang-format off
inline constexpr Framing DIALECT = {"helo %s\n", "ehlo %s\n", "starttls\n",
                                    "mail from: %s\n", "mail from: %s\n",
                                    "rcpt to: %s\n", "data\n",
                                    "rset\n", "quit\n", "\n", 0,
                                    "\n.\n", "\n.\n"};
inline constexpr Framing STANDARD = {"helo %s\r\n", "ehlo %s\r\n", "starttls\r\n",
                                     "mail from:<%s>\r\n", "mail from:<%s> BODY=8BITMIME\r\n",
                                     "rcpt to:<%s>\r\n", "data\r\n",
                                     "rset\r\n", "quit\r\n", "\r\n", 1,
                                     ".\r\n", "\r\n.\r\n"};
// clang-format on
inline constexpr const Framing& FRAMING = STANDARD_SMTP ? STANDARD : DIALECT;

// A relay's TLS, as cmake/LarkpostConfig.cmake writes PRIMARY_TLS and
// SECONDARY_TLS into config.h: 0 for "off", 1 for "starttls", 2 for "tls".
enum { TLS_OFF, TLS_STARTTLS, TLS_FIRST_BYTE };
static_assert(TLS_OFF == 0 && TLS_STARTTLS == 1 && TLS_FIRST_BYTE == 2,
              "the configure step's TLS values");
static_assert(PRIMARY_TLS >= TLS_OFF && PRIMARY_TLS <= TLS_FIRST_BYTE, "PRIMARY_TLS is a TLS mode");
static_assert(SECONDARY_TLS >= TLS_OFF && SECONDARY_TLS <= TLS_FIRST_BYTE,
              "SECONDARY_TLS is a TLS mode");

const size_t OUTBOX_SIZE = 65536;  // gathered writes to a relay
// A write to a relay in clear text goes out in at most this many pieces:
// stretches of the outbox and bytes the caller keeps where they are.
const int OUT_PIECES = 128;

// Where a relay record's writes go in place of a connection: the first
// `size` bytes into `bytes`, and `taken` counts them all, those past it
// dropped. A message rendered so is the data its relay would have got.
struct Sink {
    char* bytes;
    size_t size;
    size_t taken;
};

struct TlsKept;  // what TLS keeps from one run to the next (tls.h)

// One relay connection. `sock` is -1 when there is none; `ssl` is its TLS
// session once the handshake is done; `sink`, when not nullptr, takes its
// writes instead (a message rendered, never sent).
struct Relay {
    const char* address;   // dotted quad, IPv6 address, or host name (resolve.h)
    const char* label;     // its name in route lines
    const char* name;      // host name for SNI and the certificate
    const char* authFile;  // "": no AUTH
    struct ssl_st* ssl;
    Sink* sink;
    TlsKept* tlsKept;  // the daemon's, for a relay that speaks TLS; else nullptr
    int tlsKeptAt;     // which of its sessions is this relay's

    size_t pending;  // bytes in `out` not yet sent
    size_t covered;  // of them, those already in `piece`
    size_t kept;     // bytes of `piece` kept where they lie, not in `out`
    int pieces;      // 0: the pending write is `out` alone
    struct iovec piece[OUT_PIECES];
    int port;
    int tls;  // TLS_OFF, TLS_STARTTLS or TLS_FIRST_BYTE
    int sock;
    int offers;              // what its last ehlo reply offered
    int readsBlock;          // reads block, READ_SLICE at a time (clear text only)
    char why[VERDICT_SIZE];  // why the last call on it failed
    SentSecrets sent;        // what AUTH sent on this connection, as hashes
    char out[OUTBOX_SIZE];
};

// One try at moving bytes to or from the relay, never blocking: the bytes
// moved, 0 when the relay closed the connection, IO_AGAIN when it must wait
// for *events, or IO_FAILED with the reason in the relay record.
const ssize_t IO_AGAIN = -2;
const ssize_t IO_FAILED = -1;

// How long a blocking read of a clear-text relay waits at most, in
// milliseconds: a wait for a reply is slices of it while one fits in the
// time left, then a poll for the rest.
const int READ_SLICE = 1000;

// A relay in clear text, without AUTH or connection; returns nothing.
void initRelay(Relay* r, const char* address, int port, const char* label);
// What a reason for the greeting, TLS or AUTH quotes of the words it gives.
const size_t REASON_QUOTE = 150;

// why, cut to size, as the relay record's reason; returns nothing.
void sayWhy(Relay* r, const char* why);
// "<what>: <text>" into out, text to its first line end and cleaned; returns nothing.
void sayReason(char* out, size_t size, const char* what, const char* text, size_t n);
// sayReason() of the relay's words, what AUTH sent blotted out; returns nothing.
void quoteRelay(const Relay* r, char* out, size_t size, const char* what, const char* text,
                size_t n);
// The monotonic clock in milliseconds.
long long nowMillis();
// 1 when ready, 0 at the deadline, or minus the error number when poll fails.
int waitReady(int sock, short events, long long deadline);

#if TLS_USED
// The last TLS failure (OpenSSL's queue, else errno err) as the reason; returns nothing.
void sayTlsError(Relay* r, const char* what, int err);
// A TLS call's n as bytes moved, 0 at close_notify, IO_AGAIN with *wait, or IO_FAILED with why.
ssize_t tlsResult(Relay* r, int n, short* wait);
#endif

// Bytes the relay sent and nothing read, left in place: their count (0 also on failure).
ssize_t peekUnread(Relay* r, char* buf, size_t n);
// Sends what is gathered: 0, or -1 with why in the relay record (the bytes dropped).
int flushRelay(Relay* r);
// Copies n bytes into the outbox, flushing it when full (more than it holds go
// out at once): 0, or -1 with why.
int sendBytes(Relay* r, const char* data, size_t n);
// n bytes to go out from where they lie at the next flush (under TLS copied
// into the outbox): 0, or -1 with why.
int sendInPlace(Relay* r, const char* data, size_t n);
// At least `least` bytes free in the outbox, flushing it first when it has
// fewer: where they start, with their count in *room, or nullptr with why.
char* outboxRoom(Relay* r, size_t least, size_t* room);
// The n bytes written at outboxRoom()'s pointer join what is gathered; returns nothing.
void tookRoom(Relay* r, size_t n);
// Forgets what is gathered for the next write; returns nothing.
void dropUnsent(Relay* r);
// Bytes read, or -1 with why in the relay record when closed, at the deadline or a failure.
ssize_t readSome(Relay* r, char* buf, size_t n, long long deadline);

#endif
