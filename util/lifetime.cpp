// A message's age: from its record's time stamp, or from its body file's
// last change where the stamp cannot be right; and the lifetime, after
// which a deferred message, or one whose connection was lost, is given up.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config.h"
#include "lifetime.h"

// The record's 32-bit time stamp, stored little-endian.
long long mailTime(const MailQueue* mq)
{
    const unsigned char* p =
        reinterpret_cast<const unsigned char*>(mq) + offsetof(MailQueue, mailtime);
    uint32_t v = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16) |
                 (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

// When the message was queued: its time stamp when that is after 0 and not
// after `now`, else the body file's last change.
long long queuedAt(const MailQueue* mq, long long bodyTime, long long now)
{
    long long stamp = mailTime(mq);
    return stamp > 0 && stamp <= now ? stamp : bodyTime;
}

// A message exactly QUEUE_LIFETIME old is still tried; a second more, and
// it is given up.
int outlived(long long age)
{
    return age > QUEUE_LIFETIME;
}

// An age in its largest whole unit: "5 days", "1 hour", "40 seconds".
void sayAge(char* buf, size_t size, long long seconds)
{
    static const struct {
        long long length;
        const char* name;
    } units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    for (const auto& unit : units) {
        long long n = seconds / unit.length;
        if (n >= 1 || unit.length == 1) {
            snprintf(buf, size, "%lld %s%s", n, unit.name, n == 1 ? "" : "s");
            return;
        }
    }
}
