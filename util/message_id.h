// A message's id in standard framing: SipHash-2-4 under the site's key, and
// the Message-ID: value made with it (message_id.cpp).
#ifndef LARKPOST_UTIL_MESSAGE_ID_H
#define LARKPOST_UTIL_MESSAGE_ID_H

#include <cstddef>
#include <cstdint>

const size_t SIPHASH_KEY_SIZE = 16;

// SipHash-2-4 of n bytes under the 16-byte key.
uint64_t sipHash24(const unsigned char* key, const unsigned char* data, size_t n);
// "<date.hash@MAIL_DOMAIN>" into out; returns what snprintf returns.
int putMessageId(char* out, size_t size, long long date, const char* bodyName);

#endif
