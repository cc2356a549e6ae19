// How old a queued message is, whether it has outlived QUEUE_LIFETIME, and
// its age in words (lifetime.cpp). The clock is passed in: every answer is
// a function of the record, the body's time and `now`.
#ifndef LARKPOST_UTIL_LIFETIME_H
#define LARKPOST_UTIL_LIFETIME_H

#include <cstddef>

#include "records.h"

long long mailTime(const MailQueue* mq);
long long queuedAt(const MailQueue* mq, long long bodyTime, long long now);
int outlived(long long age);
void sayAge(char* buf, size_t size, long long seconds);

#endif
