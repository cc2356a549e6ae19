// AUTH PLAIN, or AUTH LOGIN where only that is offered. The auth file is
// read afresh at each run and refused when others may read or write it; a
// secret is never sent cut, and every copy of it is wiped once sent. Before
// anything goes, the relay record learns what AUTH sends, as hashes only
// (secret.h), so that no line quoting the relay on this connection shows
// it; a refusal is reported by its codes alone.

#include "auth.h"

#if TLS_USED
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "dialogue.h"

namespace {

const size_t SECRET_SIZE = SECRET_LONGEST + 1;  // the user name or password, and its NUL
const size_t SECRET_LINE = SECRET_LONGEST;      // the longest line the auth file may hold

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
        snprintf(r->why, sizeof r->why, "%.150s: a line is longer than %zu bytes", path,
                 SECRET_LINE);
    else if (!ok)
        snprintf(r->why, sizeof r->why, "%.150s: no user name and password on its first two lines",
                 path);
    return ok ? 0 : -1;
}

// One AUTH step whose command holds a secret, the n bytes at secret in
// base64: sent, and every copy of it wiped.
int askSecret(Relay* r, int step, const char* secret, size_t n, Reply* reply)
{
    char coded[base64Length(PLAIN_LONGEST) + 1];
    base64(coded, sizeof coded, secret, n);
    char command[sizeof coded + 16];
    int built = buildCommand(command, sizeof command, STEPS[step].command, coded);
    OPENSSL_cleanse(coded, sizeof coded);
    int said = SAID_UNSENT;
    if (built == 0) {
        const Ask a = {step, command, nullptr, command, sizeof command};
        said = askRelay(r, &a, reply);
    }
    OPENSSL_cleanse(command, sizeof command);  // also when it could not be built
    return said;
}

// How many digits start s, up to `most`.
size_t digitsAt(const char* s, size_t most)
{
    size_t n = 0;
    while (n < most && isdigit(static_cast<unsigned char>(s[n])))
        n++;
    return n;
}

// The length of the enhanced status code at s (RFC 3463: "5.7.8", a class
// of 2, 4 or 5, then a dot and one to three digits twice), or 0 when s
// does not start with one ended by a space or the line's end.
size_t statusLength(const char* s)
{
    if (s[0] != '2' && s[0] != '4' && s[0] != '5')
        return 0;
    size_t k = 1;
    for (int part = 0; part < 2; part++) {
        size_t d = s[k] == '.' ? digitsAt(s + k + 1, 3) : 0;
        if (d == 0)
            return 0;
        k += 1 + d;
    }
    return s[k] == '\0' || s[k] == ' ' ? k : 0;
}

// "authentication failed: <code> <enhanced status>", no more of the
// refusal: its words may quote the response in a form no filter knows.
void sayAuthRefused(Relay* r, const Reply* reply)
{
    const char* line = reply->line;
    if (digitsAt(line, 3) < 3 || (line[3] != '\0' && line[3] != ' ' && line[3] != '-')) {
        sayWhy(r, "authentication failed: unexpected reply");
        return;
    }
    int status = line[3] == '\0' ? 0 : static_cast<int>(statusLength(line + 4));
    snprintf(r->why, sizeof r->why, "authentication failed: %.3s%s%.*s", line,
             status > 0 ? " " : "", status, line + 4);
}

// AUTH PLAIN: the user name and the password in one response.
int askPlain(Relay* r, const char* user, const char* password, Reply* reply)
{
    char plain[PLAIN_LONGEST];
    size_t n = plainResponse(plain, user, password);
    int said = askSecret(r, STEP_AUTH_PLAIN, plain, n, reply);
    OPENSSL_cleanse(plain, sizeof plain);
    return said;
}

// AUTH LOGIN: the user name, then the password, each answering the relay's
// challenge.
int askLogin(Relay* r, const char* user, const char* password, Reply* reply)
{
    int said = askStep(r, STEP_AUTH_LOGIN, "", reply);
    if (said == SAID_YES)
        said = askSecret(r, STEP_AUTH_USER, user, strlen(user), reply);
    if (said == SAID_YES)
        said = askSecret(r, STEP_AUTH_PASSWORD, password, strlen(password), reply);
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
// with the reason (the relay's "535 5.7.8", say): its replies are judged
// as strictly as a transaction's, so that only a whole reply of the class
// each step expects, and nothing after it, lets mail go on. From here on,
// until the connection is closed, no reason that quotes the relay shows
// what AUTH sent (quoteRelay).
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
    rememberSecrets(&r->sent, user, password);
    Reply reply = {};
    int said = (offers & OFFERS_AUTH_PLAIN) ? askPlain(r, user, password, &reply)
                                            : askLogin(r, user, password, &reply);
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(password, sizeof password);
    if (noReply(said))
        sayAuthLost(r);
    else if (said != SAID_YES)
        sayAuthRefused(r, &reply);
    OPENSSL_cleanse(&reply, sizeof reply);
    return said == SAID_YES ? 0 : -1;
}
#endif
