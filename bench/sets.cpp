// The queued sets: their definitions, the bodies, and the queue written into
// the site's home with what the sink must receive (see sets.h).
#include "sets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config.h"
#include "driver.h"
#include "records.h"
#include "standard_headers.h"
#include "stream_hash.h"

std::vector<SetDef> fullSets(int reps, int hugeReps)
{
    return {{"S-fresh", 2000, KiB, 20, 0, reps, false},
            {"S", 2000, KiB, 20, 0, reps},
            {"L-fresh", 20, 4 * MiB, 0, 72, reps, false},
            {"L", 20, 4 * MiB, 0, 72, reps},
            {"routes", 2000, KiB, 20, 0, reps, true, 2},
            {"refusals", 2000, KiB, 20, 0, reps, true, 0, 10, true},
            {"scale-100", 100, KiB, 20, 0, reps},
            {"scale-1000", 1000, KiB, 20, 0, reps},
            {"scale-10000", 10000, KiB, 20, 0, reps},
            {"scale-100000", 100000, KiB, 20, 0, hugeReps},
            {"body-100MiB", 1, 100 * MiB, 0, 72, hugeReps}};
}

std::vector<SetDef> quickSets(int reps)
{
    return {{"S-fresh", 200, KiB, 20, 0, reps, false},
            {"S", 200, KiB, 20, 0, reps},
            {"L", 2, 4 * MiB, 0, 72, reps},
            {"routes", 200, KiB, 20, 0, reps, true, 2},
            {"refusals", 200, KiB, 20, 0, reps, true, 0, 10, true},
            {"scale-100", 100, KiB, 20, 0, reps},
            {"scale-1000", 1000, KiB, 20, 0, reps},
            {"body-8MiB", 1, 8 * MiB, 0, 72, 1}};
}

void addTlsSets(std::vector<SetDef>& sets)
{
    if (DAEMON_STARTTLS[0] == '\0')
        return;
    auto at = std::find_if(sets.begin(), sets.end(), [](const SetDef& d) { return d.name == "L"; });
    if (at == sets.end())
        return;
    std::vector<SetDef> tls;
    for (const char* base : {"S", "L"}) {
        auto of = std::find_if(sets.begin(), sets.end(), [&](const SetDef& d) { return d.name == base; });
        for (int mode : {SINK_STARTTLS, SINK_TLS_FIRST_BYTE}) {
            SetDef t = *of;
            t.name = std::string(base) + (mode == SINK_STARTTLS ? "-starttls" : "-tls");
            t.tls = mode;
            tls.push_back(t);
        }
    }
    at = std::find_if(sets.begin(), sets.end(), [](const SetDef& d) { return d.name == "L"; });
    sets.insert(at + 1, tls.begin(), tls.end());
}

std::string clearSetOf(const SetDef& s)
{
    return s.tls == SINK_CLEAR ? s.name : s.name.substr(0, s.name.find('-'));
}

void addLockStep(std::vector<SetDef>& sets)
{
    if (!STANDARD_SMTP)
        return;
    // S offers PIPELINING, as every set does in standard framing; its copy
    // beside it does not.
    auto at = std::find_if(sets.begin(), sets.end(), [](const SetDef& d) { return d.name == "S"; });
    SetDef lockStep = *at;
    lockStep.name = "S-lockstep";
    lockStep.lockStep = true;
    sets.insert(at + 1, lockStep);
}

const SetDef* setNamed(const std::string& name)
{
    static const std::vector<SetDef> sets = fullSets(1, 1);
    for (const SetDef& s : sets) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

// ---- Bodies ----------------------------------------------------------------

namespace {

// Bodies are lines of printable text, different for every message, with
// lines that need dot-stuffing: some start with a period, some are a single
// period (which must never end the data early).
const std::string ALPHABET = [] {
    std::string a;
    for (int i = 0; i < 256; i++)
        a += static_cast<char>('!' + 1 + (i * 37) % 93);  // no leading-period trouble of its own
    return a;
}();

void putLine(std::string& out, long msg, long line, std::size_t len, bool periodOnly)
{
    // len counts the line feed
    if (periodOnly) {
        out += ".\n";
        return;
    }
    std::size_t text = len - 1;
    std::size_t start = out.size();
    std::size_t off = static_cast<std::size_t>(msg * 7 + line * 13) % 128;
    while (out.size() - start < text) {
        std::size_t n = std::min(text - (out.size() - start), ALPHABET.size() - off);
        out.append(ALPHABET, off, n);
        off = 0;
    }
    if (line == 1 && text > 12) {
        char id[32];
        snprintf(id, sizeof id, "id %08ld ", msg);
        memcpy(&out[start], id, 12);
    }
    if (text > 0 && (line % 17 == 3 || line % 50 == 0))
        out[start] = '.';
    if (text > 1 && line % 41 == 5)
        out[start + 1] = '.';
    out += '\n';
}

}  // namespace

void makeBody(const SetDef& s, long msg, std::string& out)
{
    out.clear();
    if (s.lines > 0) {
        std::vector<std::size_t> len(static_cast<std::size_t>(s.lines));
        for (std::size_t i = 0; i < len.size(); i++)
            len[i] = s.bytes * (i + 1) / len.size() - s.bytes * i / len.size();
        bool period = len.size() > 8 && len[7] > 2;  // line 7 is a lone period
        if (period) {
            len[8] += len[7] - 2;
            len[7] = 2;
        }
        for (std::size_t i = 0; i < len.size(); i++)
            putLine(out, msg, static_cast<long>(i), len[i], period && i == 7);
    } else {
        long line = 0;
        while (out.size() < s.bytes) {
            std::size_t left = s.bytes - out.size();
            bool period = line % 997 == 7 && left > 2;
            putLine(out, msg, line, std::min<std::size_t>(left, static_cast<std::size_t>(s.width) + 1), period);
            line++;
        }
    }
}

// ---- Names -------------------------------------------------------------------

Names namesOf(const SetDef& s, long i)
{
    Names n;
    bool odd = s.oddRecords && i % 7 == 6;  // a period doubled and last, a space, an at sign
    snprintf(n.path, sizeof n.path, odd ? "%s/%07ld..a b@c." : "%s/%07ld", BODY_DIR.c_str(), i);
    bool secondary = s.secondaryEvery > 0 && i % s.secondaryEvery == s.secondaryEvery - 1;
    snprintf(n.rcpt, sizeof n.rcpt, "r%07ld@%s", i, secondary ? "elsewhere.example" : MAIL_DOMAIN);
    snprintf(n.sender, sizeof n.sender, "u%07ld", i % 100000);
    snprintf(n.subject, sizeof n.subject, "bench %s message %ld", s.name.c_str(), i);
    return n;
}

std::string envelopeFrom(const char* sender)
{
    return std::string(sender) + ".bbs@" + MAIL_DOMAIN;
}

std::string plainHeader(const Names& n)
{
    return "From: " + envelopeFrom(n.sender) + "\nTo: " + n.rcpt + "\nSubject: " + n.subject + "\n";
}

// ---- The queue in the home ---------------------------------------------------

void writeFile(const std::string& path, const char* data, std::size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path + ": " + strerror(errno));
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w <= 0)
            die(path + ": " + strerror(errno));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    close(fd);
}

long countBodies()
{
    DIR* d = opendir(BODY_DIR.c_str());
    if (d == nullptr)
        die(BODY_DIR + ": " + strerror(errno));
    long n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n;
}

void clearQueue()
{
    unlink(QUEUE_INDEX);
    unlink(QUEUE_BATCH);
    DIR* d = opendir(BODY_DIR.c_str());
    if (d == nullptr)
        die(BODY_DIR + ": " + strerror(errno));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            unlink((BODY_DIR + "/" + e->d_name).c_str());
    }
    closedir(d);
}

void setField(char* field, std::size_t width, const std::string& text)
{
    memset(field, 0, width);
    memcpy(field, text.data(), std::min(width - 1, text.size()));
}

void enterHome()
{
    mkdir(HOME_DIR, 0755);
    if (chdir(HOME_DIR) < 0)
        die(std::string(HOME_DIR) + ": " + strerror(errno));
    mkdir("out", 0755);
    mkdir(BODY_DIR.c_str(), 0755);
    mkdir((std::string(WORK_DIR) + "/logs").c_str(), 0755);
}

namespace {

std::uint32_t hostOrder(const char* address)
{
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    return ntohl(a.s_addr);
}

// The relay the daemon's routes choose for a recipient.
const char* relayOf(const std::string& rcpt)
{
    static const char* const routes[] = PRIMARY_ROUTES;
    for (const char* route : routes) {
        if (rcpt.find(route) != std::string::npos)
            return PRIMARY_RELAY;
    }
    return SECONDARY_RELAY;
}

// The i-th message's record, gaps zeroed in place; odd records have some
// time stamps 0 or a day ahead of now.
void fillRecord(MailQueue& mq, const SetDef& s, long i, const Names& n, time_t now)
{
    memset(&mq, 0, sizeof mq);
    setField(mq.filepath, sizeof mq.filepath, n.path);
    setField(mq.subject, sizeof mq.subject, n.subject);
    setField(mq.sender, sizeof mq.sender, n.sender);
    setField(mq.username, sizeof mq.username, std::string("User ") + n.sender);
    setField(mq.rcpt, sizeof mq.rcpt, n.rcpt);
    mq.mailtime = 1700000000;
    if (s.oddRecords && i % 7 == 3)
        mq.mailtime = 0;
    if (s.oddRecords && i % 7 == 5)
        mq.mailtime = static_cast<std::int32_t>(now + 86400);
    mq.method = MQ_TEXT;
}

// A record whose Date: line comes from its body's time gets a fixed one:
// every contender's run queues the set afresh, and a time of its own in
// each would give the contenders different bytes whenever a second turned
// between two queueings.
void fixBodyTime(const char* path, const MailQueue& mq, time_t now)
{
    if (!needsBodyTime(mq.mailtime, now))
        return;
    const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
    if (utimensat(AT_FDCWD, path, fixed, 0) < 0)
        die(std::string(path) + ": " + strerror(errno));
}

// What the sink must receive for the message: its sender, the hash and
// length of its header block and body, its relay, whether it is refused.
Expected expectedOf(const SetDef& s, long i, const Names& n, const MailQueue& mq, const std::string& body,
                    time_t now)
{
    Expected e;
    e.from = envelopeFrom(n.sender);
    std::string header = plainHeader(n);
    if (STANDARD_SMTP) {
        struct stat st {};
        if (needsBodyTime(mq.mailtime, now) && stat(n.path, &st) < 0)
            die(std::string(n.path) + ": " + strerror(errno));
        char lines[256];
        header.append(lines, putDateAndId(lines, sizeof lines, queuedTime(mq.mailtime, st.st_mtime, now),
                                          n.path, "\n"));
    }
    header += "\n";
    StreamHash h;
    h.update(header.data(), header.size());
    h.update(body.data(), body.size());
    e.hash = h.digest();
    e.bytes = h.len;
    e.relay = hostOrder(relayOf(n.rcpt));
    e.refuse = s.refuseEvery > 0 && i % s.refuseEvery == s.refuseEvery - 1;
    return e;
}

// The home's file system on the disk (syncfs).
void syncHome()
{
    int d = open(".", O_RDONLY | O_DIRECTORY);
    if (d < 0 || syncfs(d) < 0)
        die(std::string("syncfs: ") + strerror(errno));
    close(d);
}

}  // namespace

// A set written back has its files on the disk before the run, as a BBS's
// bodies are minutes after it wrote them: deleting such a file costs
// several times what deleting one still dirty in the page cache costs.
void queueSet(const SetDef& s, Queue& q)
{
    clearQueue();
    q = Queue();
    q.expected.reserve(static_cast<std::size_t>(s.count));
    std::vector<MailQueue> records(static_cast<std::size_t>(s.count));
    std::string body;
    const time_t now = time(nullptr);
    for (long i = 0; i < s.count; i++) {
        const Names n = namesOf(s, i);
        makeBody(s, i, body);
        writeFile(n.path, body.data(), body.size());
        MailQueue& mq = records[static_cast<std::size_t>(i)];
        fillRecord(mq, s, i, n, now);
        fixBodyTime(n.path, mq, now);
        const Expected e = expectedOf(s, i, n, mq, body, now);
        if (e.refuse)
            q.refused.push_back(std::string(n.path) + ": refused by " + relayOf(n.rcpt) + ": 550 ");
        else
            q.contentBytes += e.bytes;
        q.byRcpt[n.rcpt] = q.expected.size();
        q.expected.push_back(e);
    }
    writeFile(QUEUE_INDEX, reinterpret_cast<const char*>(records.data()),
              records.size() * sizeof(MailQueue));
    if (s.written)
        syncHome();
}
