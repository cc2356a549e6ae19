// On-disk records shared between the BBS and larkpost.
//
// A queue file (the index "out/.DIR" and the claimed batch "out/.DIR.sending")
// is a flat run of MailQueue records with no header or trailer. Each record is
// the memory image of the structure on the BBS's reference host (i386, little
// endian), gaps included; the fixed-width types below give the same offsets on
// every host. Text fields hold a NUL-terminated string inside their width, but
// a reader must never rely on the NUL being there.
#ifndef LARKPOST_RECORDS_H
#define LARKPOST_RECORDS_H

#include <cstddef>
#include <cstdint>

enum {
    MQ_TEXT = 0,
    MQ_UUENCODE = 1,
    MQ_JUSTIFY = 2,
};

struct MailQueue {
    char filepath[33];  // body file; relative paths resolve against the BBS home
    char subject[80];   // line breaks sent as spaces; 8-bit: RFC 2047 words where standard
                        // framing has a CHARSET
    std::int32_t mailtime;  // seconds since the epoch: the message's age
    char sender[13];    // the sending user's id on the BBS
    char username[24];  // the sending user's name, shown by the listing
    char rcpt[50];      // the recipient's Internet address
    std::int32_t method;  // MQ_TEXT, MQ_UUENCODE or MQ_JUSTIFY; read only as half a notice's mark
    std::uint32_t niamod;  // the writer's 4-byte pointer slot; on disk, only half a notice's mark
};

static_assert(sizeof(MailQueue) == 216, "MailQueue must be 216 bytes");
static_assert(offsetof(MailQueue, filepath) == 0, "filepath offset");
static_assert(offsetof(MailQueue, subject) == 33, "subject offset");
static_assert(offsetof(MailQueue, mailtime) == 116, "mailtime offset");
static_assert(offsetof(MailQueue, sender) == 120, "sender offset");
static_assert(offsetof(MailQueue, username) == 133, "username offset");
static_assert(offsetof(MailQueue, rcpt) == 157, "rcpt offset");
static_assert(offsetof(MailQueue, method) == 208, "method offset");
static_assert(offsetof(MailQueue, niamod) == 212, "niamod offset");

#endif
