// AUTH PLAIN, or AUTH LOGIN where only that is offered. The auth file is
// read afresh at each run and refused when others may read or write it; a
// secret is never sent cut, and every copy of it is wiped once sent. A
// refusal is reported with whatever was sent blotted out of the relay's line.

#include "auth.h"

#if TLS_USED
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "dialogue.h"

namespace {

const size_t SECRET_SIZE = 512;  // the user name or password, and its NUL
const size_t SECRET_LINE = SECRET_SIZE - 1;  // the longest line the auth file may hold

// The auth file of a relay: a name without a slash lies in the directory
// that systemd's LoadCredential= gives. Returns 0, or -1 with the reason.
int credentialsPath(Relay* r, char* path, size_t size)
{
    if (strchr(r->authFile, '/') != nullptr) {
        snprintf(path, size, "%s", r->authFile);
        return 0;
    }
    const char* dir = getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
        snprintf(r->why, sizeof r->why, "%s: CREDENTIALS_DIRECTORY is not set", r->authFile);
        return -1;
    }
    if (snprintf(path, size, "%s/%s", dir, r->authFile) >= static_cast<int>(size)) {
        snprintf(r->why, sizeof r->why, "%s: path too long", r->authFile);
        return -1;
    }
    return 0;
}

// Ends the line at s (at its CR LF or LF) and returns the next one, or
// nullptr when the line has no end.
char* nextLine(char* s)
{
    char* lf = strchr(s, '\n');
    if (lf == nullptr)
        return nullptr;
    *lf = '\0';
    if (lf > s && lf[-1] == '\r')
        lf[-1] = '\0';
    return lf + 1;
}

// The line at s, ended as nextLine() ends it, and in *next the one after
// it. Returns -1 when it is longer than SECRET_LINE, or has no end while
// the file holds more than was read: a secret is never sent cut.
int secretLine(char* s, int fileGoesOn, char** next)
{
    *next = nextLine(s);
    if (*next == nullptr && fileGoesOn)
        return -1;
    return strlen(s) > SECRET_LINE ? -1 : 0;
}

// Reads the user name (first line) and password (second line) of the auth
// file, read afresh at each run. A file that others may read or write is
// refused, as ssh refuses such a key. Returns 0, or -1 with the reason.
int readCredentials(Relay* r, char* user, char* password)
{
    char path[1024];
    if (credentialsPath(r, path, sizeof path) < 0)
        return -1;
    struct stat st = {};
    int fd = openRegular(path, &st);
    int err = fd < 0 ? -fd : 0;
    if (err == 0 && (st.st_mode & (S_IRWXG | S_IRWXO) & 066) != 0) {
        close(fd);
        snprintf(r->why, sizeof r->why, "%.150s: readable or writable by others", path);
        return -1;
    }
    char text[2 * (SECRET_LINE + 2) + 1];  // two lines of SECRET_LINE, each with CR LF
    ssize_t n = err == 0 ? read(fd, text, sizeof text - 1) : -1;
    err = err != 0 ? err : (n < 0 ? errno : 0);
    if (fd >= 0)
        close(fd);
    if (err != 0) {
        snprintf(r->why, sizeof r->why, "%.150s: %s", path, strerror(err));
        return -1;
    }
    text[n] = '\0';
    int more = n < st.st_size;
    char* p = nullptr;
    char* rest = nullptr;
    int fits = secretLine(text, more, &p) == 0 && (p == nullptr || secretLine(p, more, &rest) == 0);
    int ok = fits && p != nullptr && text[0] != '\0' && p[0] != '\0';
    if (ok) {
        memcpy(user, text, strlen(text) + 1);  // each fits: secretLine() said so
        memcpy(password, p, strlen(p) + 1);
    }
    OPENSSL_cleanse(text, sizeof text);
    if (!fits)
        snprintf(r->why, sizeof r->why, "%.150s: a line is longer than %zu bytes", path, SECRET_LINE);
    else if (!ok)
        snprintf(r->why, sizeof r->why, "%.150s: no user name and password on its first two lines",
                 path);
    return ok ? 0 : -1;
}

// What AUTH has sent on this connection, base64 and clear, so that no reply
// can show it back.
struct Sent {
    int count;
    char coded[2][4 * (2 * SECRET_SIZE + 2) / 3 + 8];
    char password[SECRET_SIZE];
};

void forgetSent(Sent* sent)
{
    OPENSSL_cleanse(sent, sizeof *sent);
}

// One AUTH step whose command holds a secret: sent, then wiped from memory
// but for its copy in *sent.
int askSecret(Relay* r, int step, const char* secret, size_t n, Sent* sent, Reply* reply)
{
    char* coded = sent->coded[sent->count++];
    base64(coded, sizeof sent->coded[0], secret, n);
    char command[sizeof sent->coded[0] + 16];
    int said = SAID_UNSENT;
    if (buildCommand(command, sizeof command, STEPS[step].command, coded) == 0) {
        const Ask a = {step, command, nullptr, command, sizeof command};
        said = askRelay(r, &a, reply);
    }
    OPENSSL_cleanse(command, sizeof command);  // also when it could not be built
    return said;
}

// A base64 response quoted in part: a run this long of its start counts,
// and no refusal's words share as much with one by chance.
const size_t QUOTED_IN_PART = 8;

// Copies line to out with every quote of the secret as "[secret]": the
// whole of it anywhere, a start of it at least `least` bytes long anywhere,
// and (cutCounts) any start of it where the line ends, cut there.
void redact(char* out, size_t size, const char* line, const char* secret, size_t least, int cutCounts)
{
    size_t whole = strlen(secret);
    size_t k = 0;
    for (const char* p = line; *p != '\0' && k + 1 < size;) {
        size_t same = 0;
        while (same < whole && p[same] == secret[same])
            same++;
        if (same > 0 && (same == whole || same >= least || (cutCounts && p[same] == '\0'))) {
            k += static_cast<size_t>(snprintf(out + k, size - k, "%s", "[secret]"));
            k = k < size ? k : size - 1;
            p += same;
        } else {
            out[k++] = *p++;
        }
    }
    out[k] = '\0';
}

// "authentication failed: <reply>" with what was sent blotted out: a relay
// may quote the client's response in its refusal.
void sayAuthRefused(Relay* r, const Reply* reply, const Sent* sent)
{
    char line[sizeof reply->line];
    char blotted[sizeof reply->line];
    snprintf(line, sizeof line, "%s", reply->line);
    for (int i = 0; i < sent->count; i++) {
        redact(blotted, sizeof blotted, line, sent->coded[i], QUOTED_IN_PART, 1);
        memcpy(line, blotted, sizeof line);
    }
    // The password in clear only whole: a start of it may be a word of the
    // refusal, and blotting that would tell how the password begins.
    redact(blotted, sizeof blotted, line, sent->password, strlen(sent->password), 0);
    memcpy(line, blotted, sizeof line);
    sayReason(r->why, sizeof r->why, "authentication failed", line, strnlen(line, REASON_QUOTE));
    OPENSSL_cleanse(line, sizeof line);
    OPENSSL_cleanse(blotted, sizeof blotted);
}

// AUTH PLAIN: the user name and the password in one response.
int askPlain(Relay* r, const char* user, const char* password, Sent* sent, Reply* reply)
{
    char plain[2 * SECRET_SIZE + 2];  // "\0user\0password"
    size_t u = strlen(user);
    size_t p = strlen(password);
    plain[0] = '\0';
    memcpy(plain + 1, user, u);
    plain[1 + u] = '\0';
    memcpy(plain + 2 + u, password, p);
    int said = askSecret(r, STEP_AUTH_PLAIN, plain, 2 + u + p, sent, reply);
    OPENSSL_cleanse(plain, sizeof plain);
    return said;
}

// AUTH LOGIN: the user name, then the password, each answering the relay's
// challenge.
int askLogin(Relay* r, const char* user, const char* password, Sent* sent, Reply* reply)
{
    int said = askStep(r, STEP_AUTH_LOGIN, "", reply);
    if (said == SAID_YES)
        said = askSecret(r, STEP_AUTH_USER, user, strlen(user), sent, reply);
    if (said == SAID_YES)
        said = askSecret(r, STEP_AUTH_PASSWORD, password, strlen(password), sent, reply);
    return said;
}

// "authentication failed: <why the connection was lost>".
void sayAuthLost(Relay* r)
{
    char was[sizeof r->why];
    memcpy(was, r->why, sizeof was);
    sayReason(r->why, sizeof r->why, "authentication failed", was, strnlen(was, REASON_QUOTE));
}

}  // namespace

// AUTH PLAIN, or AUTH LOGIN when only that is offered. Returns 0, or -1
// with the reason (the relay's "535" line, say): its replies are judged
// as strictly as a transaction's, so that only a whole reply of the class
// each step expects, and nothing after it, lets mail go on.
int authenticate(Relay* r, int offers)
{
    if ((offers & (OFFERS_AUTH_PLAIN | OFFERS_AUTH_LOGIN)) == 0) {
        sayWhy(r, "AUTH PLAIN or LOGIN not offered");
        return -1;
    }
    char user[SECRET_SIZE];
    char password[SECRET_SIZE];
    if (readCredentials(r, user, password) < 0)
        return -1;
    Reply reply = {};
    Sent sent = {};
    int said = (offers & OFFERS_AUTH_PLAIN) ? askPlain(r, user, password, &sent, &reply)
                                            : askLogin(r, user, password, &sent, &reply);
    memcpy(sent.password, password, sizeof sent.password);
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(password, sizeof password);
    if (noReply(said))
        sayAuthLost(r);
    else if (said != SAID_YES)
        sayAuthRefused(r, &reply, &sent);
    forgetSent(&sent);
    OPENSSL_cleanse(&reply, sizeof reply);
    return said == SAID_YES ? 0 : -1;
}
#endif
