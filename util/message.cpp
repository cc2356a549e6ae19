// Writes a message's data: the header block (in standard framing with the
// Date: and Message-ID: lines, the MIME lines and an 8-bit subject as
// encoded words; none for a body that holds its own) and the body, read
// block by block from its file and sent by the piece rule below,
// dot-stuffed, as it stands or quoted-printable.
// A write that fails ends the data there; the end-of-data mark is the
// transaction's.

#include <sys/stat.h>
#include <unistd.h>
#include <time.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "message.h"
#include "message_id.h"
#include "records.h"

namespace {

const size_t TEXT_SIZE = 2048;  // the header block; a body piece and its NUL

// A body file read in blocks, up to the size it had when it was opened: the
// reader knows where the file ends and needs no read that only finds the end.
// A file that shrank meanwhile ends at its real end; one that grew is sent as
// far as it reached. A read error ends the body as the end of the file does.
struct BodyReader {
    int fd;
    long long left;  // bytes still to read
    char block[BODY_BLOCK];
};

// Reads the next block; returns its length, 0 at the end of the body.
size_t nextBlock(BodyReader* r)
{
    if (r->left <= 0)
        return 0;
    size_t want = sizeof r->block;
    if (static_cast<unsigned long long>(r->left) < want)
        want = static_cast<size_t>(r->left);
    ssize_t got;
    do {
        got = read(r->fd, r->block, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        r->left = 0;
        return 0;
    }
    r->left -= got;
    return static_cast<size_t>(got);
}

// The subject as it goes into its header line: an 8-bit subject as RFC
// 2047 encoded words when the site names its character set. An encoded word
// holds at most 75 characters; a subject is cut into words only after two
// ASCII bytes in a row, which in every common character set ends a
// character, else it stays one longer word.
void encodeSubject(char* out, size_t size, const char* subject)
{
    size_t n = strlen(subject);
    int eightBit = 0;
    for (size_t i = 0; i < n; i++)
        eightBit |= static_cast<unsigned char>(subject[i]) >= 0x80;
    if (!eightBit || CHARSET[0] == '\0' || !STANDARD_SMTP) {
        snprintf(out, size, "%s", subject);
        return;
    }
    const size_t most = 45;  // bytes per word: 60 characters of base64
    size_t k = 0;
    out[0] = '\0';
    for (size_t start = 0; start < n;) {
        size_t end = n;
        if (n - start > most) {
            end = start;
            for (size_t i = start + 1; i < start + most; i++) {
                if (static_cast<unsigned char>(subject[i]) < 0x80 &&
                    static_cast<unsigned char>(subject[i - 1]) < 0x80)
                    end = i + 1;
            }
            if (end == start)
                end = n;
        }
        char coded[4 * (sizeof(MailQueue::subject) + 2) / 3 + 4];
        base64(coded, sizeof coded, subject + start, end - start);
        k += snprintf(out + k, size - k, "%s=?%s?B?%s?=", start > 0 ? "\r\n " : "", CHARSET, coded);
        start = end;
    }
}

// The header lines of standard framing past the three: the date, the
// message's id (message_id.cpp: the same at every run, and nothing of the
// path in it), and the MIME lines when the site names its character set or
// the body goes quoted-printable.
size_t putStandardHeaders(char* text, size_t size, const Mail* m)
{
    if (!STANDARD_SMTP)
        return 0;
    const MessageInfo* info = &m->info;
    char date[64];
    time_t when = static_cast<time_t>(info->date);
    struct tm tm;
    gmtime_r(&when, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    char id[320];  // "<", 20 digits, ".", 16 hex digits, "@", a domain of up to 200 characters, ">"
    putMessageId(id, sizeof id, info->date, m->bodyName);
    int n = snprintf(text, size, "Date: %s\r\nMessage-ID: %s\r\n", date, id);
    int quoted = info->coding == BODY_QUOTED;
    if ((CHARSET[0] != '\0' || quoted) && n >= 0 && static_cast<size_t>(n) < size)
        n += snprintf(text + n, size - static_cast<size_t>(n),
                      "MIME-Version: 1.0\r\nContent-Type: text/plain%s%s\r\n"
                      "Content-Transfer-Encoding: %s\r\n",
                      CHARSET[0] != '\0' ? "; charset=" : "", CHARSET,
                      quoted ? "quoted-printable" : "8bit");
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

// The header block and the empty line. The subject's line breaks become
// spaces, so no line of the block can begin with a period and it needs no
// dot-stuffing. Returns its last byte, or -1 when the write fails.
int sendHeader(Relay* r, const Mail* m)
{
    char clean[sizeof(MailQueue::subject) + 1];
    snprintf(clean, sizeof clean, "%s", m->subject);
    for (char* p = clean; (p = strpbrk(p, "\r\n")) != nullptr;)
        *p = ' ';
    char encoded[4 * sizeof clean];
    encodeSubject(encoded, sizeof encoded, clean);
    char extra[768];  // the date, the message id (a domain of up to 200 characters), the MIME lines
    extra[putStandardHeaders(extra, sizeof extra, m)] = '\0';

    // A header line to a row.
    // clang-format off
    const char* parts[] = {"From: ", m->from, FRAMING.lineEnd,
                           "To: ", m->to, FRAMING.lineEnd,
                           "Subject: ", encoded, FRAMING.lineEnd,
                           extra, FRAMING.lineEnd};
    // clang-format on
    char text[TEXT_SIZE];
    size_t n = 0;
    for (const char* part : parts) {
        size_t k = strnlen(part, sizeof text - 1 - n);
        memcpy(text + n, part, k);
        n += k;
    }
    return sendBytes(r, text, n) < 0 ? -1 : static_cast<unsigned char>(text[n - 1]);
}

// The body goes out as a line reader would cut it into pieces: up to and
// including a line feed, at most PIECE_SIZE bytes, each piece cut at its
// first NUL (the rest of the piece is dropped). A period is doubled where it
// starts a line on the wire: after a line feed that was sent. A line feed
// that a NUL cut away does not count, or a body could end the data early and
// smuggle commands in after it. In standard framing a whole piece's bare LF
// goes out as CR LF.
//
// Where no NUL lies, the pieces' ends change nothing on the wire: stuffing
// depends only on the byte sent before, and every line feed ends a piece. So
// NUL-free bytes go out as they stand in the block, with a period doubled
// and a CR put in where the rule says; only a NUL needs to know where its
// piece ends, counted from its line's start.
//
// A line of text holds at most LINE_LIMIT octets before its CR LF (RFC 5321
// 4.5.3.1.6, RFC 5322 2.1.1; a period doubled for transparency not
// counted), and strict relays refuse a message with a longer one, which
// deletes it. In standard framing a body that would send such a line goes
// quoted-printable (RFC 2045 6.7) instead: the bytes that the piece rule
// keeps, encoded in lines of at most QUOTED_LINE characters, so that the
// text read back is the one the body gives as it stands.
const size_t PIECE_SIZE = TEXT_SIZE - 1;
const size_t LINE_LIMIT = 998;
const size_t QUOTED_LINE = 76;  // the "=" of a soft line break included

// Where the piece rule stands between stretches and blocks.
struct Stuffing {
    int last;       // the last byte sent
    size_t used;    // bytes of the current piece taken so far (0: one starts)
    int cut;        // a NUL cut the current piece: the rest of it is dropped
    size_t column;  // octets of the line being measured or encoded so far
    int held;       // a CR or blank whose encoding waits for the next byte
    int inPlace;    // stretches go from the block, not through the outbox
};

// What becomes of each NUL-free stretch that the piece rule keeps: it goes
// as it stands, goes quoted-printable, or has its lines measured.
enum { KEPT_SENT, KEPT_QUOTED, KEPT_MEASURED };

// A shorter stretch is copied even from a block sent in place: a write of
// many small pieces costs more than the copy saves.
const size_t IN_PLACE_LEAST = 512;

int sendStretch(Relay* r, const Stuffing* s, const char* from, const char* to)
{
    size_t n = static_cast<size_t>(to - from);
    return s->inPlace && n >= IN_PLACE_LEAST ? sendInPlace(r, from, n) : sendBytes(r, from, n);
}

#if defined(__SSE2__)
// Where among the sixteen bytes at p a line feed comes before a period:
// p + 16 must be readable.
__m128i periodsAt(const char* p)
{
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('\n')),
                         _mm_cmpeq_epi8(next, _mm_set1_epi8('.')));
}
#endif

// The first line feed in [p, end) that a period follows within it, or end.
// In text a line feed comes every few dozen bytes and a line-starting
// period seldom, so the search goes 64 bytes at a time, not a line.
const char* periodLine(const char* p, const char* end)
{
#if defined(__SSE2__)
    for (; end - p > 64; p += 64) {
        __m128i any = _mm_or_si128(_mm_or_si128(periodsAt(p), periodsAt(p + 16)),
                                   _mm_or_si128(periodsAt(p + 32), periodsAt(p + 48)));
        if (_mm_movemask_epi8(any) != 0)
            break;
    }
    for (; end - p > 16; p += 16) {
        int hit = _mm_movemask_epi8(periodsAt(p));
        if (hit != 0)
            return p + __builtin_ctz(static_cast<unsigned>(hit));
    }
#endif
    for (; end - p > 1; p++) {
        if (p[0] == '\n' && p[1] == '.')
            return p;
    }
    return end;
}

// sendClean's stretches where no CR goes in: only a line-starting period
// makes one end.
int sendDotted(Relay* r, const Stuffing* s, const char* p, const char* end)
{
    const char* from = p;
    for (const char* q = periodLine(p, end); q < end; q = periodLine(q + 1, end)) {
        if (sendStretch(r, s, from, q + 2) < 0)
            return -1;
        from = q + 1;
    }
    return sendStretch(r, s, from, end);
}

// The bytes from p up to the first line feed before stop, copied to *o;
// returns where they end. A copy sixteen bytes at a time may write up to
// fifteen bytes past what it copied.
const char* copyToLineFeed(char** o, const char* p, const char* stop)
{
#if defined(__SSE2__)
    for (; stop - p >= 16; p += 16, *o += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(*o), v);
        int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
        if (hit != 0) {
            int at = __builtin_ctz(static_cast<unsigned>(hit));
            *o += at;
            return p + at;
        }
    }
#endif
    for (; p < stop && *p != '\n'; p++)
        *(*o)++ = *p;
    return p;
}

// The stretch's bytes [p, stop) converted into o: a CR before each bare LF
// (the byte before `from` is `last`), a period doubled after a line feed
// (looked for as far as `end`, the stretch's end). Each byte becomes at
// most two, and the last line feed may bring its period: at most 2n + 1
// bytes, and fifteen past them written over. Returns the end of what it put.
char* convertSpan(char* o, const char* from, const char* p, const char* stop, const char* end,
                  int last)
{
    while ((p = copyToLineFeed(&o, p, stop)) < stop) {
        if ((p > from ? p[-1] : last) != '\r')
            *o++ = '\r';
        *o++ = '\n';
        if (++p < end && *p == '.')
            *o++ = '.';
    }
    return o;
}

// The least room a span of a stretch is converted into, and what a span's
// copy may write past its bytes.
const size_t SPAN_LEAST = 4096;
const size_t SPAN_SLACK = 32;

// sendClean's stretches in standard framing, converted as they are copied
// into the outbox, in one pass: a CR before each bare LF, and each
// line-starting period doubled. A body of 72-byte lines would otherwise be
// two stretches a line (the line and its CR), each a call to the outbox,
// and those calls cost more than the copy itself.
int sendCrLf(Relay* r, const Stuffing* s, const char* p, const char* end)
{
    const char* from = p;
    while (p < end) {
        size_t room;
        char* out = outboxRoom(r, SPAN_LEAST, &room);
        if (out == nullptr)
            return -1;
        size_t most = (room - SPAN_SLACK) / 2;
        const char* stop = static_cast<size_t>(end - p) > most ? p + most : end;
        tookRoom(r, static_cast<size_t>(convertSpan(out, from, p, stop, end, s->last) - out));
        p = stop;
    }
    return 0;
}

// Sends n bytes that hold no NUL, from a piece that no NUL cut. A doubled
// period is its own byte sent twice: the stretch before it ends with it and
// the next starts with it. A CR goes in before a bare LF the same way.
int sendClean(Relay* r, Stuffing* s, const char* p, size_t n)
{
    const char* end = p + n;
    if (s->used == 0 && s->last == '\n' && *p == '.') {
        if (sendBytes(r, ".", 1) < 0)
            return -1;
    }
    int sent = FRAMING.bodyLineFeedAsCrLf ? sendCrLf(r, s, p, end) : sendDotted(r, s, p, end);
    if (sent < 0)
        return -1;
    s->last = static_cast<unsigned char>(end[-1]);
    return 0;
}

// A line break in quoted-printable: an encoded line starts.
char* putBreak(char* out, Stuffing* s)
{
    *out++ = '\r';
    *out++ = '\n';
    s->column = 0;
    return out;
}

// One character of quoted-printable as it stands, or as "=XX", after a soft
// line break ("=" CR LF) where the encoded line would pass its limit. A
// period that starts an encoded line is doubled for transparency.
char* putQuoted(char* out, Stuffing* s, unsigned char c, int plain)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t width = plain ? 1 : 3;
    if (s->column + width > QUOTED_LINE - 1) {
        *out++ = '=';
        out = putBreak(out, s);
    }
    if (plain && c == '.' && s->column == 0)
        *out++ = '.';
    if (plain) {
        *out++ = static_cast<char>(c);
    } else {
        *out++ = '=';
        *out++ = hex[c >> 4];
        *out++ = hex[c & 15];
    }
    s->column += width;
    return out;
}

// The held CR or blank, now that the byte after it is known: a CR that no
// line feed follows as "=0D"; a blank as it stands, but encoded before a
// line break, where a relay may strip it.
char* putHeld(char* out, Stuffing* s, int beforeBreak)
{
    int c = s->held;
    s->held = 0;
    if (c == 0)
        return out;
    return putQuoted(out, s, static_cast<unsigned char>(c), c != '\r' && !beforeBreak);
}

// One kept byte of the body, quoted-printable: a line feed (after a CR or
// not) is a line break, as it is when the body goes as it stands.
char* quoteByte(char* out, Stuffing* s, unsigned char c)
{
    if (c == '\n' && s->held == '\r')
        s->held = 0;
    out = putHeld(out, s, c == '\n' || c == '\r');
    if (c == '\n')
        return putBreak(out, s);
    if (c == '\r' || c == ' ' || c == '\t') {
        s->held = c;
        return out;
    }
    return putQuoted(out, s, c, c > ' ' && c < 127 && c != '=');
}

int sendEncoded(Relay* r, Stuffing* s, const char* out, const char* end)
{
    if (end == out)
        return 0;
    s->last = static_cast<unsigned char>(end[-1]);
    return sendBytes(r, out, static_cast<size_t>(end - out));
}

// Sends n kept bytes quoted-printable, gathered in a small buffer.
int sendQuoted(Relay* r, Stuffing* s, const char* p, size_t n)
{
    char out[4096];
    char* k = out;
    for (size_t i = 0; i < n; i++) {
        k = quoteByte(k, s, static_cast<unsigned char>(p[i]));
        if (k > out + sizeof out - 16) {  // one byte puts at most 12
            if (sendEncoded(r, s, out, k) < 0)
                return -1;
            k = out;
        }
    }
    return sendEncoded(r, s, out, k);
}

// The end of a quoted-printable body: what is held goes out encoded, as the
// end-of-data mark ends its line.
int endQuoted(Relay* r, Stuffing* s)
{
    char out[16];
    return sendEncoded(r, s, out, putHeld(out, s, 1));
}

// The lines that n kept bytes make when they go as they stand: LONG_LINE at
// the first one longer than LINE_LIMIT octets before its CR LF. A line feed
// must come within LINE_LIMIT + 2 bytes of a line's start (the last of them
// its CR), so only the last line feed within that reach is looked for, and
// only a line that ends there with no line feed before it can be long.
const int LONG_LINE = 1;

int measureLines(Stuffing* s, const char* p, size_t n)
{
    const char* end = p + n;
    while (p < end) {
        size_t reach = LINE_LIMIT + 2 - s->column;
        size_t w = reach < static_cast<size_t>(end - p) ? reach : static_cast<size_t>(end - p);
        const char* lf = static_cast<const char*>(memrchr(p, '\n', w));
        if (lf == nullptr) {
            s->column += w;
            s->last = static_cast<unsigned char>(p[w - 1]);
            if (s->column > LINE_LIMIT + 1)
                return LONG_LINE;
            p += w;
            continue;
        }
        size_t before = static_cast<size_t>(lf - p);
        int cr = (lf > p ? static_cast<unsigned char>(lf[-1]) : s->last) == '\r';
        if (s->column + before == LINE_LIMIT + 1 && !cr && memchr(p, '\n', before) == nullptr)
            return LONG_LINE;
        s->column = 0;
        s->last = '\n';
        p = lf + 1;
    }
    return 0;
}

// Drops the rest of a piece that a NUL cut, as far as the n bytes at p go;
// returns how many it took.
size_t dropCut(Stuffing* s, const char* p, size_t n)
{
    size_t most = PIECE_SIZE - s->used;
    const char* lf = static_cast<const char*>(memchr(p, '\n', n < most ? n : most));
    size_t took = lf != nullptr ? static_cast<size_t>(lf - p) + 1 : (n < most ? n : most);
    s->used += took;
    if (lf != nullptr || s->used == PIECE_SIZE) {
        s->used = 0;
        s->cut = 0;
    }
    return took;
}

// Counts n bytes taken whole into the current piece; a line feed ends one.
void countPiece(Stuffing* s, const char* p, size_t n)
{
    const char* lf = static_cast<const char*>(memrchr(p, '\n', n));
    size_t since = lf != nullptr ? static_cast<size_t>(p + n - lf - 1) : s->used + n;
    s->used = since % PIECE_SIZE;
}

// A kept stretch as `way` says. Returns 0 to go on; anything else ends the
// body there.
int takeKept(Relay* r, Stuffing* s, const char* p, size_t n, int way)
{
    if (way == KEPT_SENT)
        return sendClean(r, s, p, n);
    if (way == KEPT_QUOTED)
        return sendQuoted(r, s, p, n);
    return measureLines(s, p, n);
}

// One block of the body: each NUL-free stretch of a piece that no NUL cut
// taken as `way` says, and from each NUL on the rest of its piece dropped.
// Returns 0, or what taking a stretch ended the body with.
int pieceBlock(Relay* r, Stuffing* s, const char* p, size_t n, int way)
{
    const char* end = p + n;
    while (p < end) {
        if (s->cut) {
            p += dropCut(s, p, static_cast<size_t>(end - p));
            continue;
        }
        const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(end - p)));
        const char* stop = nul != nullptr ? nul : end;
        if (stop > p) {
            int ended = takeKept(r, s, p, static_cast<size_t>(stop - p), way);
            if (ended != 0)
                return ended;
            countPiece(s, p, static_cast<size_t>(stop - p));
        }
        p = stop;
        s->cut = nul != nullptr;
    }
    return 0;
}

// The body, of `size` bytes as it was opened, quoted-printable or
// as it stands. `last` is the last byte sent before the body; returns the
// last byte sent, or -1 when a write fails.
int sendStuffed(Relay* r, int body, long long size, int last, int quoted)
{
    BodyReader reader;
    reader.fd = body;
    reader.left = size;
    // A body of one block goes with the data mark in one write; one of
    // several goes a block a write, each from where it was read, but in
    // standard framing, where it is converted into the outbox as it is
    // copied there, and goes an outbox a write.
    int inPlace = !FRAMING.bodyLineFeedAsCrLf && size > static_cast<long long>(BODY_BLOCK);
    Stuffing s = {last, 0, 0, 0, 0, inPlace};
    int way = quoted ? KEPT_QUOTED : KEPT_SENT;
    size_t n;
    while ((n = nextBlock(&reader)) > 0) {
        if (pieceBlock(r, &s, reader.block, n, way) < 0)
            return -1;
        if (s.inPlace && flushRelay(r) < 0)  // before the block is read over
            return -1;
    }
    if (quoted && endQuoted(r, &s) < 0)
        return -1;
    return s.last;
}

// Whether n bytes hold one of 128 or more; a word at a time.
int holdsEightBit(const char* p, size_t n)
{
    uint64_t any = 0;
    size_t i = 0;
    for (; i + sizeof any <= n; i += sizeof any) {
        uint64_t word;
        memcpy(&word, p + i, sizeof word);
        any |= word;
    }
    for (; i < n; i++)
        any |= static_cast<unsigned char>(p[i]);
    return (any & 0x8080808080808080ULL) != 0;
}

}  // namespace

// How the body's first `size` bytes go out (BODY_AS_IS and the rest), from
// one pass over them before the header block is sent, with pread: sending
// reads the body again from its start. Its lines are those the piece rule
// sends, after the header block's empty line; a body that goes
// quoted-printable is 7-bit, so the pass ends at the first line too long.
// The 8-bit test, only where the site names its character set, takes every
// byte of the file, those a NUL drops too.
int bodyCoding(int fd, long long size)
{
    if (!STANDARD_SMTP)
        return BODY_AS_IS;
    char block[BODY_BLOCK];
    Stuffing s = {'\n', 0, 0, 0, 0, 0};
    int eightBit = 0;
    for (long long at = 0; at < size;) {
        long long left = size - at;
        size_t want =
            left < static_cast<long long>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
        ssize_t n = pread(fd, block, want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (pieceBlock(nullptr, &s, block, static_cast<size_t>(n), KEPT_MEASURED) == LONG_LINE)
            return BODY_QUOTED;
        eightBit = eightBit || (CHARSET[0] != '\0' && holdsEightBit(block, static_cast<size_t>(n)));
        at += n;
    }
    if (s.column > LINE_LIMIT)  // the last line, which the end-of-data mark ends
        return BODY_QUOTED;
    return eightBit ? BODY_8BIT : BODY_AS_IS;
}

namespace {

// Whether the body file is no longer as it was opened: its coding was
// judged then, and what went may be neither the old text nor the new.
int bodyChanged(int body, const MessageInfo* info)
{
    struct stat st;
    return fstat(body, &st) != 0 || st.st_size != info->bodySize ||
           st.st_ctim.tv_sec != info->changed.tv_sec || st.st_ctim.tv_nsec != info->changed.tv_nsec;
}

}  // namespace

// Writes the header block (but for a body that holds its own) and the
// body. Returns the last byte sent, -1 at the first write that fails, or
// BODY_CHANGED when the file changed since it was opened: a message cut
// short, or not the one queued, must not be ended with the data mark.
int doSendBody(Relay* r, const Mail* m)
{
    int last = m->whole ? '\n' : sendHeader(r, m);
    if (last < 0)
        return -1;
    last = sendStuffed(r, m->body, m->info.bodySize, last, m->info.coding == BODY_QUOTED);
    return last >= 0 && bodyChanged(m->body, &m->info) ? BODY_CHANGED : last;
}
