// The piece rule that a message body goes out by, stated line by line as a
// model for the tests: the daemon itself reads the body in blocks of 64 KiB
// and sends NUL-free stretches as they stand, so a test compares what it sent
// with what this gives.
#ifndef LARKPOST_TESTS_PIECE_RULE_H
#define LARKPOST_TESTS_PIECE_RULE_H

#include <algorithm>
#include <cstddef>
#include <string>

namespace lp {

inline constexpr std::size_t kPiece = 2047;  // a line reader's pieces: TEXT_SIZE - 1

// A piece runs up to and including a line feed, at most kPiece bytes; it is
// cut at its first NUL. A period is doubled where a piece starts with one
// and the last byte sent was a line feed. With crLf (standard framing) a
// piece that no NUL cut and that ends in a line feed without a CR before it
// (in the piece, or sent just before) ends in CR LF. `last` is the byte sent
// before the body, and after it the last byte sent.
inline std::string pieceRule(const std::string& body, char* last, bool crLf) {
    std::string out;
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t lf = body.find('\n', pos);
        const std::size_t len = std::min(lf == std::string::npos ? body.size() - pos : lf - pos + 1, kPiece);
        const std::string piece = body.substr(pos, len);
        pos += len;
        std::string sent = piece.substr(0, piece.find('\0'));
        if (*last == '\n' && piece[0] == '.') out += '.';
        const char before = len > 1 ? piece[len - 2] : *last;
        if (crLf && sent.size() == len && piece.back() == '\n' && before != '\r') sent.insert(sent.size() - 1, "\r");
        out += sent;
        if (!sent.empty()) *last = sent.back();
    }
    return out;
}

}  // namespace lp

#endif
