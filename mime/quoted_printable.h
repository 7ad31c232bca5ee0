#pragma once
// Quoted-printable: the pieces of a header or body text, the lines of an attachment, and the
// test whether a text needs a transfer encoding at all.

#include "mime/byte_set.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace mime {

// Next quoted-printable piece of at most maxLen characters (at least 16) from the 1-based
// position pos, which it advances; call from 1 until pos has passed the end of the text. A piece
// that ends before the end of the text carries a final soft break "=". Without limitLength the
// rest of the text is one piece. In multi-byte mode a character is never split between pieces.
std::string QpEncodeNext(std::string_view text, int maxLen, const ByteSet& specials,
                         bool spaceAsUnderscore, std::size_t& pos, bool limitLength,
                         unsigned codePage, bool multiByte);

// Appends "=XX", the byte in upper-case hexadecimal.
void AppendQpEscape(std::string& out, unsigned char b);

// True when a byte is outside TAB, LF, CR and 0x20..0x7E.
bool NeedsEncoding(std::string_view text);

// One quoted-printable line of at most 76 characters, ended by a soft break, so the bytes
// (line breaks included) come back exactly. Reads through the stream's buffer; more stays true
// while bytes are left. Errors of the stream propagate unchanged.
std::string QpEncodeStreamLine(std::istream& stream, bool& more);

} // namespace mime
