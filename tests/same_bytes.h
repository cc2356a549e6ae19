// Byte strings compared in the tests: equal, or where the two first differ,
// so that a failure on bodies of megabytes shows only that much of them;
// and a quoted-printable body against the text it must read back as.
#ifndef LARKPOST_TESTS_SAME_BYTES_H
#define LARKPOST_TESTS_SAME_BYTES_H

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "mail_text.h"

namespace lp {

inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    const std::size_t from = i < 40 ? 0 : i - 40;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected, the first difference at byte " << i << "\n  got:  "
                                         << ::testing::PrintToString(got.substr(from, 80)) << "\n  want: "
                                         << ::testing::PrintToString(want.substr(from, 80));
}

// A message whose body went quoted-printable, as the relay got it (still
// dot-stuffed): its header block exactly `head`, and its body valid
// quoted-printable that reads back exactly `text`.
inline ::testing::AssertionResult quotedAs(const std::string& got, const std::string& head, const std::string& text) {
    if (got.compare(0, head.size(), head) != 0)
        return ::testing::AssertionFailure() << "header block: " << sameBytes(got.substr(0, head.size()), head).message();
    std::string fault;
    const std::string decoded = decodeQuotedPrintable(unstuffed(got.substr(head.size())), "\r\n", &fault);
    if (!fault.empty()) return ::testing::AssertionFailure() << fault;
    return sameBytes(decoded, text);
}

}  // namespace lp

#endif
