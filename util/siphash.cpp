// SipHash-2-4 (Aumasson and Bernstein), the keyed hash of the daemon's
// message ids, of the stretches of what AUTH sent and of the mark on a
// notice's record. No copy of the data it was given is left in its own
// memory when it returns: the data may be a secret's.

#include <string.h>

#include "siphash.h"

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
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t word = load64(data + i);
        absorb(v, word);
        explicit_bzero(&word, sizeof word);  // the data may be a secret's
    }
    // The last word: the bytes after the whole words, the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (size_t i = whole; i < n; i++)
        last |= static_cast<uint64_t>(data[i]) << (8 * (i - whole));
    absorb(v, last);
    explicit_bzero(&last, sizeof last);
    v[2] ^= 0xff;
    for (int i = 0; i < 4; i++)  // the "4"
        sipRound(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}
