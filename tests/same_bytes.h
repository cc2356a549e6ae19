// Byte strings compared in the tests: equal, or where the two first differ,
// so that a failure on bodies of megabytes shows only that much of them.
#ifndef LARKPOST_TESTS_SAME_BYTES_H
#define LARKPOST_TESTS_SAME_BYTES_H

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace lp

#endif
