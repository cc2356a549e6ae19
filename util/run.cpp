// The delivery run: claims the batch, connects both relays, routes and
// sends every record, deletes or keeps each body as the contract below
// says, and releases everything it took.
//
// What a run owns: the two relay records (descriptor and output buffer
// each), the batch descriptor with its exclusive flock, one open body file
// at a time, and the thread that deletes handled bodies. All are released
// before sendMail() returns; nothing but the files on disk survives from one
// run to the next.
//
// When a body file goes:
//   deleted  after the relay accepted the message, or gave a verdict against
//            it (a 5xx reply in its transaction, or an address that cannot
//            be sent); every deletion without acceptance is reported on
//            stderr;
//   kept     when the relay deferred it (a 4xx reply): the record is queued
//            again at the end of the index, for a later run;
//   kept     when the connection was lost during its transaction (write
//            failed, nothing to read, time limit, "421", a reply the step
//            cannot have): the run stops there, queues the records not yet
//            handled again at the end of the index in their order, then the
//            one that met the loss, and removes the batch. After a refusal
//            or a deferral whose reset fails the run stops the same way:
//            that record goes as its verdict says, the rest are queued again;
//   deleted  instead of being queued again, deferred or lost, once the
//            message is older than QUEUE_LIFETIME ("gave up after ...");
//   left     when it cannot be opened: a diagnostic line, and the record goes
//            with its batch.
// The batch itself stays pending, to be sent from its first record by the
// next run, when the primary relay cannot be reached, when the queue
// directory is no longer writable, or when a record cannot be read or
// queued again, or what the run queued again cannot be synced.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "connection.h"
#include "deleter.h"
#include "lifetime.h"
#include "proctitle.h"
#include "queue.h"
#include "run.h"
#include "transaction.h"

namespace {

// The relays of a run, in the order they are connected; the secondary's
// quit goes first at the end.
enum { PRIMARY, SECONDARY, RELAY_COUNT };

// Each relay as the site configured it.
struct RelaySite {
    const char* address;
    int port;
    const char* label;
    int tls;
    const char* name;
    const char* authFile;
};

const RelaySite SITES[RELAY_COUNT] = {
    {PRIMARY_RELAY, PRIMARY_PORT, PRIMARY_LABEL, PRIMARY_TLS, PRIMARY_NAME, PRIMARY_AUTH_FILE},
    {SECONDARY_RELAY, SECONDARY_PORT, SECONDARY_LABEL, SECONDARY_TLS, SECONDARY_NAME,
     SECONDARY_AUTH_FILE},
};

void initSiteRelay(Relay* r, const RelaySite* site)
{
    initRelay(r, site->address, site->port, site->label);
    r->tls = site->tls;
    r->name = site->name;
    r->authFile = site->authFile;
}

// Recipient substrings that choose a relay, tested in order; a recipient
// that holds none goes to SECONDARY, or to PRIMARY when SECONDARY is down.
struct Route {
    const char* substring;
    int relay;
};

constexpr const char* PRIMARY_SUBSTRINGS[] = PRIMARY_ROUTES;
static_assert(sizeof PRIMARY_SUBSTRINGS / sizeof *PRIMARY_SUBSTRINGS == 4, "four primary routes");
constexpr Route ROUTES[] = {
    {PRIMARY_SUBSTRINGS[0], PRIMARY},
    {PRIMARY_SUBSTRINGS[1], PRIMARY},
    {PRIMARY_SUBSTRINGS[2], PRIMARY},
    {PRIMARY_SUBSTRINGS[3], PRIMARY},
};

int routeOf(const char* rcpt)
{
    for (const Route& route : ROUTES) {
        if (strstr(rcpt, route.substring) != nullptr)
            return route.relay;
    }
    return SECONDARY;
}

// Says on stderr what became of a message that was not simply sent.
void report(const char* path, const Relay* r, const Outcome* o)
{
    if (o->result == MAIL_LOST && o->markSent)
        fprintf(stderr, "%s: connection lost after %s: %s; %s may arrive twice\n", r->address,
                STEPS[o->step].name, o->why, path);
    else if (o->result == MAIL_LOST)
        fprintf(stderr, "%s: connection lost at %s: %s\n", r->address, STEPS[o->step].name,
                o->why);
    else if (o->result == MAIL_UNSENDABLE)
        fprintf(stderr, "%s: not sent to %s: %s\n", path, r->address, o->why);
    else if (o->result == MAIL_DEFERRED)
        fprintf(stderr, "%s: deferred by %s: %s\n", path, r->address, o->why);
    else if (o->result != MAIL_SENT)
        fprintf(stderr, "%s: refused by %s: %s\n", path, r->address, o->why);
}

// A deferred message, or one whose connection was lost, is tried again
// later unless it has outlived the lifetime: then it is given up.
int giveUpIfOld(const char* path, const MailQueue* mq, time_t bodyTime, const Outcome* o)
{
    long long now = time(nullptr);
    long long age = now - queuedAt(mq, bodyTime, now);
    if (!outlived(age))
        return 0;
    char said[32];
    sayAge(said, sizeof said, age);
    fprintf(stderr, "%s: gave up after %s: %s\n", path, said, o->why);
    deleteBody(path);
    return 1;
}

// What becomes of the record after its transaction; *requeued is set when
// it was queued again, *requeueLast when it must go after the rest of the
// batch.
int settle(const char* path, const MailQueue* mq, time_t bodyTime, const Relay* r,
           const Outcome* o, Deleter* d, int* requeued, int* requeueLast)
{
    if (o->result == MAIL_LOST) {
        report(path, r, o);
        *requeueLast = !giveUpIfOld(path, mq, bodyTime, o);
        return RUN_REQUEUE;
    }
    // After a refusal whose reset failed, the connection is lost as well.
    int next = o->resetFailed ? RUN_REQUEUE : RUN_ON;
    if (o->result == MAIL_DEFERRED && !giveUpIfOld(path, mq, bodyTime, o)) {
        report(path, r, o);
        if (requeueRecord(mq, requeued) < 0)
            next = RUN_KEEP;
    } else if (o->result != MAIL_DEFERRED) {
        if (deleteLater(d, path) == RUN_KEEP)
            next = RUN_KEEP;
        report(path, r, o);
    }
    if (o->resetFailed)
        fprintf(stderr, "%s: connection lost: no reset after a refusal\n", r->address);
    return next;
}

// Handles one record: route line, transaction, and what becomes of it.
int sendRecord(const MailQueue* mq, Relay* relays, Deleter* d, int* requeued, int* requeueLast)
{
    char path[sizeof mq->filepath + 1];
    char rcpt[sizeof mq->rcpt + 1];
    char subject[sizeof mq->subject + 1];
    char sender[sizeof mq->sender + 1];
    char from[REQUEST_SIZE];
    copyField(path, mq->filepath, sizeof mq->filepath);
    copyField(rcpt, mq->rcpt, sizeof mq->rcpt);
    copyField(subject, mq->subject, sizeof mq->subject);
    copyField(sender, mq->sender, sizeof mq->sender);
    snprintf(from, sizeof from, "%s.bbs@%s", sender, MAIL_DOMAIN);

    if (awaitDeletionOf(d, path) == RUN_KEEP)
        return RUN_KEEP;
    struct stat st;
    int body = openRegular(path, &st);
    if (body < 0) {
        diagnose(path);
        return RUN_ON;
    }
    setproctitle("larkpost: sending %s", path);

    Relay* chosen = &relays[routeOf(rcpt)];
    printf("relay server: %s, to %s\n", chosen->label, rcpt);
    if (chosen->sock < 0)
        chosen = &relays[PRIMARY];
    Outcome o = {};
    const MessageInfo info = {queuedAt(mq, st.st_mtime, time(nullptr)), path, bodyCoding(body, st.st_size), st.st_size};
    doSendMail(chosen, body, from, rcpt, subject, &info, &o);
    close(body);
    return settle(path, mq, st.st_mtime, chosen, &o, d, requeued, requeueLast);
}

// After a lost connection: the records not yet handled go to the end of
// the index in their order, then the record that met the loss, so that no
// message can hold the queue; *requeued is set when any was. Returns 0 when
// all are queued again, -1 when the batch must be kept.
int requeueRest(RecordReader* batch, const MailQueue* lost, int* requeued)
{
    MailQueue mq;
    int r;
    while ((r = readRecord(batch, &mq, QUEUE_BATCH)) > 0) {
        if (requeueRecord(&mq, requeued) < 0)
            return -1;
    }
    if (r < 0) {
        diagnose(QUEUE_BATCH);
        return -1;
    }
    return lost != nullptr ? requeueRecord(lost, requeued) : 0;
}

// Whether the bodies of the messages to come could be deleted. Asked
// before each message, as the deletion of the one before may still be
// under way: once the queue directory is no longer writable, the run stops
// there.
int bodiesDeletable(Deleter* d)
{
    if (queueDirWritable())
        return 1;
    int saved = errno;
    if (finishDeletion(d) != RUN_KEEP) {  // that one reports the directory
        errno = saved;
        diagnose(QUEUE_DIR);
    }
    return 0;
}

// Sends every record of the open batch, of `size` bytes; *requeued is set
// when a record was queued again. Returns 0 when the batch may be removed,
// -1 when it must be kept for the next run. Every deletion is done before it
// returns.
int sendBatch(int fd, size_t size, Relay* relays, Deleter* d, int* requeued)
{
    MailQueue mq;
    RecordReader batch;  // its block not zeroed: every page of it would stay resident
    batch.fd = fd;
    batch.pos = batch.len = 0;
    batch.left = size;
    int r;
    while ((r = readRecord(&batch, &mq, QUEUE_BATCH)) > 0) {
        if (!bodiesDeletable(d))
            return -1;
        int requeueLast = 0;
        int next = sendRecord(&mq, relays, d, requeued, &requeueLast);
        if (next != RUN_ON && finishDeletion(d) == RUN_KEEP)
            next = RUN_KEEP;
        if (next == RUN_KEEP)
            return -1;
        if (next == RUN_REQUEUE)
            return requeueRest(&batch, requeueLast ? &mq : nullptr, requeued);
    }
    if (r < 0)
        diagnose(QUEUE_BATCH);
    return finishDeletion(d) == RUN_KEEP ? -1 : r;
}

// Opens the batch, sends it under its lock, and removes it when it was read
// to its end, is still the file the run opened, and what the run queued
// again is on the disk. It is read only as far as it reached when the lock
// was granted: a record queued again into the very same file (both names on
// one file) waits for the next run.
void sendClaimed(Relay* relays)
{
    struct stat st;
    int fd = openRegular(QUEUE_BATCH, &st);
    if (fd < 0) {
        diagnose(QUEUE_BATCH);
        return;
    }
    queueLockWait(fd, LOCK_EX);
    Deleter deleter;
    startDeleter(&deleter);
    int requeued = 0;
    int done = fstat(fd, &st) == 0
                   ? sendBatch(fd, static_cast<size_t>(st.st_size), relays, &deleter, &requeued)
                   : -1;
    stopDeleter(&deleter);
    queueLockWait(fd, LOCK_UN);
    close(fd);
    if (done == 0 && requeued && syncRequeued() < 0)
        return;  // kept: the next run sends it again
    if (done == 0 && stillNamed(QUEUE_BATCH, &st) && unlink(QUEUE_BATCH) < 0)
        diagnose(QUEUE_BATCH);
}

}  // namespace

void sendMail()
{
    // The home may have been replaced since the last run: body paths resolve
    // against the one that is there now.
    if (chdir(HOME_DIR) < 0) {
        diagnose(HOME_DIR);
        return;
    }
    if (claimBatch() < 0)
        return;
    // A batch that cannot be removed afterwards would be sent again at every
    // run: leave it pending, and say why, until the directory is put right.
    if (!queueDirWritable()) {
        diagnose(QUEUE_DIR);
        return;
    }
    Relay relays[RELAY_COUNT];
    for (int i = 0; i < RELAY_COUNT; i++)
        initSiteRelay(&relays[i], &SITES[i]);
    if (connectMailServer(&relays[PRIMARY]) < 0) {
        fputs("connect server failed...\n", stderr);
        return;
    }
    connectMailServer(&relays[SECONDARY]);
    sendClaimed(relays);
    for (int i = RELAY_COUNT - 1; i >= 0; i--) {
        if (relays[i].sock >= 0)
            disconnectMailServer(&relays[i]);
    }
}
