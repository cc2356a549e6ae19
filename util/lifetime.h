// How old a queued message is, whether it has outlived QUEUE_LIFETIME, and
// its age in words (lifetime.cpp). The clock is passed in: every answer is
// a function of the record, the body's time and `now`.
#ifndef LARKPOST_UTIL_LIFETIME_H
#define LARKPOST_UTIL_LIFETIME_H

#include <cstddef>

#include "records.h"

// The record's time stamp in seconds (little-endian, signed).
long long mailTime(const MailQueue* mq);
// When the message was queued: its stamp when sane, else bodyTime.
long long queuedAt(const MailQueue* mq, long long bodyTime, long long now);
// 1 when age is past QUEUE_LIFETIME, else 0.
int outlived(long long age);
// The age in its largest whole unit ("5 days") into buf; returns nothing.
void sayAge(char* buf, size_t size, long long seconds);

#endif
