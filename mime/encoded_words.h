#pragma once
// Encoded words (RFC 2047) for header values outside printable ASCII.

#include "mime/byte_set.h"

#include <string>
#include <string_view>

namespace mime {

// Bytes that may not stay literal in an encoded word of a structured header.
inline constexpr ByteSet kRfcSpecials{'"', '(', ')', ',', '.',  ':', ';',
                                      '<', '>', '@', '[', '\\', ']'};
// Added to the caller's specials in "Q" encoded words.
inline constexpr ByteSet kQExtras{' ', '=', '?', '_'};

namespace detail {
constexpr ByteSet PhraseSpecials() {
    ByteSet s;
    for (unsigned b = 0x20; b <= 0x7E; ++b) {
        const bool alnum =
            (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (!alnum && b != '!' && b != '*' && b != '+' && b != '-' && b != '/')
            s.Add(static_cast<unsigned char>(b));
    }
    return s;
}
} // namespace detail
// Bytes that may not stay literal in an encoded word of a phrase (a display name): everything
// printable but letters, digits and ! * + - / (RFC 2047, section 5).
inline constexpr ByteSet kPhraseSpecials = detail::PhraseSpecials();

// Encoded words ("=?charset?B?...?=" or "...?Q?...") for one header value, each at most 75
// characters (RFC 2047) and never splitting a character, joined by CR LF TAB when fold is set
// and by a space otherwise. Throws platform::Exception for a charset name shorter than two
// characters or a letter other than 'B' and 'Q'.
std::string HdrEncodeInLine(std::string_view text, const ByteSet& specials, char encType,
                            std::string_view charSet, int maxCol, bool fold, unsigned codePage,
                            bool multiByte);
// Encoded words for target code pages reached only through UTF-16 (ISO-2022 family, UTF-7,
// ...): text is in the local code page; every word holds a self-contained byte run.
std::string HdrEncodeInLineWide(unsigned targetCodePage, std::string_view charSet, char encType,
                                int maxCol, bool fold, std::string_view text,
                                const ByteSet& specials = kRfcSpecials);

} // namespace mime
