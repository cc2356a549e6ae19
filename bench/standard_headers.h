// The two header lines that standard framing adds after Subject:, made as
// the daemon makes them: the floor writes them on the wire, and the driver
// puts them in what the sink must receive (with LF line ends, as the sink
// hashes). Plain C over the C library, so that the floor maps no more.
//
//   Date: <the queued time, UTC, "%a, %d %b %Y %H:%M:%S +0000">
//   Message-ID: <QUEUED.HASH@MAIL_DOMAIN>
//
// The queued time is the record's time stamp when it is after 0 and not
// ahead of now, else the body file's last change. The hash is the daemon's
// own (util/message_id.cpp): SipHash-2-4 of that time and the body file's
// path under the site's key.
#ifndef LARKPOST_BENCH_STANDARD_HEADERS_H
#define LARKPOST_BENCH_STANDARD_HEADERS_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "message_id.h"

inline long long queuedTime(std::int32_t stamp, time_t bodyTime, time_t now)
{
    return stamp > 0 && stamp <= now ? stamp : static_cast<long long>(bodyTime);
}

// Whether the queued time is the body file's: only then must it be looked at.
inline bool needsBodyTime(std::int32_t stamp, time_t now)
{
    return !(stamp > 0 && stamp <= now);
}

// Writes both lines, each ended by lineEnd, to out (at least 256 bytes);
// returns their length.
inline size_t putDateAndId(char* out, size_t size, long long when, const char* bodyPath, const char* lineEnd)
{
    char date[64];
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    char id[320];
    putMessageId(id, sizeof id, when, bodyPath);
    int n = snprintf(out, size, "Date: %s%sMessage-ID: %s%s", date, lineEnd, id, lineEnd);
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

#endif
