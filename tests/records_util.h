// Queue records in the tests: one written for a body file, and a text field
// of one read back.
#ifndef LARKPOST_TESTS_RECORDS_UTIL_H
#define LARKPOST_TESTS_RECORDS_UTIL_H

#include <cstddef>
#include <string>

#include "harness.h"

namespace lp {

// The record of the body file `path` for `rcpt`, from the user alice.
inline QueueRecord rec(const std::string& path, const std::string& rcpt, const std::string& subject = "Hi") {
    QueueRecord r;
    r.filepath = path;
    r.subject = subject;
    r.sender = "alice";
    r.username = "Alice";
    r.rcpt = rcpt;
    return r;
}

// A text field of a record's bytes: up to the first NUL within its width.
inline std::string field(const std::string& record, std::size_t off, std::size_t width) {
    const std::string f = record.substr(off, width);
    return f.substr(0, f.find('\0'));
}

}  // namespace lp

#endif
