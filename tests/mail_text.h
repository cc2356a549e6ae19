// Message data read back as its recipient reads it: the dot-stuffing
// removed, the longest line measured, and quoted-printable (RFC 2045 6.7)
// decoded under its rules, so that what a relay stored can be checked
// against the text the body gives. No test framework: the fuzz targets
// use it too.
#ifndef LARKPOST_TESTS_MAIL_TEXT_H
#define LARKPOST_TESTS_MAIL_TEXT_H

#include <algorithm>
#include <cstddef>
#include <string>

namespace lp {

// Message data without its transparency: one period less where a line
// begins with one.
inline std::string unstuffed(const std::string& s) {
    std::string out;
    for (std::size_t start = 0; start < s.size();) {
        std::size_t end = s.find('\n', start);
        end = end == std::string::npos ? s.size() : end + 1;
        const std::size_t from = s[start] == '.' ? start + 1 : start;
        out.append(s, from, end - from);
        start = end;
    }
    return out;
}

// The most octets a line of s holds before its line end (LF, or the CR LF
// that ends it); a last line without one counts whole.
inline std::size_t longestLine(const std::string& s) {
    std::size_t most = 0;
    for (std::size_t start = 0; start < s.size();) {
        const std::size_t lf = s.find('\n', start);
        const std::size_t end = lf == std::string::npos ? s.size() : lf;
        const bool cr = lf != std::string::npos && end > start && s[end - 1] == '\r';
        most = std::max(most, end - start - (cr ? 1 : 0));
        start = end + 1;
    }
    return most;
}

// Quoted-printable text, its lines ended by `eol` ("\r\n" as sent, "\n" as
// a Maildir stores them), decoded: a line that ends in "=" goes on in the
// next one (a soft line break), "=XX" is the byte XX, every other line end
// stays. Where the text breaks the encoding's rules (a line of more than 76
// characters; a byte outside printable ASCII, a CR among them, or an "="
// that is not written "=XX" with upper-case digits; a blank before a line
// end), *fault says which and on what line, and the text decoded so far is
// returned.
inline std::string decodeQuotedPrintable(const std::string& text, const std::string& eol, std::string* fault) {
    static const std::string hex = "0123456789ABCDEF";
    std::string out;
    fault->clear();
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size(); number++) {
        std::size_t end = text.find(eol, start);
        const bool ended = end != std::string::npos;
        if (!ended) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = ended ? end + eol.size() : end;
        const std::string where = " on encoded line " + std::to_string(number) + ": " + line.substr(0, 80);
        if (line.size() > 76) {
            *fault = "longer than 76 characters" + where;
            return out;
        }
        const bool soft = !line.empty() && line.back() == '=';
        const std::size_t n = line.size() - (soft ? 1 : 0);
        if (!soft && n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) {
            *fault = "a blank before the line end" + where;
            return out;
        }
        for (std::size_t i = 0; i < n; i++) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if (c == '=') {
                const std::size_t high = i + 2 < n ? hex.find(line[i + 1]) : std::string::npos;
                const std::size_t low = i + 2 < n ? hex.find(line[i + 2]) : std::string::npos;
                if (high == std::string::npos || low == std::string::npos) {
                    *fault = "an \"=\" that is not \"=XX\"" + where;
                    return out;
                }
                out += static_cast<char>(high * 16 + low);
                i += 2;
            } else if ((c >= 33 && c <= 126) || c == ' ' || c == '\t') {
                out += static_cast<char>(c);
            } else {
                *fault = "byte " + std::to_string(c) + " not encoded" + where;
                return out;
            }
        }
        if (!soft && ended) out += eol;
    }
    return out;
}

}  // namespace lp

#endif
