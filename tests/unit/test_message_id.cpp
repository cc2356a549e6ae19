// SipHash-2-4, which the Message-ID: is made with, against its authors'
// reference vectors (key 00 01 .. 0f, the message 00 01 .. n-1): no bytes,
// tails of one to seven bytes with and without whole blocks before them,
// and whole blocks alone.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "message_id.h"

namespace {

TEST(SipHash, ReferenceVectors) {
    unsigned char key[SIPHASH_KEY_SIZE];
    unsigned char data[64];
    for (unsigned i = 0; i < sizeof key; i++) key[i] = static_cast<unsigned char>(i);
    for (unsigned i = 0; i < sizeof data; i++) data[i] = static_cast<unsigned char>(i);
    const struct {
        std::size_t n;
        std::uint64_t hash;
    } vectors[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
                   {3, 0x85676696d7fb7e2dULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL},
                   {63, 0x958a324ceb064572ULL}};
    for (const auto& v : vectors) EXPECT_EQ(sipHash24(key, data, v.n), v.hash) << v.n << " bytes";
}

}  // namespace
