// The delivery run: claims the batch, connects both relays, routes and
// sends every record, deletes or keeps each body as the contract below
// says, and releases everything it took. What becomes of a record is
// decided from its transaction's outcome and its age alone (decide), then
// said and done (settle).
//
// What a run owns: the home directory it claimed its batch in, held open
// and made the working directory, the two relay records (descriptor and
// output buffer each), the batch descriptor with its exclusive flock, the
// open body file
// of the message being sent and, where its relay offers PIPELINING, that of
// the next one (opened early, so that its envelope may follow this
// message's end-of-data mark), and the threads that delete handled bodies.
// All are released before sendMail() returns; nothing but the files on disk
// survives from one run to the next, and, in the daemon's memory, what TLS
// keeps (tls.h's TlsKept, owned by the daemon's loop and lent to the run's
// relays: the client context and each relay's last session).
//
// Where it works: every queue file is named from the home it holds, and
// relative body paths resolve against that home as the working directory
// (absolute ones stay what they say). A home renamed and made anew during
// the run takes the whole queue with it: the batch, the records queued
// again, the bodies and the syncs stay in the directory whose batch was
// claimed; the next run works in the new one.
//
// How long it waits for a lock: a queue file's lock (the batch's, or the
// index's when a record is queued again) at most REPLY_TIMEOUT, since a
// writer stopped in its append holds it for as long as it is stopped; past
// that the batch is kept for the next run, with a line that names the
// holder. The claim takes no lock.
//
// When a body file goes:
//   deleted  after the relay accepted the message, or gave a verdict against
//            it (a 5xx reply in its transaction, or an address that cannot
//            be sent); every deletion without acceptance is reported on
//            stderr;
//   kept     when the relay deferred it (a 4xx reply), or when the primary
//            refused it standing in for its own relay, which was down (that
//            refusal is no verdict: the relay meant never saw it): the record
//            is queued again at the end of the index, for a later run;
//   kept     when the connection was lost during its transaction (write
//            failed, nothing to read, time limit, "421", a reply the step
//            cannot have; or its body changed while it was sent, and the
//            connection was closed before the mark): the run stops there,
//            queues the records not yet handled again at the end of the
//            index in their order, then the one that met the loss, and
//            removes the batch. After a refusal
//            or a deferral whose reset fails the run stops the same way:
//            that record goes as its verdict says, the rest are queued again;
//   deleted  instead of being queued again, deferred or lost, once the
//            message is older than QUEUE_LIFETIME ("gave up after ...");
//   left     when it cannot be opened: a diagnostic line, and the record goes
//            with its batch.
// With NOTICES, a message refused by its own relay, unsendable or given up
// (but a notice itself, or one whose writer's address holds a line break)
// has a notice to its writer queued and on the disk (notice.h) before its
// body is handed over for deletion; one whose notice cannot be queued is
// kept and queued again, as a deferred one is.
// Every body deleted goes through the deleter (deleter.h), a given-up one
// too: its deletion starts as it is handed over, so a stop while the run
// waits on a relay sends again only the message whose verdict had not
// come (with PIPELINING, also the one before it, while the replies to the
// envelope behind its mark are awaited: a group counts only whole), and
// its failure is reported in its turn. A body is the file opened,
// known by its device and inode however a record spells its path: one
// named again in the batch, or by the next record while it is being sent
// or deleted, goes once.
// The batch itself stays pending, to be sent from its first record by the
// next run, when the primary relay cannot be reached, when the queue
// directory is no longer writable, when a queue file stays locked past the
// limit, or when a record cannot be read or queued again, or what the run
// queued again cannot be synced.

#include <fcntl.h>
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
#include "notice.h"
#include "proctitle.h"
#include "queue.h"
#include "run.h"
#include "say.h"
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

static_assert(RELAY_COUNT <= TLS_KEPT_RELAYS, "a kept session for each relay");

// The relay as the site has it; one that speaks TLS keeps its session in
// `kept`, at its place in the run.
void initSiteRelay(Relay* r, const RelaySite* site, TlsKept* kept, int at)
{
    initRelay(r, site->address, site->port, site->label);
    r->tls = site->tls;
    r->name = site->name;
    r->authFile = site->authFile;
    if (r->tls != TLS_OFF) {
        r->tlsKept = kept;
        r->tlsKeptAt = at;
    }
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

// One queued message as the run sends it: its record, the record's fields
// as strings, and its open body with what the transaction needs of it (its
// Mail is made of these, mailOf). A notice (notice.h) goes from the null
// reverse-path to its writer, and its body holds its header block.
struct Message {
    const MailQueue* mq;
    int notice;
    char path[sizeof(MailQueue::filepath) + 1];
    char rcpt[REQUEST_SIZE];
    char subject[sizeof(MailQueue::subject) + 1];
    char from[REQUEST_SIZE];
    int body;
    BodyId id;        // the body file opened, under whatever path
    time_t bodyTime;  // the body file's last change
    MessageInfo info;
};

// What a run holds while it sends a batch.
struct Run {
    int home;  // the home it claimed the batch in: every queue file is named from it
    Relay relays[RELAY_COUNT];
    Deleter deleter;
    int requeued;   // a record was queued again: the index is synced before the batch goes
    Message ahead;  // the next record, its body opened early (ahead.body >= 0)
    Ahead next;     // its envelope, and whether it went behind the last mark
};

// What becomes of a record, and whether the run goes on (RUN_ON), stops
// and queues the rest of the batch again (RUN_REQUEUE), or stops and keeps
// the batch (RUN_KEEP).
enum {
    FATE_DELETED,        // accepted, refused or unsendable: its body is deleted
    FATE_REQUEUED,       // deferred: queued again at the end of the index
    FATE_REQUEUED_LAST,  // its connection was lost: queued again after the rest of the batch
    FATE_GAVE_UP,        // deferred or lost, and older than the lifetime: its body is deleted
    FATE_KEEP_BATCH,     // the batch stays pending with it, to be sent again
    FATE_LEFT,           // no body to open: the record goes with the batch, any file stays
};

struct Decision {
    int fate;
    int next;
};

// One record's transaction as the run judges it: the relay that ran it,
// what came of it, and the relay its route chose when that one was down
// and the primary stood in for it (else nullptr).
struct Attempt {
    const Relay* relay;
    const Relay* meant;
    Outcome o;
};

// The outcome as the run takes it. A refusal from the primary standing in
// for a relay that was down is no verdict on the message, which the relay
// it was meant for never saw (a site's relay may relay nothing outside): it
// waits for a run that reaches that relay, as a deferral does.
int judged(const Attempt* a)
{
    return a->o.result == MAIL_REFUSED && a->meant != nullptr ? MAIL_DEFERRED : a->o.result;
}

// What becomes of a record after its transaction, from its outcome and its
// age alone. A lost connection, or a refusal whose reset failed, stops the
// run; a transaction that gave no verdict keeps the batch.
Decision decide(const Attempt* a, long long age)
{
    int result = judged(a);
    if (result == MAIL_PENDING)
        return {FATE_KEEP_BATCH, RUN_KEEP};
    Decision d = {FATE_DELETED, result == MAIL_LOST || a->o.resetFailed ? RUN_REQUEUE : RUN_ON};
    if (result == MAIL_DEFERRED || result == MAIL_LOST) {
        int later = result == MAIL_LOST ? FATE_REQUEUED_LAST : FATE_REQUEUED;
        d.fate = outlived(age) ? FATE_GAVE_UP : later;
    }
    return d;
}

// Why a message goes as it does, as its line ends: the reply or the cause
// of the loss; for a stand-in's refusal, which relay refused in whose place.
void sayCause(char* out, size_t size, const Attempt* a)
{
    if (judged(a) != a->o.result)
        snprintf(out, size, "refused by %s in place of %s: %s", a->relay->address,
                 a->meant->address, a->o.why);
    else
        snprintf(out, size, "%s", a->o.why);
}

// Says once what became of a message: on stdout that it was sent, where
// the build reports sent mail; on stderr whatever else. A lost connection
// names the message it met: kept for the next run, or, when the gave-up
// line that follows tells its end, only named.
void report(const char* path, const Attempt* a, int fate)
{
    const char* at = a->relay->address;
    const Outcome* o = &a->o;
    const char* step = STEPS[o->step].name;
    char cause[VERDICT_SIZE + 64];
    sayCause(cause, sizeof cause, a);
    if (o->result == MAIL_SENT && REPORT_SENT)
        say(SAY_SENT, "%s: sent by %s: %s", path, at, o->why);
    else if (o->result == MAIL_LOST && o->markSent)
        say(SAY_LOST, "%s: connection lost after %s: %s; %s may arrive twice", at, step, o->why,
            path);
    else if (o->result == MAIL_LOST && fate == FATE_GAVE_UP)
        say(SAY_LOST, "%s: connection lost at %s: %s (%s)", at, step, o->why, path);
    else if (o->result == MAIL_LOST)
        say(SAY_LOST, "%s: connection lost at %s: %s; %s kept for the next run", at, step, o->why,
            path);
    else if (o->result == MAIL_UNSENDABLE)
        say(SAY_REFUSED, "%s: not sent to %s: %s", path, at, o->why);
    else if (judged(a) != o->result)
        say(SAY_DEFERRED, "%s: deferred: %s", path, cause);
    else if (o->result == MAIL_DEFERRED)
        say(SAY_DEFERRED, "%s: deferred by %s: %s", path, at, o->why);
    else if (o->result == MAIL_REFUSED)
        say(SAY_REFUSED, "%s: refused by %s: %s", path, at, o->why);
}

void reportGivenUp(const char* path, long long age, const Attempt* a)
{
    char said[32];
    sayAge(said, sizeof said, age);
    char cause[VERDICT_SIZE + 64];
    sayCause(cause, sizeof cause, a);
    say(SAY_GAVE_UP, "%s: gave up after %s: %s", path, said, cause);
}

// Does what was decided, and says it, in the order its lines have always
// come: a body handed over for deletion first (that reports the deletions
// before it), a deferral or a loss before what follows from it; a deferral
// given up is reported as given up only. A given-up body goes through the
// deleter as every handled body does, so its failure is reported and can
// stop the run. Returns what the run does next.
int settle(Run* run, const Message* m, const Attempt* a, Decision d, long long age)
{
    int next = d.next;
    char path[sizeof m->path];
    showText(path, sizeof path, m->path);
    if ((d.fate == FATE_DELETED || d.fate == FATE_GAVE_UP) &&
        deleteLater(&run->deleter, m->path, m->id) < 0)
        next = RUN_KEEP;
    if (d.fate == FATE_DELETED) {
        report(path, a, d.fate);
    } else if (d.fate != FATE_KEEP_BATCH) {
        if (d.fate != FATE_GAVE_UP || a->o.result == MAIL_LOST)
            report(path, a, d.fate);
        if (d.fate == FATE_GAVE_UP)
            reportGivenUp(path, age, a);
        if (d.fate == FATE_REQUEUED && requeueRecord(run->home, m->mq, &run->requeued) < 0)
            next = RUN_KEEP;
    }
    if (a->o.resetFailed)
        say(SAY_LOST, "%s: connection lost: no reset after a refusal", a->relay->address);
    return next;
}

// The record's fields as strings, and its sender's address; a notice goes
// to that address, from the null reverse-path.
void takeFields(Message* m, const MailQueue* mq)
{
    m->mq = mq;
    m->notice = isNotice(mq);
    copyField(m->path, mq->filepath, sizeof mq->filepath);
    copyField(m->rcpt, mq->rcpt, sizeof mq->rcpt);
    copyField(m->subject, mq->subject, sizeof mq->subject);
    char sender[sizeof mq->sender + 1];
    copyField(sender, mq->sender, sizeof mq->sender);
    snprintf(m->from, sizeof m->from, "%s.bbs@%s", sender, MAIL_DOMAIN);
    if (m->notice) {
        snprintf(m->rcpt, sizeof m->rcpt, "%s", m->from);
        snprintf(m->from, sizeof m->from, "%s", NULL_SENDER);
    }
}

// The message as its transaction takes it.
Mail mailOf(const Message* m)
{
    return {m->body, m->path, m->from, m->rcpt, m->subject, m->info, m->notice};
}

// The body of record mq just opened as fd, with what the transaction needs
// of it: when it was queued, how it goes out, and its size and change time
// as opened, which its end of data checks.
void takeBody(Message* m, const MailQueue* mq, int fd, const struct stat* st)
{
    m->body = fd;
    m->id = bodyIdOf(st);
    m->bodyTime = st->st_mtime;
    m->info = {queuedAt(mq, st->st_mtime, time(nullptr)), bodyCoding(fd, st->st_size), st->st_size,
               st->st_ctim};
    if (m->notice && m->info.coding == BODY_QUOTED)  // its parts are made to go as they stand
        m->info.coding = BODY_AS_IS;
}

// Opens the message's body. Returns its descriptor, or -1 after a
// diagnostic line.
int openBody(const Message* m, struct stat* st)
{
    int fd = openRegular(m->path, st);
    if (fd < 0)
        diagnoseError(m->path, -fd);
    return fd < 0 ? -1 : fd;
}

// The message's body open, with what its transaction needs of it: taken
// over from the look-ahead, or opened now. A body file named again, under
// any path, whose deletion is still in flight is gone before it is looked
// at again: its deletion is waited for and its path opened anew. Returns
// RUN_ON when it is open, RUN_KEEP when a deletion waited for stops the
// run, or -1 after a diagnostic line.
int openMessage(Run* run, Message* m)
{
    if (run->ahead.body >= 0) {
        m->body = run->ahead.body;
        m->id = run->ahead.id;
        m->bodyTime = run->ahead.bodyTime;
        m->info = run->ahead.info;
        run->ahead.body = -1;
        return RUN_ON;
    }
    struct stat st;
    int fd = openBody(m, &st);
    if (fd >= 0 && deletionAwaited(&run->deleter, bodyIdOf(&st))) {
        close(fd);
        if (awaitDeletionOf(&run->deleter, bodyIdOf(&st)) < 0)
            return RUN_KEEP;
        fd = openBody(m, &st);
    }
    if (fd < 0)
        return -1;
    takeBody(m, m->mq, fd, &st);
    return RUN_ON;
}

// The relay a recipient's message goes to: its route's, or the primary when
// that one is down.
const Relay* relayFor(const Run* run, const char* rcpt)
{
    const Relay* chosen = &run->relays[routeOf(rcpt)];
    return chosen->sock < 0 ? &run->relays[PRIMARY] : chosen;
}

// Opens the next record's body quietly for the look-ahead, unless it is
// the body file being sent or one whose deletion is in flight, under
// whatever path: sent behind this one's mark, it would go twice. Returns
// the descriptor, or -1.
int openAhead(Run* run, const Message* m, struct stat* st)
{
    int fd = openRegular(run->ahead.path, st);
    if (fd < 0)
        return -1;
    BodyId id = bodyIdOf(st);
    if (sameBody(id, m->id) || deletionAwaited(&run->deleter, id)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The next record made ready to follow this message's end-of-data mark,
// where it is in the block read, the transaction lets it follow (mayFollow,
// readyToFollow), and its body opens quietly and is neither this one nor
// one being deleted (at its turn it is opened, and a failure said, as
// ever). Its body stays open in run->ahead, for its turn. Returns its
// envelope, or nullptr when it cannot follow.
Ahead* lookAhead(Run* run, const RecordReader* batch, const Message* m, const Relay* chosen)
{
    MailQueue mq;
    Message* a = &run->ahead;
    if (a->body >= 0 || !peekRecord(batch, &mq))
        return nullptr;
    takeFields(a, &mq);
    a->mq = nullptr;  // its record is read again at its turn
    if (!mayFollow(chosen, relayFor(run, a->rcpt)))
        return nullptr;
    struct stat st;
    int fd = openAhead(run, m, &st);
    if (fd < 0)
        return nullptr;
    takeBody(a, &mq, fd, &st);
    const Mail next = mailOf(a);
    return readyToFollow(chosen, &next, &run->next);
}

// The message's transaction: its envelope may have gone behind the mark of
// the one before, and been judged there; the next record's may go behind
// this one's.
void sendInTurn(Run* run, const RecordReader* batch, const Message* m, Relay* chosen, Outcome* o)
{
    int sent = run->next.sent;
    *o = run->next.o;
    run->next.sent = 0;
    Ahead* next = lookAhead(run, batch, m, chosen);
    const Mail mail = mailOf(m);
    if (sent)
        finishMail(chosen, &mail, next, o);
    else
        doSendMail(chosen, &mail, next, o);
}

// Whether the message's writer gets a notice: where the build sends them,
// for a message refused by its own relay, unsendable or given up, but for
// a notice itself, and for a writer whose address cannot go into a command.
int noticeDue(const Message* m, const Attempt* a, Decision d)
{
    if (!NOTICES || m->notice || strpbrk(m->from, "\r\n") != nullptr)
        return 0;
    int result = a->o.result;
    return d.fate == FATE_GAVE_UP ||
           (d.fate == FATE_DELETED && (result == MAIL_REFUSED || result == MAIL_UNSENDABLE));
}

// Queues the notice while the message's body is still open and before it
// is handed to the deleter: a crash between the two sends the message's
// notice twice, never not at all. A relay is named where it answered.
// Returns 0, or -1 when no notice could be queued.
int noticeFor(const Run* run, const Message* m, const Attempt* a, Decision d, long long age)
{
    const Mail mail = mailOf(m);
    int replied = a->o.result == MAIL_REFUSED || a->o.result == MAIL_DEFERRED;
    const NoticeFacts f = {&mail, m->mq, &a->o, replied ? a->relay->address : nullptr,
                           d.fate == FATE_GAVE_UP ? age : -1};
    return queueNotice(run->home, &f);
}

// Handles one record: route line, transaction, and what becomes of it.
Decision sendRecord(Run* run, const RecordReader* batch, const MailQueue* mq)
{
    Message m;
    takeFields(&m, mq);
    int opened = openMessage(run, &m);
    if (opened == RUN_KEEP)
        return {FATE_KEEP_BATCH, RUN_KEEP};
    if (opened < 0)
        return {FATE_LEFT, RUN_ON};
    setproctitle("larkpost: sending %s", m.path);

    Relay* chosen = &run->relays[routeOf(m.rcpt)];
    char rcpt[sizeof m.rcpt];
    showText(rcpt, sizeof rcpt, m.rcpt);
    say(SAY_ROUTE, "relay server: %s, to %s", chosen->label, rcpt);
    Attempt a = {chosen, nullptr, {}};
    if (chosen->sock < 0) {
        a.meant = chosen;
        a.relay = chosen = &run->relays[PRIMARY];
    }
    sendInTurn(run, batch, &m, chosen, &a.o);
    long long now = time(nullptr);
    long long age = now - queuedAt(mq, m.bodyTime, now);
    Decision d = decide(&a, age);
    if (noticeDue(&m, &a, d) && noticeFor(run, &m, &a, d, age) < 0)
        d.fate = FATE_REQUEUED;  // kept, and noticed when it fails again
    close(m.body);
    d.next = settle(run, &m, &a, d, age);
    return d;
}

// After a lost connection: the records not yet handled go to the end of
// the index in their order, then the record that met the loss, so that no
// message can hold the queue; run->requeued is set when any was. Returns 0
// when all are queued again, -1 when the batch must be kept.
int requeueRest(Run* run, RecordReader* batch, const MailQueue* lost)
{
    MailQueue mq;
    int r;
    while ((r = readRecord(batch, &mq, QUEUE_BATCH)) > 0) {
        if (requeueRecord(run->home, &mq, &run->requeued) < 0)
            return -1;
    }
    if (r < 0) {
        diagnoseError(QUEUE_BATCH, -r);
        return -1;
    }
    return lost != nullptr ? requeueRecord(run->home, lost, &run->requeued) : 0;
}

// Sends every record of the open batch, of `size` bytes. Returns 0 when
// the batch may be removed, -1 when it must be kept for the next run.
// Every deletion is done and reported before it returns. A queue directory
// that turns read-only stops the run at the first deletion that fails.
int sendBatch(Run* run, int fd, size_t size)
{
    MailQueue mq;
    RecordReader batch;  // its block not zeroed: every page of it would stay resident
    batch.fd = fd;
    batch.pos = batch.len = 0;
    batch.left = size;
    int r;
    while ((r = readRecord(&batch, &mq, QUEUE_BATCH)) > 0) {
        Decision d = sendRecord(run, &batch, &mq);
        if (d.next != RUN_ON && finishDeletions(&run->deleter) < 0)
            d.next = RUN_KEEP;
        if (d.next == RUN_KEEP)
            return -1;
        if (d.next == RUN_REQUEUE)
            return requeueRest(run, &batch, d.fate == FATE_REQUEUED_LAST ? &mq : nullptr);
    }
    if (r < 0)
        diagnoseError(QUEUE_BATCH, -r);
    return finishDeletions(&run->deleter) < 0 ? -1 : r;
}

// Opens the batch, sends it under its lock, and removes it when it was read
// to its end, is still the file the run opened, and what the run queued
// again is on the disk. It is read only as far as it reached when the lock
// was granted: a record queued again into the very same file (both names on
// one file) waits for the next run. A lock held past the limit keeps it.
void sendClaimed(Run* run)
{
    struct stat st;
    int fd = openRegularAt(run->home, QUEUE_BATCH_NAME, &st);
    if (fd < 0) {
        diagnoseError(QUEUE_BATCH, -fd);
        return;
    }
    if (lockBatch(fd, &st) < 0) {
        close(fd);
        return;
    }
    startDeleter(&run->deleter, run->home);
    run->requeued = 0;
    run->ahead.body = -1;
    run->next = Ahead{};
    int done = fstat(fd, &st) == 0 ? sendBatch(run, fd, static_cast<size_t>(st.st_size)) : -1;
    if (run->ahead.body >= 0)  // the run stopped before its turn
        close(run->ahead.body);
    stopDeleter(&run->deleter);
    queueLockWait(fd, LOCK_UN);
    close(fd);
    if (done == 0 && run->requeued && syncRequeued(run->home) < 0)
        return;  // kept: the next run sends it again
    if (done == 0 && stillNamedAt(run->home, QUEUE_BATCH_NAME, &st) &&
        unlinkat(run->home, QUEUE_BATCH_NAME, 0) < 0)
        diagnoseError(QUEUE_BATCH, errno);
}

// The home as it is now, held open for the run and made the working
// directory. Returns its descriptor, or -1 after a diagnostic line.
int enterHome()
{
    // O_PATH where there is one: entering the home needs only its search
    // permission, as chdir does.
#ifdef O_PATH
    const int how = O_PATH;
#else
    const int how = O_RDONLY;
#endif
    int home = open(HOME_DIR, how | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || fchdir(home) < 0) {
        diagnoseError(HOME_DIR, errno);
        if (home >= 0)
            close(home);
        return -1;
    }
    return home;
}

// Whether the run may start in the home open as `home`: the batch claimed,
// and the queue directory writable. A batch that cannot be removed
// afterwards would be sent again at every run: it is left pending, and why
// said, until the directory is put right.
int runMayStart(int home)
{
    if (claimBatch(home) < 0)
        return 0;
    int dirErr = queueDirErrorIn(home);
    if (dirErr != 0)
        diagnoseError(QUEUE_DIR, dirErr);
    return dirErr == 0;
}

// The run in its home: the relays connected, the batch sent, the relays
// let go.
void sendFrom(Run* run, TlsKept* kept)
{
    for (int i = 0; i < RELAY_COUNT; i++)
        initSiteRelay(&run->relays[i], &SITES[i], kept, i);
    if (connectMailServer(&run->relays[PRIMARY]) < 0) {
        say(SAY_DIAGNOSTIC, "connect server failed...");
        return;
    }
    connectMailServer(&run->relays[SECONDARY]);
    sendClaimed(run);
    for (int i = RELAY_COUNT - 1; i >= 0; i--) {
        if (run->relays[i].sock >= 0)
            disconnectMailServer(&run->relays[i]);
    }
}

}  // namespace

// The home may have been replaced since the last run: the run takes the one
// that is there now, and keeps to it to its end.
void sendMail(TlsKept* kept)
{
    int home = enterHome();
    if (home < 0)
        return;
    if (runMayStart(home)) {
        Run run;
        run.home = home;
        sendFrom(&run, kept);
    }
    close(home);
}
