// Delivery status notices to a message's writer, with LARKPOST_NOTICES: the
// mark that tells a notice's record from the BBS's, and a notice queued for
// a message that failed for good (notice.cpp).
#ifndef LARKPOST_UTIL_NOTICE_H
#define LARKPOST_UTIL_NOTICE_H

#include "records.h"
#include "transaction.h"

// The returned message goes whole up to this many bytes, else its header
// block alone (Postfix's bounce_size_limit).
const size_t NOTICE_RETURN_MOST = 50000;

// The null reverse-path (RFC 5321, 4.5.5) as a notice's "mail from" takes
// it: "<>" in the dialect, whose addresses go bare; "" in standard framing,
// whose command adds the brackets.
inline constexpr const char* NULL_SENDER = STANDARD_SMTP ? "" : "<>";

// What a notice tells of one message that failed for good: the message
// (its body open), its record, what became of it and on which relay, and,
// given up, how long it was tried (else -1).
struct NoticeFacts {
    const Mail* mail;
    const MailQueue* mq;
    const Outcome* o;
    const char* relay;
    long long triedFor;
};

// 1 when the record is a notice this site queued (a NOTICES build), else 0.
int isNotice(const MailQueue* mq);
// 0 with the notice's body and record on the disk and its line said, or -1 after a line.
int queueNotice(int home, const NoticeFacts* f);

#endif
