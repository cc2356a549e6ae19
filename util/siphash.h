// SipHash-2-4 of a short input under a 16-byte key (siphash.cpp).
#ifndef LARKPOST_UTIL_SIPHASH_H
#define LARKPOST_UTIL_SIPHASH_H

#include <cstddef>
#include <cstdint>

const size_t SIPHASH_KEY_SIZE = 16;

// SipHash-2-4 of n bytes under the 16-byte key, as its authors' reference
// computes it; leaves no copy of the data behind.
uint64_t sipHash24(const unsigned char* key, const unsigned char* data, size_t n);

#endif
