#pragma once
// MIME text encodings: Base64, quoted-printable, encoded words, line wrapping and header
// folding, content types of files, and the encoders that read attachments piece by piece.
//
// Every text is a byte string in some code page. The next-piece operations take a 1-based
// position that they advance; call them from position 1 until the position has passed the end
// of the text (WrapNextLine sets it to kWrapEnd at the end).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

// A set of byte values.
class ByteSet {
public:
    constexpr ByteSet() = default;
    constexpr ByteSet(std::initializer_list<unsigned char> bytes) {
        for (unsigned char b : bytes)
            Add(b);
    }
    static constexpr ByteSet Range(unsigned char first, unsigned char last) {
        ByteSet s;
        for (unsigned b = first; b <= last; ++b)
            s.Add(static_cast<unsigned char>(b));
        return s;
    }
    constexpr ByteSet& Add(unsigned char b) {
        bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
        return *this;
    }
    constexpr bool Contains(unsigned char b) const { return (bits_[b >> 6] >> (b & 63)) & 1; }
    constexpr bool Contains(char c) const { return Contains(static_cast<unsigned char>(c)); }
    constexpr ByteSet operator|(const ByteSet& o) const {
        ByteSet s;
        for (int i = 0; i < 4; ++i)
            s.bits_[i] = bits_[i] | o.bits_[i];
        return s;
    }
    constexpr bool operator==(const ByteSet&) const = default;

private:
    std::array<std::uint64_t, 4> bits_{};
};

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
// Where FoldHeaderLine may cut a header line.
inline constexpr ByteSet kHeaderFoldBreaks{'\t', ' ', ',', ';', '>', ']'};

// Position WrapNextLine leaves when the text is used up.
inline constexpr std::size_t kWrapEnd = std::numeric_limits<std::size_t>::max();

// ---- Base64 ---------------------------------------------------------------------------------

// Padded Base64 without line breaks.
std::string Base64Encode(std::string_view in);
std::string Base64Encode(const void* data, std::size_t size);
// Decodes groups of four characters; a CR or LF at the start of a group is skipped. Never
// fails and never reads past the input: malformed input yields unspecified bytes.
std::string Base64Decode(std::string_view in);
// Strict: padded whole groups of the alphabet only, nothing else; false for anything else.
bool Base64DecodeStrict(std::string_view text, std::string& out);
// Next line of at most maxLen characters (whole groups), advancing pos by three per group.
std::string Base64EncodeLine(std::string_view text, std::size_t maxLen, std::size_t& pos);
// Size after Base64 in 76-character lines, each ended by CR LF.
std::int64_t Base64EncodedSize(std::int64_t byteCount);

// ---- quoted-printable and line pieces -------------------------------------------------------

// Next quoted-printable piece of at most maxLen characters (at least 16); a piece that ends
// before the end of the text carries a final soft break "=". Without limitLength the rest of
// the text is one piece. In multi-byte mode a character is never split between pieces.
std::string QpEncodeNext(std::string_view text, int maxLen, const ByteSet& specials,
                         bool spaceAsUnderscore, std::size_t& pos, bool limitLength,
                         unsigned codePage, bool multiByte);

// True when a byte is outside TAB, LF, CR and 0x20..0x7E.
bool NeedsEncoding(std::string_view text);

// Next piece of at most maxCol bytes, cut after a break character outside quotes. The text's
// own breakStr always ends a piece (and is not part of it). Without a break opportunity the
// piece runs on, unless forceBreak cuts it at maxCol.
std::string WrapNextLine(std::string_view text, std::string_view breakStr,
                         const ByteSet& breakChars, int maxCol, const ByteSet& quotes,
                         std::size_t& pos, bool forceBreak, unsigned codePage, bool multiByte);

// Folds a header line at 76 columns and appends the lines (continuations start with TAB).
// Line breaks inside the value never start a line of their own: they become folds.
void FoldHeaderLine(std::vector<std::string>& lines, std::string_view line, unsigned codePage,
                    bool multiByte);
// The same splitting, pieces joined by CR LF TAB.
std::string FoldText(std::string_view text, const ByteSet& breakChars, int maxCol,
                     unsigned codePage, bool multiByte);

// ---- encoded words --------------------------------------------------------------------------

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

// Content type by file extension ("image/jpeg", ..., "application/octet-stream").
std::string ContentTypeForFile(std::string_view fileName);

// ---- attachment streams ---------------------------------------------------------------------
// They read through the stream's buffer (a buffered file stream) and leave more true while
// bytes are left. Errors of the stream propagate unchanged.

// One line without its CR LF; a line longer than 998 bytes continues in the next call.
std::string ReadTextLine(std::istream& stream, bool& more);
// One quoted-printable line of at most 76 characters, ended by a soft break, so the bytes
// (line breaks included) come back exactly.
std::string QpEncodeStreamLine(std::istream& stream, bool& more);
// Up to 26 Base64 lines of 76 characters joined by CR LF (1482 input bytes).
std::string Base64EncodeStreamChunk(std::istream& stream, bool& more);
// The same chunk written to `out` (room for kBase64ChunkChars); returns its length.
constexpr std::size_t kBase64ChunkChars = 26 * 76 + 25 * 2;
std::size_t Base64EncodeStreamChunkInto(std::istream& stream, char* out, bool& more);

} // namespace mime
