// What AUTH sends, remembered as hashes, and its quotes blotted out of a
// relay's words. Each form of the secret (the password in clear, the PLAIN
// response and the user name and the password in base64) is made, hashed
// and wiped at once: nothing of it is kept in clear. White space is left
// out of a form and of the words alike, so that a quote broken by spaces or
// tabs is still found. Every stretch of SECRET_STRETCH characters of a form
// (a shorter form whole) is hashed by SipHash-2-4 under a key drawn for the
// connection, and 32 bits of it kept: a stretch of a reply passes for a
// quote by chance about once in a million (SECRET_HASHES in 2^32), and a
// memory image only lets a guess be tested, eight bytes at a time.

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "common.h"
#include "secret.h"
#include "siphash.h"

namespace {

static_assert(SECRET_STRETCH == 8, "a stretch is one 64-bit block of SipHash");

// White space inside a line: what may break an echo of a secret.
int blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// SipHash-2-4 of the k <= SECRET_STRETCH bytes at p, cut to 32 bits.
uint32_t stretchHash(const uint64_t key[2], const char* p, size_t k)
{
    return static_cast<uint32_t>(sipHash24(reinterpret_cast<const unsigned char*>(key),
                                           reinterpret_cast<const unsigned char*>(p), k));
}

// The n bytes at text without white space into packed, and where each one
// lies in text into at (when not nullptr). Returns how many there are.
size_t withoutBlanks(char* packed, size_t* at, const char* text, size_t n)
{
    size_t m = 0;
    for (size_t i = 0; i < n; i++) {
        if (blank(text[i]))
            continue;
        if (at != nullptr)
            at[m] = i;
        packed[m++] = text[i];
    }
    return m;
}

// Remembers each stretch of the m > 0 bytes at packed: of SECRET_STRETCH
// bytes, or all m where they are fewer.
void addStretches(SentSecrets* s, const char* packed, size_t m)
{
    size_t k = m < SECRET_STRETCH ? m : SECRET_STRETCH;
    s->lengths |= 1u << (k - 1);
    for (size_t i = 0; i + k <= m && s->count < SECRET_HASHES; i++)
        s->hash[s->count++] = stretchHash(s->key, packed + i, k);
}

// Remembers the stretches of one form of the secret, the n bytes at form.
void addForm(SentSecrets* s, const char* form, size_t n)
{
    char packed[base64Length(PLAIN_LONGEST)];
    size_t m = withoutBlanks(packed, nullptr, form, n < sizeof packed ? n : sizeof packed);
    if (m > 0)
        addStretches(s, packed, m);
    explicit_bzero(packed, sizeof packed);
}

// The base64 of the n bytes at in, remembered as a form of the secret.
void addBase64(SentSecrets* s, const char* in, size_t n)
{
    char coded[base64Length(PLAIN_LONGEST) + 1];
    base64(coded, sizeof coded, in, n);
    addForm(s, coded, strlen(coded));
    explicit_bzero(coded, sizeof coded);
}

// The longest words a relay's quote is blotted in: no reason holds more.
const size_t BLOT_MOST = VERDICT_SIZE;

// Sets hit[i] for each of the n bytes at text that lies in a quote of what
// was sent: a run of a remembered length whose hash is known, white space
// aside, and the white space within it.
void markQuotes(const SentSecrets* s, const char* text, size_t n, unsigned char* hit)
{
    char packed[BLOT_MOST];
    size_t at[BLOT_MOST];
    size_t m = withoutBlanks(packed, at, text, n);
    for (size_t k = 1; k <= SECRET_STRETCH; k++) {
        if ((s->lengths & (1u << (k - 1))) == 0)
            continue;
        for (size_t j = 0; j + k <= m; j++) {
            if (std::binary_search(s->hash, s->hash + s->count, stretchHash(s->key, packed + j, k)))
                memset(hit + at[j], 1, at[j + k - 1] - at[j] + 1);
        }
    }
}

}  // namespace

// "\0user\0password" into out, which holds PLAIN_LONGEST bytes. Returns
// its length.
size_t plainResponse(char* out, const char* user, const char* password)
{
    size_t u = strnlen(user, SECRET_LONGEST);
    size_t p = strnlen(password, SECRET_LONGEST);
    out[0] = '\0';
    memcpy(out + 1, user, u);
    out[1 + u] = '\0';
    memcpy(out + 2 + u, password, p);
    return 2 + u + p;
}

// Remembers, in place of whatever was, the forms of what AUTH may send
// for this user name and password, PLAIN or LOGIN alike.
void rememberSecrets(SentSecrets* s, const char* user, const char* password)
{
    forgetSecrets(s);
    // Without a key drawn the hashes blot as well: a guess is only tested
    // against them more easily.
    if (getrandom(s->key, sizeof s->key, 0) != static_cast<ssize_t>(sizeof s->key))
        s->key[0] = s->key[1] = 0;
    char plain[PLAIN_LONGEST];
    size_t n = plainResponse(plain, user, password);
    addForm(s, password, strnlen(password, SECRET_LONGEST));
    addBase64(s, plain, n);
    addBase64(s, user, strnlen(user, SECRET_LONGEST));
    addBase64(s, password, strnlen(password, SECRET_LONGEST));
    explicit_bzero(plain, sizeof plain);
    std::sort(s->hash, s->hash + s->count);
}

// An empty table, in a record whose memory may hold anything: only the
// counts are written, so the table's pages are never touched where AUTH
// never runs.
void clearSecrets(SentSecrets* s)
{
    s->count = 0;
    s->lengths = 0;
}

// Nothing remembered, in a table that clearSecrets() began. A record that
// remembered something is wiped whole; where AUTH never ran, the table's
// pages are left untouched, and so never take memory.
void forgetSecrets(SentSecrets* s)
{
    if (s->count > 0)
        explicit_bzero(s, sizeof *s);
    s->count = 0;
    s->lengths = 0;
}

// The n bytes at text, up to the first line end, into out (cut to size and
// NUL-ended), with each quote of what was sent as "[secret]". Returns the
// length of what out holds.
size_t blotSecrets(const SentSecrets* s, char* out, size_t size, const char* text, size_t n)
{
    size_t len = 0;
    while (len < n && len < BLOT_MOST && text[len] != '\r' && text[len] != '\n')
        len++;
    unsigned char hit[BLOT_MOST] = {};
    if (s->count > 0)
        markQuotes(s, text, len, hit);
    const char mark[] = "[secret]";
    size_t k = 0;
    for (size_t i = 0; i < len && k + 1 < size; i++) {
        if (!hit[i]) {
            out[k++] = text[i];
        } else if (i == 0 || !hit[i - 1]) {
            size_t room = size - 1 - k;
            size_t w = room < sizeof mark - 1 ? room : sizeof mark - 1;
            memcpy(out + k, mark, w);
            k += w;
        }
    }
    out[k] = '\0';
    return k;
}
