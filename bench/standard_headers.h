// The two header lines that standard framing adds after Subject:, made as
// the daemon makes them: the floor writes them on the wire, and the driver
// puts them in what the sink must receive (with LF line ends, as the sink
// hashes). Plain C over the C library, so that the floor maps no more.
//
//   Date: <the queued time, UTC, "%a, %d %b %Y %H:%M:%S +0000">
//   Message-ID: <QUEUED.ESCAPED-BODY-PATH@MAIL_DOMAIN>
//
// The queued time is the record's time stamp when it is after 0 and not
// ahead of now, else the body file's last change. In the id, a byte that is
// neither an atom character nor a period between two others (not first,
// not last, not after a period) is written "=XX", in upper-case hex.
#ifndef LARKPOST_BENCH_STANDARD_HEADERS_H
#define LARKPOST_BENCH_STANDARD_HEADERS_H

#include <time.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

inline long long queuedTime(std::int32_t stamp, time_t bodyTime, time_t now)
{
    return stamp > 0 && stamp <= now ? stamp : static_cast<long long>(bodyTime);
}

// Whether the queued time is the body file's: only then must it be looked at.
inline bool needsBodyTime(std::int32_t stamp, time_t now)
{
    return !(stamp > 0 && stamp <= now);
}

// Writes both lines, each ended by lineEnd, to out (at least 256 bytes for
// a record's path); returns their length.
inline size_t putDateAndId(char* out, size_t size, long long when, const char* bodyPath,
                           const char* domain, const char* lineEnd)
{
    char date[64];
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    char id[3 * 32 + 4];  // a record's path holds at most 32 bytes
    size_t k = 0;
    for (const char* p = bodyPath; *p != '\0' && k + 4 < sizeof id; p++) {
        bool atom = isalnum(static_cast<unsigned char>(*p)) || strchr("!#$%&'*+-/=?^_`{|}~", *p) != nullptr;
        bool dot = *p == '.' && k > 0 && id[k - 1] != '.' && p[1] != '\0';
        if (atom || dot)
            id[k++] = *p;
        else
            k += static_cast<size_t>(snprintf(id + k, sizeof id - k, "=%02X", static_cast<unsigned char>(*p)));
    }
    id[k] = '\0';
    int n = snprintf(out, size, "Date: %s%sMessage-ID: <%lld.%s@%s>%s", date, lineEnd, when, id, domain,
                     lineEnd);
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

#endif
