/*
 * Copies text byte by byte, replacing control characters and the backslash with escape sequences.
 */
#include "platform/text_escape.h"

namespace platform {

std::string EscapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // u is unsigned, so bytes from 0x80 up pass through unchanged; ESC (0x1B) becomes
            // "\x1B".
            if (u < 0x20 || u == 0x7F) {
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0x0F];
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace platform
