// The Message-ID: of standard framing, "<date.hash@MAIL_DOMAIN>": the time
// the message is dated with, and 16 hex digits of SipHash-2-4 under the
// site's MESSAGE_ID_KEY over that time (8 bytes, little-endian) and the
// body file's path as queued. A record names the same message at every run,
// so a message sent again after a lost connection has the same id, and a
// receiver may drop the copy; the path and the queue's layout do not show,
// and without the key the id cannot be tied to a path.

#include <cstdio>
#include <cstring>

#include "config.h"
#include "message_id.h"
#include "records.h"

namespace {

uint64_t rotate(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

uint64_t load64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

void sipRound(uint64_t v[4])
{
    v[0] += v[1];
    v[1] = rotate(v[1], 13) ^ v[0];
    v[0] = rotate(v[0], 32);
    v[2] += v[3];
    v[3] = rotate(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = rotate(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = rotate(v[1], 17) ^ v[2];
    v[2] = rotate(v[2], 32);
}

// One 8-byte word taken in: the "2" of SipHash-2-4.
void absorb(uint64_t v[4], uint64_t m)
{
    v[3] ^= m;
    sipRound(v);
    sipRound(v);
    v[0] ^= m;
}

}  // namespace

// SipHash-2-4 of the n bytes at data under the 16-byte key, as its authors'
// reference implementation computes it.
uint64_t sipHash24(const unsigned char* key, const unsigned char* data, size_t n)
{
    uint64_t k0 = load64(key);
    uint64_t k1 = load64(key + 8);
    uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                     k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8)
        absorb(v, load64(data + i));
    // The last word: the bytes after the whole words, the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (size_t i = whole; i < n; i++)
        last |= static_cast<uint64_t>(data[i]) << (8 * (i - whole));
    absorb(v, last);
    v[2] ^= 0xff;
    for (int i = 0; i < 4; i++)  // the "4"
        sipRound(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// "<date.hash@MAIL_DOMAIN>" into out; returns what snprintf returns.
int putMessageId(char* out, size_t size, long long date, const char* bodyName)
{
    static const unsigned char key[SIPHASH_KEY_SIZE] = MESSAGE_ID_KEY;
    unsigned char data[8 + sizeof(MailQueue::filepath)];
    size_t n = strnlen(bodyName, sizeof data - 8);
    for (int i = 0; i < 8; i++)
        data[i] = static_cast<unsigned char>(static_cast<unsigned long long>(date) >> (8 * i));
    memcpy(data + 8, bodyName, n);
    unsigned long long hash = sipHash24(key, data, 8 + n);
    return snprintf(out, size, "<%lld.%016llx@%s>", date, hash, MAIL_DOMAIN);
}
