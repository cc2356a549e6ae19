// Reads a relay's reply: every line up to the final one (whose fourth byte
// is not '-'), within its time limit and REPLY_LIMIT bytes, its class and
// report line from its first line, and whether every later line carries
// the first one's code. Bytes after the final line are kept in the
// caller's Unread: the next reply where commands went in one write.

#include <strings.h>

#include <cctype>
#include <cstring>

#include "reply.h"

namespace {

const size_t REPLY_LIMIT = 65536;  // most bytes one reply may take
const size_t OFFER_LINE = 128;     // what is kept of each line to look for them

// Whether the words of text (case aside) start with word, as a whole word.
int startsWithWord(const char* text, size_t n, const char* word)
{
    size_t k = strlen(word);
    return n >= k && strncasecmp(text, word, k) == 0 &&
           (n == k || text[k] == ' ' || text[k] == '=' || text[k] == '\r');
}

// What one line of a reply ("250-AUTH PLAIN LOGIN") offers.
int offersOf(const char* line, size_t n)
{
    if (n <= 4)
        return 0;
    const char* text = line + 4;
    n -= 4;
    if (startsWithWord(text, n, "STARTTLS"))
        return OFFERS_STARTTLS;
    if (startsWithWord(text, n, "8BITMIME"))
        return OFFERS_8BITMIME;
    if (startsWithWord(text, n, "PIPELINING"))
        return OFFERS_PIPELINING;
    if (!startsWithWord(text, n, "AUTH"))
        return 0;
    int offers = 0;
    for (size_t i = 5; i < n;) {  // the mechanisms after "AUTH " or "AUTH="
        size_t j = i;
        while (j < n && text[j] != ' ' && text[j] != '\r')
            j++;
        if (startsWithWord(text + i, j - i, "PLAIN"))
            offers |= OFFERS_AUTH_PLAIN;
        if (startsWithWord(text + i, j - i, "LOGIN"))
            offers |= OFFERS_AUTH_LOGIN;
        i = j + 1;
    }
    return offers;
}

// Whether a reply's first line starts with a code from 200 to 599 (RFC 5321,
// section 4.2), then a space, a hyphen or its end.
int hasReplyCode(const char* line, size_t n)
{
    if (n < 3 || line[0] < '2' || line[0] > '5' || !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return n == 3 || line[3] == ' ' || line[3] == '-' || line[3] == '\r';
}

// Where a reply read so far stands: the line being read (its length so far
// and whether its fourth byte is '-'), how many bytes it has taken, whether
// its final line has ended, whether its lines so far agree, and its first
// line (cut to what a report shows).
struct ReplyScan {
    size_t column;
    int dash;
    size_t taken;
    int done;
    int agree;
    int inFirst;
    size_t firstLen;
    char first[VERDICT_SIZE];
    int offers;
    char line[OFFER_LINE];  // the start of the line being read
};

// Whether the line just read carries the first line's code: its first three
// bytes, then a space, a hyphen or the line's end. A reply of more than one
// line has a first line of more than three bytes, and the kept start of a
// line holds its first four.
int sameCode(const ReplyScan* scan)
{
    const char* p = scan->line;
    if (scan->column < 3 || memcmp(p, scan->first, 3) != 0)
        return 0;
    return scan->column == 3 || p[3] == ' ' || p[3] == '-' || p[3] == '\r';
}

// Follows the bytes of one read, however the relay's writes were cut.
// Returns how many it took: those after the final line are the next reply's.
size_t scanReply(ReplyScan* scan, const char* p, size_t n)
{
    size_t i = 0;
    for (; i < n && !scan->done; i++) {
        if (scan->inFirst && p[i] != '\n' && scan->firstLen < sizeof scan->first)
            scan->first[scan->firstLen++] = p[i];
        if (p[i] != '\n') {
            if (scan->column == 3)
                scan->dash = p[i] == '-';
            if (scan->column < sizeof scan->line)
                scan->line[scan->column] = p[i];
            scan->column++;
            continue;
        }
        scan->offers |= offersOf(scan->line, scan->column < OFFER_LINE ? scan->column : OFFER_LINE);
        if (!scan->inFirst && !sameCode(scan))
            scan->agree = 0;
        if (scan->column > 3 && scan->dash) {
            scan->inFirst = 0;  // "250-...": more lines follow
            scan->column = 0;
            scan->dash = 0;
        } else {
            scan->done = 1;
        }
    }
    scan->taken += i;
    return i;
}

// Takes what the last read left over, then reads until the reply ends;
// keeps what comes after it in *rest.
int scanToEnd(Relay* r, ReplyScan* scan, long long deadline, Unread* rest)
{
    rest->at += scanReply(scan, rest->buf + rest->at, rest->len - rest->at);
    while (!scan->done) {
        if (scan->taken >= REPLY_LIMIT) {
            sayWhy(r, "reply too long");  // no relay's reply is this long
            return -1;
        }
        char buf[REPLY_READ];
        ssize_t m = readSome(r, buf, sizeof buf, deadline);
        if (m < 0)
            return -1;
        size_t used = scanReply(scan, buf, static_cast<size_t>(m));
        rest->at = 0;
        rest->len = static_cast<size_t>(m) - used;
        memcpy(rest->buf, buf + used, rest->len);
    }
    return 0;
}

}  // namespace

// Sends what is gathered, then reads one reply within the given seconds,
// starting with what *rest holds (see scanToEnd). Returns 0, or -1 when the
// connection is lost (why in the relay record). A reply is finished only
// when a line whose fourth byte is not '-' has ended with a line feed; its
// class and report line come from its first line, and it has a code only
// when every line has that one.
int readNextReply(Relay* r, int seconds, Reply* reply, Unread* rest)
{
    if (flushRelay(r) < 0)
        return -1;
    long long deadline = nowMillis() + seconds * 1000LL;
    ReplyScan scan = {0, 0, 0, 0, 1, 1, 0, {}, 0, {}};
    if (scanToEnd(r, &scan, deadline, rest) < 0)
        return -1;
    quoteRelay(r, reply->line, sizeof reply->line, nullptr, scan.first, scan.firstLen);
    reply->code = scan.firstLen > 0 ? static_cast<signed char>(scan.first[0]) - '0' : '\n' - '0';
    reply->agree = scan.agree;
    reply->coded = scan.agree && hasReplyCode(scan.first, scan.firstLen);
    reply->closing = scan.agree && scan.firstLen >= 3 && memcmp(scan.first, "421", 3) == 0;
    reply->offers = scan.offers;
    return 0;
}
