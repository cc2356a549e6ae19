// libFuzzer target: one whole delivery run (sendMail) over a sandbox home,
// against two scripted relays that listen on the configured relay addresses
// and port, each answering from the input or closing, never stalling.
//
// Per input the home's queue directory is emptied and filled again: a few
// records, each with its own body file (or none, or a directory in its
// place), in the index or in a pending batch (then with a bystander record in
// the index, or the index the same file), and the relays are up or down.
// Checks:
//   - the batch is removed unless the primary relay could not be reached (no
//     connection, or no 2xx greeting and helo reply whose lines agree); then it is left as it
//     was, and no body is touched;
//   - a body is deleted only when its relay accepted or refused the message,
//     its address could not be sent, or it was given up (past the lifetime,
//     deferred or its connection lost); accepted and refused ones are deleted,
//     but for a refusal by the primary in place of a secondary that is not
//     there, which counts as a deferral;
//   - every record of the batch is sent (its body deleted), skipped with its
//     body missing, or back in out/.DIR, byte for byte and once; those queued
//     again keep their order, but for a last one that met a lost connection;
//     an index that is the batch by a second name keeps its records as they
//     were and gets none appended;
//   - each message goes to its route's relay, to the primary when the
//     secondary is not there;
//   - a relay never sees a new "mail from" while a transaction is open or
//     after a refusal inside one that was not reset.
//
// Input: [flags][record count] then a plan byte per record (see RecordPlan), then
//        each created body [length][bytes], then [primary reply count] and
//        the primary relay's replies, then the secondary's; a reply is
//        [length][cut][bytes] as in fuzz_transaction, the first one the
//        greeting.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "records.h"
#include "run.h"
#include "transaction.h"

#include "capture.h"
#include "replies.h"
#include "worker.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "broken check: %s\n", what);
        abort();
    }
}

enum {
    FLAG_PRIMARY_DOWN = 1,
    FLAG_SECONDARY_DOWN = 2,
    FLAG_PENDING = 4,      // the records are a pending batch; the index holds a bystander
    FLAG_TORN = 8,         // the queue file ends in a torn record
    FLAG_EMPTY_INDEX = 16, // with no records: an empty index rather than none
    FLAG_LINKED = 32       // with FLAG_PENDING: the index is the batch by a second name
};

enum { ROUTE_PRIMARY, ROUTE_SECONDARY, ROUTE_LINE_BREAK, ROUTE_FULL_WIDTH };
enum { AGE_FRESH, AGE_OLD, AGE_BODY_FRESH, AGE_BODY_OLD, AGE_FUTURE_BODY_OLD };
enum { BODY_FILE, BODY_MISSING, BODY_DIRECTORY };

// Plan byte: bits 0-1 route, 2-3 body kind (3 as a file), 4-6 age (mod 5).
struct RecordPlan {
    int route;
    int body;
    int age;
};

const int MAX_RECORDS = 6;
const long long OLD = QUEUE_LIFETIME + 86400;

bool isOld(int age)
{
    return age == AGE_OLD || age == AGE_BODY_OLD || age == AGE_FUTURE_BODY_OLD;
}

std::string bodyPath(int i)
{
    return "out/b" + std::to_string(i);
}

MailQueue makeRecord(int i, const RecordPlan& s, long long now)
{
    MailQueue mq;
    memset(&mq, 0, sizeof mq);
    snprintf(mq.filepath, sizeof mq.filepath, "%s", bodyPath(i).c_str());
    snprintf(mq.subject, sizeof mq.subject, "message %d", i);
    snprintf(mq.sender, sizeof mq.sender, "u%d", i);
    snprintf(mq.username, sizeof mq.username, "User %d", i);
    std::string rcpt;
    switch (s.route) {
    case ROUTE_PRIMARY: rcpt = "r" + std::to_string(i) + "@bbs.example.org"; break;
    case ROUTE_SECONDARY: rcpt = "r" + std::to_string(i) + "@mail.example.com"; break;
    case ROUTE_LINE_BREAK: rcpt = "r" + std::to_string(i) + "@a\nb.example.com"; break;
    default:  // all 50 bytes, no NUL
        rcpt = "r" + std::to_string(i);
        rcpt += std::string(sizeof mq.rcpt - rcpt.size() - strlen("@sister.example.net"), 'x');
        rcpt += "@sister.example.net";
    }
    memcpy(mq.rcpt, rcpt.data(), std::min(rcpt.size(), sizeof mq.rcpt));
    long long stamp = s.age == AGE_FRESH ? now - 60 : s.age == AGE_OLD ? now - OLD
                      : s.age == AGE_FUTURE_BODY_OLD ? now + 86400 : 0;
    int32_t t = static_cast<int32_t>(stamp);
    memcpy(&mq.mailtime, &t, sizeof t);
    mq.method = MQ_TEXT;
    mq.niamod = 0xdeadbeef;
    return mq;
}

// ---- The scripted relays ------------------------------------------------

struct RelayScript {
    std::vector<ScriptedReply> replies;
    std::map<int, int> verdicts;  // sender's record number -> what the relay said
    std::string protocolError;
};

// Whether the daemon holds a greeted connection to a relay with this script:
// the greeting and the helo reply of class 2 by their first byte, and each
// with lines that agree.
bool greets(const RelayScript& s)
{
    return s.replies.size() >= 2 && s.replies[0].finished && s.replies[0].text[0] == '2' && agree(s.replies[0]) &&
           s.replies[1].finished && s.replies[1].text[0] == '2' && agree(s.replies[1]);
}

// The record number in "mail from: u<n>.bbs@...", or -1.
int senderNumber(const std::string& line)
{
    size_t at = line.find('u', strlen("mail from:"));
    if (at == std::string::npos) return -1;
    int n = 0;
    size_t k = at + 1;
    for (; k < line.size() && k < at + 4 && isdigit(static_cast<unsigned char>(line[k])); k++)
        n = n * 10 + (line[k] - '0');
    return k > at + 1 ? n : -1;
}

// One connection: the greeting, then the next reply for each command line
// and for the end-of-data mark; closed when the replies run out or one is
// cut short. Notes each transaction's verdict under its sender's number.
void converse(int fd, RelayScript* s)
{
    size_t next = 0;
    int current = -1;       // record in an open transaction
    bool needReset = false; // a refusal inside a transaction, not yet reset
    Inbound in;
    // Sends the next reply to a step of the dialogue and, inside a
    // transaction, notes how the transaction ends there. Returns false when
    // the relay closes after it.
    auto answer = [&](int step) {
        if (next >= s->replies.size()) {
            if (current >= 0) s->verdicts[current] = MAIL_LOST;
            current = -1;
            return false;
        }
        const ScriptedReply& r = s->replies[next++];
        bool open = sendReply(fd, r, false) && r.finished;
        bool inside = step == STEP_MAIL_FROM || step == STEP_RCPT_TO || step == STEP_DATA || step == STEP_DATA_END;
        if (current >= 0 && inside) {
            int v = r.finished ? verdictOf(r, STEPS[step].expect) : MAIL_LOST;
            if (v != MAIL_SENT || step == STEP_DATA_END) {
                s->verdicts[current] = v;
                needReset = (v == MAIL_REFUSED || v == MAIL_DEFERRED) && (step == STEP_RCPT_TO || step == STEP_DATA);
                current = -1;
            }
        }
        if (!open && current >= 0) s->verdicts[current] = MAIL_LOST;
        if (!open) current = -1;
        if (step == STEP_DATA && r.finished && verdictOf(r, 3) == MAIL_SENT) in.inData = true;
        return open;
    };
    bool open = answer(STEP_GREETING);
    for (int reads = 0; open && reads < 100000; reads++) {
        int got = readInbound(fd, &in, 5000);
        if (got == INBOUND_STALLED) s->protocolError = "relay waited 5 s for the daemon";
        if (got != INBOUND_READ) break;
        std::string line;
        for (InboundPiece k; open && (k = takePiece(&in, &line)) != PIECE_NONE;) {
            if (k != PIECE_LINE) {
                open = answer(STEP_DATA_END);
                continue;
            }
            if (line.compare(0, 10, "mail from:") == 0) {
                if (current >= 0 || needReset) s->protocolError = "mail from inside a transaction";
                current = senderNumber(line);
                open = answer(STEP_MAIL_FROM);
            } else if (line.compare(0, 8, "rcpt to:") == 0) {
                open = answer(STEP_RCPT_TO);
            } else if (line == "data\n") {
                open = answer(STEP_DATA);
            } else {
                if (line == "rset\n") needReset = false;
                open = answer(STEP_RSET);
            }
        }
    }
    if (current >= 0) s->verdicts[current] = MAIL_LOST;
}

// Waits for the daemon's connection, or for the end of the run.
void serveRelay(int listenFd, int doneFd, RelayScript* s)
{
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0) {
        s->protocolError = "relay waited 10 s for the run to end";
        return;
    }
    if ((p[0].revents & POLLIN) == 0) return;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    converse(fd, s);
    close(fd);
}

// A relay's listening socket, opened and closed as the inputs want it.
struct Listener {
    const char* address;
    int fd;
};

void setListening(Listener* l, bool up)
{
    if (!up && l->fd >= 0) {
        close(l->fd);
        l->fd = -1;
    }
    if (!up || l->fd >= 0) return;
    l->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(SMTP_PORT);
    sin.sin_addr.s_addr = inet_addr(l->address);
    if (bind(l->fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0 || listen(l->fd, 8) < 0) {
        fprintf(stderr, "fuzz_run: cannot listen on %s:%d: %s (another run on this port?)\n", l->address,
                SMTP_PORT, strerror(errno));
        abort();
    }
}

// ---- The sandbox ----------------------------------------------------------

void emptyQueueDir()
{
    DIR* d = opendir(QUEUE_DIR);
    if (d == nullptr) abort();
    std::vector<std::string> names;
    for (struct dirent* e; (e = readdir(d)) != nullptr && names.size() < 1000;) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(std::string(QUEUE_DIR) + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& n : names)
        if (unlink(n.c_str()) < 0 && rmdir(n.c_str()) < 0) abort();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) abort();
}

bool readFile(const std::string& path, std::string* bytes)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bytes->clear();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        bytes->append(buf, n);
    fclose(f);
    return true;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string recordBytes(const MailQueue& mq)
{
    return std::string(reinterpret_cast<const char*>(&mq), sizeof mq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int home = [] {
        mkdir(HOME_DIR, 0777);
        mkdir(QUEUE_DIR, 0777);
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // sendMail moves into the home
    }();
    static Listener listeners[2] = {{PRIMARY_RELAY, -1}, {SECONDARY_RELAY, -1}};
    static Worker* workers[2] = {new Worker, new Worker};
    static const int done = eventfd(0, EFD_CLOEXEC);
    if (home < 0 || done < 0) abort();

    size_t p = 0;
    auto byte = [&] { return p < size ? data[p++] : 0; };
    auto take = [&](size_t n) {
        n = std::min(n, size - p);
        std::string s(reinterpret_cast<const char*>(data) + p, n);
        p += n;
        return s;
    };
    if (size < 2) return 0;
    const int flags = byte();
    const int count = byte() % (MAX_RECORDS + 1);
    std::vector<RecordPlan> plans;
    for (int i = 0; i < count; i++) {
        int b = byte();
        int body = (b >> 2) & 3;
        plans.push_back({b & 3, body == 3 ? BODY_FILE : body, ((b >> 4) & 7) % 5});
    }
    std::vector<std::string> bodies(plans.size());
    for (size_t i = 0; i < plans.size(); i++)
        if (plans[i].body == BODY_FILE) bodies[i] = take(byte() % 64);
    RelayScript scripts[2];
    auto readReplies = [&](RelayScript* s, size_t most) {
        while (p < size && s->replies.size() < most) {
            size_t n = byte() % 181;
            uint8_t cut = byte();
            std::string bytes = take(n);
            s->replies.push_back(makeReply(bytes, bytes.size() == n, cut));
        }
    };
    readReplies(&scripts[0], byte() % 17);
    readReplies(&scripts[1], 16);

    // The sandbox: bodies, then the queue files.
    emptyQueueDir();
    const long long now = time(nullptr);
    std::vector<MailQueue> records;
    std::string batch;
    for (int i = 0; i < count; i++) {
        const RecordPlan& s = plans[i];
        std::string path = std::string(HOME_DIR) + "/" + bodyPath(i);
        if (s.body == BODY_FILE) {
            writeFile(path, bodies[i]);
            if (s.age == AGE_BODY_OLD || s.age == AGE_FUTURE_BODY_OLD) {
                struct timespec t[2] = {{now - OLD, 0}, {now - OLD, 0}};
                utimensat(AT_FDCWD, path.c_str(), t, 0);
            }
        } else if (s.body == BODY_DIRECTORY) {
            mkdir(path.c_str(), 0777);
        }
        records.push_back(makeRecord(i, s, now));
        batch += recordBytes(records.back());
    }
    if (flags & FLAG_TORN) batch += std::string(1 + size % 215, 'T');
    const bool pending = (flags & FLAG_PENDING) != 0;
    const bool linked = pending && (flags & FLAG_LINKED) != 0;
    std::string bystander;
    if (linked) {
        writeFile(QUEUE_BATCH, batch);
        if (link(QUEUE_BATCH, QUEUE_INDEX) < 0) abort();
    } else if (pending) {
        MailQueue mq = makeRecord(99, {ROUTE_PRIMARY, BODY_FILE, AGE_FRESH}, now);
        bystander = recordBytes(mq);
        writeFile(std::string(HOME_DIR) + "/" + bodyPath(99), "kept\n");
        writeFile(QUEUE_BATCH, batch);
        writeFile(QUEUE_INDEX, bystander);
    } else if (count > 0 || (flags & (FLAG_EMPTY_INDEX | FLAG_TORN))) {
        writeFile(QUEUE_INDEX, batch);
    }
    const bool claimed = pending || exists(QUEUE_INDEX);

    // The relays, and the run.
    const bool up[2] = {(flags & FLAG_PRIMARY_DOWN) == 0, (flags & FLAG_SECONDARY_DOWN) == 0};
    for (int k = 0; k < 2; k++) {
        setListening(&listeners[k], up[k]);
        if (up[k]) {
            int fd = listeners[k].fd;
            RelayScript* s = &scripts[k];
            workers[k]->start([fd, s] { serveRelay(fd, done, s); });
        }
    }
    std::string printed, said;
    // The fuzzed sites speak no TLS: nothing is kept from one run to the next.
    captureOutput([] { sendMail(nullptr); }, &printed, &said);
    if (fchdir(home) < 0) abort();
    uint64_t one = 1;
    if (write(done, &one, sizeof one) != sizeof one) abort();
    for (int k = 0; k < 2; k++)
        if (up[k]) workers[k]->join();
    if (read(done, &one, sizeof one) != sizeof one) abort();

    // What the run left.
    for (const RelayScript& s : scripts)
        check(s.protocolError.empty(), s.protocolError.c_str());
    const bool reachable = claimed && up[0] && greets(scripts[0]);
    const bool secondary = up[1] && greets(scripts[1]);
    std::map<int, int> verdicts;
    std::map<int, int> relayOf;
    for (int k = 0; k < 2; k++)
        for (const auto& v : scripts[k].verdicts) {
            verdicts[v.first] = v.second;
            relayOf[v.first] = k;
        }
    const bool connectFailed = ("\n" + said).find("\nconnect server failed...\n") != std::string::npos;
    check(connectFailed == (claimed && !reachable),
          "a failed connect to the primary is reported, and only that");
    std::string index, left;
    bool haveIndex = readFile(QUEUE_INDEX, &index);
    bool haveBatch = readFile(QUEUE_BATCH, &left);
    if (!reachable) {
        check(verdicts.empty(), "no transaction without the primary");
        if (claimed) check(haveBatch && left == batch, "the batch is left as it was");
        check(linked ? index == batch : pending ? index == bystander : !haveIndex, "the index is left as it was");
        for (int i = 0; i < count; i++) {
            std::string after;
            if (plans[i].body == BODY_FILE)
                check(readFile(std::string(HOME_DIR) + "/" + bodyPath(i), &after) && after == bodies[i],
                      "bodies untouched without the primary");
        }
        return 0;
    }
    check(!haveBatch, "the batch is removed once the primary was reached");
    check(index.compare(0, bystander.size(), bystander) == 0, "the bystander stays first");
    check(exists(std::string(HOME_DIR) + "/" + bodyPath(99)) == !bystander.empty(), "the bystander's body stays");
    // An index that is the batch keeps every record: nothing is appended to it.
    if (linked) check(index == batch, "the index that was the batch keeps its records as they were");
    if (!linked) check(index.size() % sizeof(MailQueue) == 0, "the index holds whole records");
    std::vector<int> requeued;
    for (size_t off = bystander.size(); !linked && off + sizeof(MailQueue) <= index.size();
         off += sizeof(MailQueue)) {
        int found = -1;
        for (int i = 0; i < count && found < 0; i++)
            if (index.compare(off, sizeof(MailQueue), recordBytes(records[i])) == 0) found = i;
        check(found >= 0, "a record queued again is a batch record, byte for byte");
        for (int r : requeued) check(r != found, "a record queued again once");
        requeued.push_back(found);
    }
    for (size_t k = 1; k + 1 < requeued.size(); k++)
        check(requeued[k - 1] < requeued[k], "records queued again keep their order");
    for (int i = 0; i < count; i++) {
        const RecordPlan& s = plans[i];
        bool back = linked || std::find(requeued.begin(), requeued.end(), i) != requeued.end();
        bool talked = verdicts.count(i) != 0;
        int v = talked ? verdicts[i] : -1;
        // The primary's refusal of mail for a secondary that is not there
        // is no verdict: the message waits, as a deferred one does.
        if (v == MAIL_REFUSED && s.route == ROUTE_SECONDARY && !secondary)
            v = MAIL_DEFERRED;
        if (talked) {
            int want = s.route == ROUTE_SECONDARY && secondary ? 1 : 0;
            check(relayOf[i] == want, "a message goes to its route's relay");
        }
        if (s.body != BODY_FILE) {
            check(!talked, "no transaction for a body that cannot be opened");
            check(exists(std::string(HOME_DIR) + "/" + bodyPath(i)) == (s.body == BODY_DIRECTORY),
                  "what stands in for a body is left");
            continue;
        }
        bool deleted = !exists(std::string(HOME_DIR) + "/" + bodyPath(i));
        bool verdict = v == MAIL_SENT || v == MAIL_REFUSED;
        bool givenUp = isOld(s.age) && (v == MAIL_DEFERRED || v == MAIL_LOST);
        if (deleted)
            check(verdict || givenUp || s.route == ROUTE_LINE_BREAK,
                  "a body deleted only after a verdict, an unsendable address or giving up");
        if (verdict) check(deleted, "a body deleted after the relay's verdict");
        check(!deleted || !back || linked, "no record queued again after its body went");
        check(deleted || back, "every record sent, or back in the index");
    }
    return 0;
}
