// The Message-ID: of standard framing and of a notice,
// "<date.hash@MAIL_DOMAIN>": the time the message is dated with, and 16 hex
// digits of SipHash-2-4 under the site's MESSAGE_ID_KEY over that time (8
// bytes, little-endian) and the body file's path as queued. A record names
// the same message at every run, so a message sent again after a lost
// connection has the same id, and a receiver may drop the copy; the path
// and the queue's layout do not show, and without the key the id cannot be
// tied to a path.

#include <cstdio>
#include <cstring>

#include "config.h"
#include "message_id.h"
#include "records.h"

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
