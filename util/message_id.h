// A message's id in standard framing, and a notice's in every framing:
// SipHash-2-4 under the site's key, and the Message-ID: value made with it
// (message_id.cpp).
#ifndef LARKPOST_UTIL_MESSAGE_ID_H
#define LARKPOST_UTIL_MESSAGE_ID_H

#include <cstddef>

#include "siphash.h"
// "<date.hash@MAIL_DOMAIN>" into out; returns what snprintf returns.
int putMessageId(char* out, size_t size, long long date, const char* bodyName);

#endif
