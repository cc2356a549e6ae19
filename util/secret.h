// What AUTH sends on a connection, kept in the relay record only as keyed
// hashes of its stretches, and a relay's words with every stretch that
// quotes it blotted out (secret.cpp).
#ifndef LARKPOST_UTIL_SECRET_H
#define LARKPOST_UTIL_SECRET_H

#include <cstddef>
#include <cstdint>

// The longest user name or password an auth file may hold.
const size_t SECRET_LONGEST = 511;
// The bytes of the PLAIN response, "\0user\0password" (RFC 4616), at most.
const size_t PLAIN_LONGEST = 2 * SECRET_LONGEST + 2;

// A relay's words quote what AUTH sent where they hold this many of its
// characters in a row, white space aside; a form of it that is shorter
// counts only whole.
const size_t SECRET_STRETCH = 8;

constexpr size_t base64Length(size_t n)
{
    return 4 * ((n + 2) / 3);
}

constexpr size_t stretchesOf(size_t n)
{
    return n < SECRET_STRETCH ? 1 : n - SECRET_STRETCH + 1;
}

// One hash for each stretch of each form of what AUTH sends, at their
// longest: the password in clear, the PLAIN response in base64, and the
// user name and the password each in base64 (LOGIN's responses).
const size_t SECRET_HASHES = stretchesOf(SECRET_LONGEST) +
                             stretchesOf(base64Length(PLAIN_LONGEST)) +
                             2 * stretchesOf(base64Length(SECRET_LONGEST));

// The hashes, sorted, under a key drawn for the connection: a memory image
// holds no stretch of the secret in clear. `lengths` has bit k - 1 set for
// each length k of the stretches hashed (SECRET_STRETCH, and that of a
// shorter form).
struct SentSecrets {
    uint64_t key[2];
    unsigned lengths;
    size_t count;
    uint32_t hash[SECRET_HASHES];
};

// The PLAIN response "\0user\0password" into out; returns its length.
size_t plainResponse(char* out, const char* user, const char* password);
// Hashes every form AUTH may send, in place of what was; returns nothing.
void rememberSecrets(SentSecrets* s, const char* user, const char* password);
// An empty table, only its counts written (its pages never touched);
// returns nothing.
void clearSecrets(SentSecrets* s);
// Nothing remembered (a used table wiped whole); returns nothing.
void forgetSecrets(SentSecrets* s);
// text to its first line end, each quote of a secret as "[secret]"; returns out's length.
size_t blotSecrets(const SentSecrets* s, char* out, size_t size, const char* text, size_t n);

#endif
