// A delivery status notice (RFC 3464, RFC 6522) to the writer of a message
// that failed for good: refused by its relay, given up after the lifetime,
// or unsendable. It is the daemon's own message, queued as the BBS queues
// one: its whole data (header block and all) in a body file of its own,
// "out/N.<seconds>.<microseconds>", synced with its name, then its record
// appended to the index by the writers' protocol and synced, all before
// the failed message's body is handed to the deleter; so a crash can send
// a notice twice, never lose one. It goes to "<sender>.bbs@MAIL_DOMAIN"
// with the null reverse-path, so it can never cause a notice of its own.
//
// A notice's record is marked by a keyed hash: the last 8 bytes (`method`
// and `niamod`, which nothing else reads) are SipHash-2-4, under the
// site's MESSAGE_ID_KEY, of the first 208, little-endian. A record the BBS
// writes carries a writer's method and pointer there, which match with a
// chance of one in 2^64 and cannot be made to match without the key. (The
// Message-ID: hashes 8 bytes and a path of at most 33 under the same key,
// never 208 bytes, so no hash of one can stand for the other.)
//
// The returned message is the data its relay got, or would have got, as
// the relay stores it (its periods unstuffed): up to NOTICE_RETURN_MOST
// bytes whole (message/rfc822), else its header block alone
// (text/rfc822-headers). A relay's reply in it is the report line's, with
// what AUTH sent blotted out (quoteRelay); every field from the record in
// the notice's own words is shown with its control bytes as '?' (its 8-bit
// bytes too where the site names no character set), but the writer's
// address in its "To:", which goes as the envelope has it. A recipient
// with a line break goes into the returned message cleaned the same way.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "lifetime.h"
#include "message_id.h"
#include "notice.h"
#include "queue.h"
#include "say.h"
#include "siphash.h"

namespace {

const size_t TAGGED = offsetof(MailQueue, method);  // the bytes the tag covers
const size_t TAG_SIZE = 8;
static_assert(TAGGED + TAG_SIZE == sizeof(MailQueue), "the tag ends the record");

const char* const NOTICE_SUBJECT = "Undelivered Mail Returned to Sender";
const char* const NOTICE_USER = "MAILER-DAEMON";

uint64_t tagOf(const unsigned char* rec)
{
    static const unsigned char key[SIPHASH_KEY_SIZE] = MESSAGE_ID_KEY;
    return sipHash24(key, rec, TAGGED);
}

// The bytes the relay got, or would have got, as the message's data (the
// end-of-data mark aside), into buf as far as it holds them. Returns their
// count, also past size.
size_t renderData(const Mail* m, char* buf, size_t size)
{
    Relay cap;
    initRelay(&cap, "", 0, "");
    Sink sink = {buf, size, 0};
    cap.sink = &sink;
    if (lseek(m->body, 0, SEEK_SET) == 0 && doSendBody(&cap, m) != -1)
        flushRelay(&cap);
    dropUnsent(&cap);
    return sink.taken;
}

// The data as the relay stores it: one period taken from each line that
// starts with one (RFC 5321, 4.5.2). Returns the new length.
size_t unstuff(char* p, size_t n)
{
    size_t k = 0;
    int lineStart = 1;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '.' && lineStart) {
            lineStart = 0;  // only the first period goes
            continue;
        }
        p[k++] = p[i];
        lineStart = p[i] == '\n';
    }
    return k;
}

// Where the header block ends, its empty line included; n when it does not.
size_t headerEnd(const char* p, size_t n)
{
    char empty[8];
    snprintf(empty, sizeof empty, "%s%s", FRAMING.lineEnd, FRAMING.lineEnd);
    const void* at = memmem(p, n, empty, strlen(empty));
    return at == nullptr ? n
                         : static_cast<size_t>(static_cast<const char*>(at) - p) + strlen(empty);
}

// The returned message: whole, or its header block.
struct Returned {
    char bytes[2 * NOTICE_RETURN_MOST];  // room for the data dot-stuffed
    size_t n;
    int whole;
};

void takeReturned(const Mail* m, Returned* r)
{
    size_t taken = renderData(m, r->bytes, sizeof r->bytes);
    size_t n = unstuff(r->bytes, taken < sizeof r->bytes ? taken : sizeof r->bytes);
    r->whole = taken <= sizeof r->bytes && n <= NOTICE_RETURN_MOST;
    r->n = r->whole ? n : headerEnd(r->bytes, n);
}

// A notice as it is put together: its lines' fields, cleaned.
struct Draft {
    const NoticeFacts* f;
    char path[sizeof(MailQueue::filepath)];  // its body file, from the home
    char to[REQUEST_SIZE];                   // the writer
    char rcpt[sizeof(MailQueue::rcpt) + 1];  // the failed message's recipient
    char subject[sizeof(MailQueue::subject) + 1];
    char date[64];
    char queued[64];
    char id[320];
    char boundary[64];
    long long now;
};

// A field as a line of the notice shows it: control bytes as '?', and
// 8-bit bytes too where the site names no character set.
void cleanField(char* out, size_t size, const char* text)
{
    showText(out, size, text);
    for (char* p = out; *p != '\0'; p++) {
        if (static_cast<unsigned char>(*p) >= 0x80 && CHARSET[0] == '\0')
            *p = '?';
    }
}

void putDate(char* out, size_t size, long long when)
{
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(out, size, "%a, %d %b %Y %H:%M:%S +0000", &tm);
}

void draftNotice(Draft* d, const NoticeFacts* f, long long now)
{
    const Mail* m = f->mail;
    d->f = f;
    d->now = now;
    snprintf(d->to, sizeof d->to, "%s", m->from);
    cleanField(d->rcpt, sizeof d->rcpt, m->to);
    cleanField(d->subject, sizeof d->subject, m->subject);
    putDate(d->date, sizeof d->date, now);
    putDate(d->queued, sizeof d->queued, m->info.date);
}

// A boundary that the returned bytes do not hold: the notice's id, and a
// letter where they hold that.
void pickBoundary(Draft* d, const Returned* r)
{
    const char* id = d->id + 1;
    size_t idLength = strcspn(id, "@");
    for (int k = 0; k <= 26; k++) {
        snprintf(d->boundary, sizeof d->boundary, "=_%.*s%c", static_cast<int>(idLength), id,
                 k == 0 ? '_' : 'a' + k - 1);
        if (memmem(r->bytes, r->n, d->boundary, strlen(d->boundary)) == nullptr)
            return;
    }
}

// Creates the notice's body file under a name no record holds, a letter
// added where a file has it. Returns its descriptor, or -1 after a
// diagnostic line.
int createBody(int home, Draft* d)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    for (int k = 0; k <= 26; k++) {
        char letter[2] = {k == 0 ? '\0' : static_cast<char>('a' + k - 1), '\0'};
        snprintf(d->path, sizeof d->path, QUEUE_DIR_NAME "/N.%lld.%06ld%s",
                 static_cast<long long>(t.tv_sec), t.tv_nsec / 1000, letter);
        int fd = openat(home, d->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    char shown[PATH_SHOWN];
    snprintf(shown, sizeof shown, "%s/%s", HOME_DIR, d->path);
    diagnoseError(shown, errno);
    return -1;
}

// Text put together for the notice's body file, cut where it would not fit.
struct Text {
    char buf[4096];
    size_t n;
};

void put(Text* t, const char* format, ...) __attribute__((format(printf, 2, 3)));

void put(Text* t, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int k = vsnprintf(t->buf + t->n, sizeof t->buf - t->n, format, ap);
    va_end(ap);
    if (k > 0)
        t->n = t->n + static_cast<size_t>(k) < sizeof t->buf ? t->n + k : sizeof t->buf - 1;
}

// The header block a notice needs, and the report's first boundary.
void putHead(Text* t, const Draft* d)
{
    put(t, "From: %s@%s\n", NOTICE_USER, MAIL_DOMAIN);
    put(t, "To: %s\n", d->to);
    put(t, "Subject: %s\n", NOTICE_SUBJECT);
    put(t, "Date: %s\n", d->date);
    put(t, "Message-ID: %s\n", d->id);
    put(t, "Auto-Submitted: auto-replied\n");
    put(t, "MIME-Version: 1.0\n");
    put(t, "Content-Type: multipart/report; report-type=delivery-status; boundary=\"%s\"\n\n",
        d->boundary);
    put(t, "This is a delivery status notification in MIME format.\n\n");
}

// What became of the message, in plain words: which relay said what, or
// how long it was tried.
void putWhy(Text* t, const Draft* d)
{
    const NoticeFacts* f = d->f;
    const Outcome* o = f->o;
    const char* step = STEPS[o->step].name;
    char tried[32];
    sayAge(tried, sizeof tried, f->triedFor);
    if (f->triedFor < 0 && f->relay != nullptr)
        put(t, "The relay %s refused it at %s:\n\n    %s\n", f->relay, step, o->why);
    else if (f->triedFor < 0)
        put(t, "It cannot be sent: %s.\n", o->why);
    else if (f->relay != nullptr)
        put(t, "It was tried for %s and given up. The last answer, from %s at %s:\n\n    %s\n",
            tried, f->relay, step, o->why);
    else
        put(t, "It was tried for %s and given up. The last try ended at %s: %s.\n", tried, step,
            o->why);
}

void putWords(Text* t, const Draft* d)
{
    put(t, "--%s\n", d->boundary);
    put(t, "Content-Type: text/plain; charset=%s\n\n", CHARSET[0] != '\0' ? CHARSET : "us-ascii");
    put(t, "This is the mail system at %s.\n\n", MAIL_DOMAIN);
    put(t, "Your message could not be delivered, and it will not be tried again.\n\n");
    put(t, "    To:       %s\n", d->rcpt);
    put(t, "    Subject:  %s\n", d->subject);
    put(t, "    Queued:   %s\n\n", d->queued);
    putWhy(t, d);
    put(t, "\n");
}

// The length of the enhanced code (RFC 3463) of class `cls` at p: the
// class, then 1 to 3 digits twice, after a period each, then a space or
// the end; 0 when p holds none.
size_t enhancedCode(const char* p, char cls)
{
    if (p[0] != cls || p[1] != '.')
        return 0;
    size_t k = 2;
    for (int part = 0; part < 2; part++) {
        size_t digits = strspn(p + k, "0123456789");
        if (digits < 1 || digits > 3 || (part == 0 && p[k + digits] != '.'))
            return 0;
        k += digits + (part == 0 ? 1 : 0);
    }
    return p[k] == ' ' || p[k] == '\0' ? k : 0;
}

// The status: the reply's enhanced code where its first line has one of
// its class, else its class; where no relay answered, 4.4.7 for a message
// given up (its time expired) and 5.1.3 for an address that cannot go
// into a command.
void putStatus(char* out, size_t size, const NoticeFacts* f)
{
    const char* why = f->o->why;
    if (f->relay == nullptr) {
        snprintf(out, size, "%s", f->triedFor >= 0 ? "4.4.7" : "5.1.3");
        return;
    }
    size_t n = strlen(why) > 4 ? enhancedCode(why + 4, why[0]) : 0;
    if (n > 0)
        snprintf(out, size, "%.*s", static_cast<int>(n), why + 4);
    else
        snprintf(out, size, "%c.0.0", why[0]);
}

void putDeliveryStatus(Text* t, const Draft* d)
{
    const NoticeFacts* f = d->f;
    char status[16];
    putStatus(status, sizeof status, f);
    put(t, "--%s\n", d->boundary);
    put(t, "Content-Type: message/delivery-status\n\n");
    put(t, "Reporting-MTA: dns; %s\n", MAIL_DOMAIN);
    put(t, "Arrival-Date: %s\n\n", d->queued);
    put(t, "Final-Recipient: rfc822; %s\n", d->rcpt);
    put(t, "Action: failed\n");
    put(t, "Status: %s\n", status);
    if (f->relay != nullptr) {
        put(t, "Remote-MTA: dns; %s\n", f->relay);
        put(t, "Diagnostic-Code: smtp; %s\n", f->o->why);
    }
    put(t, "Last-Attempt-Date: %s\n\n", d->date);
}

int writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// The notice's whole data into its body file, put on the disk. Returns 0,
// or -1 after a diagnostic line.
int writeNotice(int fd, const Draft* d, const Returned* r)
{
    Text t;
    t.n = 0;
    putHead(&t, d);
    putWords(&t, d);
    putDeliveryStatus(&t, d);
    put(&t, "--%s\n", d->boundary);
    put(&t, "Content-Type: %s\n\n", r->whole ? "message/rfc822" : "text/rfc822-headers");
    char tail[96];
    int k = snprintf(tail, sizeof tail, "\n--%s--\n", d->boundary);
    if (writeAll(fd, t.buf, t.n) == 0 && writeAll(fd, r->bytes, r->n) == 0 &&
        writeAll(fd, tail, static_cast<size_t>(k)) == 0 && fsync(fd) == 0)
        return 0;
    char shown[PATH_SHOWN];
    snprintf(shown, sizeof shown, "%s/%s", HOME_DIR, d->path);
    diagnoseError(shown, errno);
    return -1;
}

void putLe(unsigned char* p, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// text into a record's field of `width` bytes, zeroed before: its NUL fits.
void putText(unsigned char* field, const char* text, size_t width)
{
    memcpy(field, text, strnlen(text, width - 1));
}

// The notice's record: its body, subject, time and the writer's id, which
// its route and "To:" are made of again when it is sent, then the tag.
void makeRecord(unsigned char* rec, const Draft* d)
{
    const MailQueue* failed = d->f->mq;
    memset(rec, 0, sizeof(MailQueue));
    putText(rec + offsetof(MailQueue, filepath), d->path, sizeof failed->filepath);
    putText(rec + offsetof(MailQueue, subject), NOTICE_SUBJECT, sizeof failed->subject);
    putLe(rec + offsetof(MailQueue, mailtime), static_cast<uint64_t>(d->now), 4);
    memcpy(rec + offsetof(MailQueue, sender), failed->sender, sizeof failed->sender);
    putText(rec + offsetof(MailQueue, username), NOTICE_USER, sizeof failed->username);
    putText(rec + offsetof(MailQueue, rcpt), d->to, sizeof failed->rcpt);
    putLe(rec + TAGGED, tagOf(rec), TAG_SIZE);
}

// The body file written and on the disk, under its name. Returns 0, or -1
// after a diagnostic line, the file gone.
int writeBody(int home, Draft* d, const Returned* r)
{
    int fd = createBody(home, d);
    if (fd < 0)
        return -1;
    putMessageId(d->id, sizeof d->id, d->now, d->path);
    pickBoundary(d, r);
    int written = writeNotice(fd, d, r);
    close(fd);
    if (written == 0 && syncQueueDir(home) == 0)
        return 0;
    unlinkat(home, d->path, 0);
    return -1;
}

}  // namespace

// A notice only where the build sends notices, and only with its tag.
int isNotice(const MailQueue* mq)
{
    if (!NOTICES)
        return 0;
    const unsigned char* rec = reinterpret_cast<const unsigned char*>(mq);
    unsigned char tag[TAG_SIZE];
    putLe(tag, tagOf(rec), TAG_SIZE);
    return memcmp(tag, rec + TAGGED, TAG_SIZE) == 0;
}

// The notice for the failed message, queued before its body goes. A record
// that failed to be appended leaves its body file in place: it may have
// reached the index all the same, and must find its body there.
int queueNotice(int home, const NoticeFacts* f)
{
    Returned returned;
    Draft d;
    char shown[sizeof(MailQueue::filepath) + 1];
    showText(shown, sizeof shown, f->mail->bodyName);
    draftNotice(&d, f, static_cast<long long>(time(nullptr)));
    // A recipient with a line break never went out; returned as it stands,
    // it would start header lines of the writer's choosing in the notice.
    Mail m = *f->mail;
    if (strpbrk(m.to, "\r\n") != nullptr)
        m.to = d.rcpt;
    takeReturned(&m, &returned);
    if (writeBody(home, &d, &returned) == 0) {
        unsigned char rec[sizeof(MailQueue)];
        makeRecord(rec, &d);
        if (queueNewRecord(home, rec) == 0) {
            char writer[sizeof d.to];
            showText(writer, sizeof writer, d.to);
            say(SAY_NOTICE, "%s: notice queued for %s", shown, writer);
            return 0;
        }
    }
    say(SAY_DIAGNOSTIC, "%s: no notice could be queued; kept for the next run", shown);
    return -1;
}
