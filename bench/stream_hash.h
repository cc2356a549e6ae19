// A streaming 64-bit hash whose value depends only on the bytes fed to it,
// never on how they were split into calls: the benchmark's relay hashes what
// it receives piece by piece, the driver hashes what it queued in one go, and
// the two must agree. Not cryptographic; it only has to make a wrong message
// (a byte lost, doubled, reordered or unstuffed wrongly) show.
#ifndef LARKPOST_BENCH_STREAM_HASH_H
#define LARKPOST_BENCH_STREAM_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct StreamHash {
    std::uint64_t h = 0x243F6A8885A308D3ull;
    std::uint64_t len = 0;
    unsigned char tail[8] = {0};
    unsigned tn = 0;

    static std::uint64_t mix(std::uint64_t h, std::uint64_t w)
    {
        h ^= w;
        h *= 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 31);
    }

    void update(const void* data, std::size_t n)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        len += n;
        while (tn != 0 && n > 0) {
            tail[tn++] = *p++;
            n--;
            if (tn == 8) {
                std::uint64_t w;
                std::memcpy(&w, tail, 8);
                h = mix(h, w);
                tn = 0;
            }
        }
        while (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h = mix(h, w);
            p += 8;
            n -= 8;
        }
        while (n > 0) {
            tail[tn++] = *p++;
            n--;
        }
    }

    std::uint64_t digest() const
    {
        std::uint64_t w = 0;
        std::memcpy(&w, tail, tn);
        std::uint64_t d = mix(mix(h, w ^ (static_cast<std::uint64_t>(tn) << 56)), len);
        return mix(d, 0x5851F42D4C957F2Dull);
    }
};

#endif
