// A message's age with the clock passed in: the record's 32-bit stamp, when
// it counts and when the body's time stands in for it, the second at which
// QUEUE_LIFETIME is outlived, and the age in words of the "gave up" line.
//
// Site build: the core of the unit site in standard framing
// (larkpost_unit_tests; tests/unit/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "lifetime.h"

namespace {

// A record whose stamp is these four bytes, little-endian as the BBS
// writes them.
MailQueue stamped(std::uint32_t v) {
    MailQueue mq{};
    unsigned char* p = reinterpret_cast<unsigned char*>(&mq) + offsetof(MailQueue, mailtime);
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
    return mq;
}

TEST(Lifetime, StampIsASigned32BitLittleEndianNumber) {
    const MailQueue a = stamped(0x12345678), b = stamped(0xffffffff), c = stamped(0x80000000);
    EXPECT_EQ(mailTime(&a), 0x12345678);
    EXPECT_EQ(mailTime(&b), -1);
    EXPECT_EQ(mailTime(&c), INT32_MIN);
}

// The stamp counts when 0 < stamp <= now; else the body file's time.
TEST(Lifetime, QueuedAtTheStampOnlyWhenItCanBeRight) {
    const long long now = 1700000000, body = 1600000000;
    const struct {
        const char* name;
        std::uint32_t stamp;
        long long now;
        long long want;
    } cases[] = {
        {"a second after the epoch", 1, now, 1},
        {"a second before now", now - 1, now, now - 1},
        {"now itself", now, now, now},
        {"a second in the future", now + 1, now, body},
        {"zero", 0, now, body},
        {"minus one", 0xffffffff, now, body},
        {"the most negative", 0x80000000, now, body},
        // Past 2038 a 32-bit stamp reads negative, though now is later still.
        {"written in 2065", 3000000000U, 3000000100LL, body},
    };
    for (const auto& c : cases) {
        const MailQueue mq = stamped(c.stamp);
        EXPECT_EQ(queuedAt(&mq, body, c.now), c.want) << c.name;
    }
}

TEST(Lifetime, OutlivedOnlyPastTheLifetime) {
    EXPECT_EQ(outlived(QUEUE_LIFETIME), 0) << "a message exactly the lifetime old is still tried";
    EXPECT_EQ(outlived(QUEUE_LIFETIME + 1LL), 1);
    EXPECT_EQ(outlived(QUEUE_LIFETIME - 1LL), 0);
    EXPECT_EQ(outlived(0), 0);
    EXPECT_EQ(outlived(-86400), 0) << "a body time in the future";
    EXPECT_EQ(outlived(1LL << 40), 1);
}

// The largest whole unit, singular for one.
TEST(Lifetime, AgeInWords) {
    const struct {
        long long seconds;
        const char* words;
    } cases[] = {
        {0, "0 seconds"},      {1, "1 second"},   {59, "59 seconds"}, {60, "1 minute"},
        {119, "1 minute"},     {3599, "59 minutes"}, {3600, "1 hour"}, {86399, "23 hours"},
        {86400, "1 day"},      {172800, "2 days"}, {432001, "5 days"},
    };
    for (const auto& c : cases) {
        char buf[32];
        sayAge(buf, sizeof buf, c.seconds);
        EXPECT_EQ(std::string(buf), c.words) << c.seconds;
    }
}

}  // namespace
