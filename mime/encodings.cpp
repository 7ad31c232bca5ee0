/*
 * Implements the MIME encodings: Base64 encoding and decoding, quoted-printable pieces, a check
 * for bytes that need encoding, line wrapping and header folding, RFC 2047 encoded words, and a
 * content type taken from a file extension. WrapNextLine is the shared scanner. FoldPieces calls
 * it from position 1 until the position passes the end, and FoldHeaderLine and FoldText lay out
 * the pieces it returns. HdrEncodeInLine builds "Q" words from QpEncodeNext pieces and "B" words
 * from base64::Encode. HdrEncodeInLineWide converts the text through UTF-16 and sizes each word by
 * converting trial runs. Positions passed between calls are 1-based.
 */
#include "mime/encodings.h"

#include "mime/base64_core.h"
#include "mime/charsets.h"
#include "platform/codepage.h"
#include "platform/exception.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mime {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// CR LF TAB: a line break followed by white space, which header readers treat as a continuation of
// the same line.
constexpr std::string_view kFold = "\r\n\t";

// Writes '=' and two upper-case hex digits, so 0x3F becomes "=3F".
void AppendHex(std::string& out, unsigned char b) {
    out += '=';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// Drops every byte at or below 0x20 (the space and the control bytes) from both ends; an all-blank
// text becomes empty.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
        s.remove_suffix(1);
    return s;
}

// Byte length of the character at index i (0-based), at least one.
std::size_t CharLength(std::string_view text, std::size_t i, unsigned codePage) {
    // NextChar gives the index just past the character; when it does not move beyond i the length
    // counts as 1, so every loop that steps by this length still advances.
    std::size_t next = NextChar(text, i, codePage);
    return next > i ? next - i : 1;
}

// Trimmed pieces of a wrapped text. A CR or LF left inside a piece is the caller's own line
// break that is not a fold: it is cut there, so it can only reach the wire as a fold.
void CollectPieces(std::string_view piece, std::vector<std::string_view>& out) {
    while (true) {
        // Each CR or LF is a cut of its own, so a CR LF leaves an empty segment between them,
        // which the empty check drops.
        std::size_t br = piece.find_first_of("\r\n");
        std::string_view head = Trim(piece.substr(0, br));
        if (!head.empty())
            out.push_back(head);
        if (br == std::string_view::npos)
            return;
        piece.remove_prefix(br + 1);
    }
}

// Splits text into trimmed pieces by calling WrapNextLine with CR LF TAB as the break string, so a
// fold already in the text ends a piece. The pieces are views into text, which must outlive the
// vector.
std::vector<std::string_view> FoldPieces(std::string_view text, const ByteSet& breakChars,
                                         int maxCol, unsigned codePage, bool multiByte) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 1;
    while (pos <= text.size()) {
        const std::size_t start = pos;
        // Only the size of the returned copy is used, so the piece can be taken as a view of text
        // from start on.
        const std::size_t size =
            WrapNextLine(text, kFold, breakChars, maxCol, {}, pos, false, codePage, multiByte)
                .size();
        // Every piece is the text from the start position on.
        CollectPieces(text.substr(start - 1, size), pieces);
    }
    return pieces;
}

// Both callers run this before any empty-text check, so a bad charset or letter throws even for
// empty text.
void CheckEncodedWordArgs(std::string_view charSet, char encType) {
    if (charSet.size() < 2)
        throw platform::Exception("Function 'HdrEncodeInLine', invalid CharSet: " +
                                  std::string(charSet));
    if (encType != 'B' && encType != 'Q')
        throw platform::Exception("Function 'HdrEncodeInLine', invalid EncType: " +
                                  std::string(1, encType));
}

std::string WordPrefix(std::string_view charSet, char encType) {
    // The charset is lowercased: "UTF-8" and 'B' give "=?utf-8?B?".
    return "=?" + AsciiLower(charSet) + "?" + encType + "?";
}

// RFC 2047: an encoded word is at most 75 characters long.
constexpr int kMaxEncodedWord = 75;

// Between encoded words: a fold when folding, else a space (white space between encoded words
// is dropped on decoding either way).
std::string_view WordJoint(bool fold) {
    return fold ? kFold : std::string_view(" ");
}

std::size_t Base64Length(std::size_t bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 8.
    return 4 * ((bytes + 2) / 3);
}

} // namespace

// ---- Base64 ---------------------------------------------------------------------------------

std::string Base64Encode(const void* data, std::size_t size) {
    // Sized to the padded length, so base64::Encode writes every character in place.
    std::string out(Base64Length(size), '\0');
    base64::Encode(static_cast<const unsigned char*>(data), size, out.data());
    return out;
}

std::string Base64Encode(std::string_view in) {
    return Base64Encode(in.data(), in.size());
}

// Lenient decoder. CR and LF are skipped only where a group would start, a group is the next four
// bytes, and a short last group counts its missing characters as '='.
std::string Base64Decode(std::string_view in) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    // Each group writes fewer bytes than it reads, so n + 2 is enough room; the string is resized
    // to the real length at the end.
    std::string out(n + 2, '\0');
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    std::size_t i = 0, o = 0;
    while (i < n) {
        if (s[i] == '\r' || s[i] == '\n') {
            ++i;
            continue;
        }
        // A final group may be short; missing characters count as padding, and a single
        // character carries no whole byte.
        std::size_t k = std::min<std::size_t>(4, n - i);
        if (k < 2)
            break;
        unsigned v0 = base64::Value(s[i]), v1 = base64::Value(s[i + 1]);
        // Example: a trailing "QQ" gives k = 2, so c2 and c3 become '=' and only the first byte is
        // written.
        unsigned char c2 = k > 2 ? s[i + 2] : '=', c3 = k > 3 ? s[i + 3] : '=';
        unsigned v2 = base64::Value(c2), v3 = base64::Value(c3);
        d[o++] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
        // A '=' in the third or fourth place ends the bytes of this group.
        if (c2 != '=') {
            d[o++] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
            if (c3 != '=')
                d[o++] = static_cast<unsigned char>((v2 << 6) | v3);
        }
        i += k;
    }
    out.resize(o);
    return out;
}

// Accepts only the canonical shape before decoding: non-empty, a multiple of four long, letters,
// digits, '+' and '/' up to the padding, and '=' only in the last one or two places. "QQ=="
// passes; "Q=Q=" fails because a byte follows the first '='.
bool Base64DecodeStrict(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    const std::size_t pad = text.find('=');
    if (pad != std::string_view::npos &&
        (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos))
        return false;
    for (std::size_t i = 0; i < (pad == std::string_view::npos ? text.size() : pad); ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return false;
    }
    out = Base64Decode(text);
    return true;
}

// Encodes the next Base64 line from the 1-based pos: ceil(maxLen / 4) groups of three bytes, fewer
// at the end. Then pos moves on by whole groups, so it can pass the end of the text. Example: 10
// bytes from pos 1 with maxLen 76 give 4 groups, 16 characters, and pos 13.
std::string Base64EncodeLine(std::string_view text, std::size_t maxLen, std::size_t& pos) {
    maxLen = std::max<std::size_t>(maxLen, 4); // one group at least, so the caller advances
    std::string line;
    // A position before 1 or after the end gives an empty line and leaves pos as it is.
    if (pos < 1 || pos > text.size())
        return line;
    std::size_t groups = std::min((maxLen + 3) / 4, (text.size() - pos + 1 + 2) / 3);
    std::size_t bytes = std::min(groups * 3, text.size() - pos + 1);
    line.resize(Base64Length(bytes));
    base64::Encode(reinterpret_cast<const unsigned char*>(text.data()) + pos - 1, bytes,
                   line.data());
    pos += groups * 3;
    return line;
}

// Size of Base64 written in lines of 76 characters, each ended by CR LF: 57 bytes give 76 + 2 =
// 78, and 58 bytes give 80 + 4 = 84.
std::int64_t Base64EncodedSize(std::int64_t byteCount) {
    if (byteCount <= 0)
        return 0;
    std::int64_t v = 4 * ((byteCount + 2) / 3);
    std::int64_t lines = (v + 75) / 76;
    return v + 2 * lines;
}

// ---- quoted-printable -----------------------------------------------------------------------

std::string QpEncodeNext(std::string_view text, int maxLen, const ByteSet& specials,
                         bool spaceAsUnderscore, std::size_t& pos, bool limitLength,
                         unsigned codePage, bool multiByte) {
    // Without a length limit the rest of the text is one piece, however many bytes need
    // encoding.
    const long long m =
        limitLength ? std::max(maxLen, 16) : std::numeric_limits<long long>::max() / 2;
    // Encodes bytes from the 1-based pos into one quoted-printable piece of at most max(maxLen,
    // 16) characters. When the piece is cut early it ends with a '=' soft break, and pos is left
    // on the first byte not written.
    if (pos < 1)
        pos = 1;
    // Every byte takes at most three places and a piece at most m with its soft break.
    const std::size_t left = pos <= text.size() ? text.size() - pos + 1 : 0;
    // The piece never exceeds m, nor three places for each byte left; the extra byte takes the
    // soft break.
    std::string out(
        static_cast<std::size_t>(std::min<long long>(m, 3 * static_cast<long long>(left))) + 1,
        '\0');
    char* d = out.data();
    long long len = 0;
    std::size_t charEnd = pos - 1; // index where the next character starts
    bool cut = false;
    while (pos <= text.size()) {
        const std::size_t i = pos - 1;
        const auto b = static_cast<unsigned char>(text[i]);
        // Each character is sized at its first byte. When a multibyte character's encoded form
        // (three places a byte) plus the soft break would not fit, the piece ends before it, so a
        // character is never split. Example: m = 20, len = 10 and a 3-byte character give 9 + 10 +
        // 1 = 20 >= 18, so the piece is cut.
        if (multiByte && i >= charEnd) {
            std::size_t k = 1;
            // With code page 0, only a byte that IsLeadByte accepts starts a longer character.
            if (codePage != 0 || IsLeadByte(b, 0))
                k = CharLength(text, i, codePage);
            charEnd = i + k;
            if (k > 1 && 3 * static_cast<long long>(k) + len + 1 >= m - 2) {
                cut = true;
                break;
            }
        }
        // A space that ends the text would be lost to decoders, which strip trailing blanks.
        const bool literal = b >= 0x20 && b <= 0x7E && !specials.Contains(b) && b != '=' &&
                             !(b == ' ' && pos == text.size());
        if (literal) {
            // One place always stays free for the soft break.
            if (len + 1 >= m) {
                cut = true;
                break;
            }
            d[len++] = static_cast<char>(b);
        } else if (b == ' ' && spaceAsUnderscore && len + 1 < m) {
            d[len++] = '_';
        } else {
            // An "=XX" needs three places, and the soft break needs one more.
            if (len + 1 >= m - 2) {
                cut = true;
                break;
            }
            d[len++] = '=';
            d[len++] = kHex[b >> 4];
            d[len++] = kHex[b & 15];
        }
        ++pos;
    }
    // The soft break tells decoders that the piece continues; HdrEncodeInLine strips it from
    // encoded words.
    if (cut)
        d[len++] = '=';
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// True when any byte lies outside printable ASCII 0x20 to 0x7E, except TAB, LF and CR; empty text
// gives false.
bool NeedsEncoding(std::string_view text) {
    // Whole message texts pass here: blocks without an early exit let the compiler vectorise.
    auto needs = [](unsigned char b) {
        return static_cast<unsigned>((b < 0x20 || b > 0x7E) && b != '\t' && b != '\n' && b != '\r');
    };
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
#if defined(__SSE2__)
    // The same test on 16 bytes a step: as signed bytes, everything from 0x80 up is below 0x20.
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    auto odd16 = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        // DEL 0x7F is the one odd byte that the signed compare lets through, so it is matched on
        // its own.
        const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
        // TAB, CR and LF are rare enough to be looked at only when something is odd.
        if (_mm_movemask_epi8(odd) == 0)
            return false;
        const __m128i fine = _mm_or_si128(
            _mm_cmpeq_epi8(v, tab), _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        // The odd bytes that are not TAB, LF or CR.
        return _mm_movemask_epi8(_mm_andnot_si128(fine, odd)) != 0;
    };
    // Texts under 16 bytes go to the scalar loops below.
    if (text.size() >= 16) {
        for (; i + 16 <= text.size(); i += 16)
            if (odd16(i))
                return true;
        // The last bytes as the last 16: some are looked at twice.
        return i < text.size() && odd16(text.size() - 16);
    }
#endif
    // Blocks of 64 bytes with no early exit, then the remaining bytes one by one.
    for (; i + kBlock <= text.size(); i += kBlock) {
        unsigned found = 0;
        for (std::size_t j = 0; j < kBlock; ++j)
            found |= needs(static_cast<unsigned char>(text[i + j]));
        if (found)
            return true;
    }
    for (; i < text.size(); ++i)
        if (needs(static_cast<unsigned char>(text[i])))
            return true;
    return false;
}

// ---- wrapping and folding -------------------------------------------------------------------

std::string WrapNextLine(std::string_view text, std::string_view breakStr,
                         const ByteSet& breakChars, int maxCol, const ByteSet& quotes,
                         std::size_t& pos, bool forceBreak, unsigned codePage, bool multiByte) {
    // Returns the next piece from the 1-based pos and moves pos past it. A piece ends just before
    // breakStr when it appears outside quotes. Otherwise it ends at the last break character once
    // the column passes maxCol. With no break character in reach, the piece runs past maxCol until
    // one appears, unless forceBreak allows a break at the column. At the end the rest is returned
    // and pos becomes kWrapEnd.
    const std::size_t n = text.size();
    if (pos < 1)
        pos = 1;
    const std::size_t start = pos;
    long long col = 1;
    std::size_t brk = 0; // 0 = none (positions are 1-based)
    int quote = -1;      // the open quote character, -1 = none
    bool existing = false;
    unsigned char last = 0;
    auto at = [&](std::size_t p) { return static_cast<unsigned char>(text[p - 1]); };
    auto startsWith = [&](std::size_t p, std::string_view s) {
        return !s.empty() && text.substr(p - 1).starts_with(s);
    };
    while (pos <= n) {
        const std::size_t charStart = pos;
        // Multibyte characters are stepped over whole, each byte counting one column, so a break
        // never falls inside one.
        if (multiByte && codePage != 65000) {
            std::size_t k = CharLength(text, pos - 1, codePage);
            if (k > 1) {
                pos += k - 1;
                col += static_cast<long long>(k) - 1;
            }
        }
        const unsigned char c = at(pos);
        last = c;
        if (!breakStr.empty() && c == static_cast<unsigned char>(breakStr[0])) {
            // A break string inside quotes stays part of the text.
            if (quote < 0 && startsWith(pos, breakStr)) {
                existing = true;
                // brk is the last byte of breakStr, so the piece ends before breakStr and the next
                // piece starts after it. Example: "ab\r\n\tcd" with CR LF TAB gives "ab", and pos
                // becomes 6, at 'c'.
                pos += breakStr.size() - 1;
                brk = pos;
            }
        } else if (breakChars.Contains(c)) {
            // A break character stays at the end of its piece.
            if (quote < 0)
                brk = pos;
        } else if (quotes.Contains(c)) {
            if (quote == c) {
                quote = -1;
                if (forceBreak && col >= maxCol && brk == 0)
                    brk = pos;
            } else if (quote < 0) {
                quote = c;
                // With forceBreak an opening quote ends the piece before it, so a quoted run
                // starts a new piece.
                if (forceBreak && pos > start)
                    brk = pos - 1;
            }
        } else if (forceBreak && quote < 0 && col >= maxCol && brk == 0) {
            // A character that would reach past the column starts the next piece.
            brk = col > maxCol && charStart > start ? charStart - 1 : pos;
        }
        ++pos;
        ++col;
        // While a quote is open, nothing ends the piece.
        if (quote >= 0)
            continue;
        if (existing || (col > maxCol && brk != 0 && brk >= start)) {
            std::size_t end = existing ? brk - breakStr.size() : brk; // last byte of the piece
            std::string piece(text.substr(start - 1, end + 1 - start));
            // A CR LF right after a break character is skipped with it, unless the piece ended on
            // a quote character, so the next piece does not begin with the caller's line break.
            if (pos == brk + 1 && pos <= n && startsWith(pos, "\r\n") &&
                (!quotes.Contains(last) || existing)) {
                if (!existing) {
                    pos = brk + 3;
                    return piece;
                }
            }
            pos = brk + 1;
            return piece;
        }
    }
    // No break was found: the rest of the text is the last piece.
    std::string piece(start <= n ? text.substr(start - 1) : std::string_view());
    pos = kWrapEnd;
    return piece;
}

// Appends one line per folded piece, at column 76 with kHeaderFoldBreaks; every line after the
// first starts with TAB, and an all-blank line adds nothing.
void FoldHeaderLine(std::vector<std::string>& lines, std::string_view line, unsigned codePage,
                    bool multiByte) {
    bool first = true;
    for (std::string_view piece : FoldPieces(line, kHeaderFoldBreaks, 76, codePage, multiByte)) {
        std::string& out = lines.emplace_back();
        out.reserve(piece.size() + 1);
        if (!first)
            out += '\t';
        out += piece;
        first = false;
    }
}

// Joins the folded pieces with CR LF TAB; pieces are never empty, so the output neither starts nor
// ends with a fold.
std::string FoldText(std::string_view text, const ByteSet& breakChars, int maxCol,
                     unsigned codePage, bool multiByte) {
    std::string out;
    for (std::string_view piece : FoldPieces(text, breakChars, maxCol, codePage, multiByte)) {
        if (!out.empty())
            out += kFold;
        out += piece;
    }
    return out;
}

// ---- encoded words --------------------------------------------------------------------------

std::string HdrEncodeInLine(std::string_view text, const ByteSet& specials, char encType,
                            std::string_view charSet, int maxCol, bool fold, unsigned codePage,
                            bool multiByte) {
    // Q words come from QpEncodeNext pieces, one word per piece. B words come from Base64 groups,
    // cut at character ends when multiByte is set and at every third byte otherwise. A maxCol
    // below 25 counts as 25 when folding.
    if (fold && maxCol < 25)
        maxCol = 25;
    CheckEncodedWordArgs(charSet, encType);
    const std::string prefix = WordPrefix(charSet, encType);
    const auto prefixLen = static_cast<int>(prefix.size());
    const std::string_view joint = WordJoint(fold);
    std::string result;
    if (text.empty())
        return result;

    if (encType == 'Q') {
        const ByteSet all = specials | kQExtras;
        // Example: charset "utf-8" gives the 10-character prefix "=?utf-8?Q?", so each piece gets
        // 75 - 10 - 2 = 63 places. Its soft break is removed below, so a word is at most 10 + 62 +
        // 2 = 74 characters.
        const int wordMax = fold ? std::min(maxCol, kMaxEncodedWord) : kMaxEncodedWord;
        std::size_t pos = 1;
        while (pos <= text.size()) {
            const std::size_t before = pos;
            std::string piece = QpEncodeNext(text, wordMax - prefixLen - 2, all, true, pos, true,
                                             codePage, multiByte);
            if (result.empty() && piece.empty())
                return result;
            // '=' is never written literally, so a trailing '=' is always the soft break.
            if (!piece.empty() && piece.back() == '=')
                piece.pop_back();
            if (!result.empty())
                result += joint;
            result += prefix + piece + "?=";
            // When pos does not move, no byte fits a word, and the loop stops instead of
            // repeating.
            if (pos == before)
                break; // no progress is possible
        }
        return result;
    }

    // The "B" words: at most maxCol - 2 characters when folding, and never over 75.
    maxCol = fold ? std::min(maxCol, kMaxEncodedWord + 2) : kMaxEncodedWord + 2;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (multiByte) {
        // Room for the Base64 text is maxCol less the prefix and 4. Example: "=?utf-8?B?" (10
        // characters) and maxCol 77 give 63, so a word carries at most 60 Base64 characters (45
        // bytes), in whole characters only.
        const long long room = static_cast<long long>(maxCol) - prefixLen - 4;
        std::size_t p = 0;
        while (p < text.size()) {
            std::size_t end = p;
            while (end < text.size()) {
                std::size_t next = end + CharLength(text, end, codePage);
                auto len = static_cast<long long>(Base64Length(next - p));
                if (len > room)
                    break;
                end = next;
                if (len == room)
                    break;
            }
            // A character that fits no word goes into a word of its own rather than being
            // dropped.
            if (end == p)
                end = p + CharLength(text, p, codePage);
            if (!result.empty())
                result += joint;
            std::string word = prefix;
            const std::size_t at = word.size();
            word.resize(at + Base64Length(end - p));
            base64::Encode(bytes + p, end - p, word.data() + at);
            result += word;
            result += "?=";
            p = end;
        }
        return result;
    }

    // Without multiByte the bytes are cut at every third byte, whatever the characters. running
    // counts the open word including its closing "?=". A new word starts when four more characters
    // would pass maxCol - 2, but only once the word holds a group. Example: a prefix of 10 and
    // maxCol 77 give 15 groups and 72 characters per word.
    const long long limit = static_cast<long long>(maxCol) - 2;
    result = prefix;
    long long running = prefixLen + 2;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        if (running + 4 > limit && running > prefixLen + 2) {
            result += "?=";
            result += joint;
            result += prefix;
            running = prefixLen + 2;
        }
        const std::size_t k = std::min<std::size_t>(3, text.size() - i);
        char group[4];
        base64::Encode(bytes + i, k, group);
        result.append(group, 4);
        running += 4;
    }
    result += "?=";
    return result;
}

namespace {

// Bytes that the wide "Q" path writes as "=XX" (the space becomes "_").
constexpr ByteSet kWideEncodeSet =
    ByteSet::Range(0, 31) | ByteSet::Range(127, 255) | kRfcSpecials | kQExtras;

// High surrogates, D800 to DBFF, open a UTF-16 pair.
bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

} // namespace

// Converts text to UTF-16, then fills each word with the longest run of units whose converted
// bytes fit. The whole rest is tried first, then a binary search over unit counts. Each run is
// converted on its own, so every word holds a complete byte run of the target code page. Words are
// joined as in HdrEncodeInLine.
std::string HdrEncodeInLineWide(unsigned targetCodePage, std::string_view charSet, char encType,
                                int maxCol, bool fold, std::string_view text,
                                const ByteSet& specials) {
    CheckEncodedWordArgs(charSet, encType);
    std::string result;
    const std::u16string wide = platform::MultiByteToWide(platform::LocalCodePage(), text);
    if (wide.empty())
        return result;
    CodePageConverter converter(targetCodePage);
    const std::string prefix = WordPrefix(charSet, encType);
    // Room for a word's content: the word limit (maxCol - 4 when folding, never over 75) less the
    // prefix and "?=". Example: folding at 76 with a 10-character prefix gives 72 - 12 = 60.
    const long long room = (fold ? std::min(maxCol - 4, kMaxEncodedWord) : kMaxEncodedWord) -
                           static_cast<long long>(prefix.size() + 2);
    const ByteSet encodeSet = kWideEncodeSet | specials;

    // Encoded length without building the text: the Base64 length for 'B'. For 'Q', three places
    // for each byte to escape and one for the space, which becomes '_'.
    auto measure = [&](const std::string& bytes) -> long long {
        if (encType == 'B')
            return static_cast<long long>(Base64Length(bytes.size()));
        long long m = static_cast<long long>(bytes.size());
        for (unsigned char b : bytes)
            if (b != ' ' && encodeSet.Contains(b))
                m += 2;
        return m;
    };
    std::u16string_view left = wide;
    // A count of units that does not split a surrogate pair.
    auto whole = [&](std::size_t count) {
        // Example: a high surrogate at unit 3 with count 3 gives 2, and a count of 1 on a high
        // surrogate gives 2, so the pair stays together.
        if (count < left.size() && IsHighSurrogate(left[count - 1]))
            count = count > 1 ? count - 1 : count + 1;
        return count;
    };

    while (!left.empty()) {
        std::size_t take = 0;
        std::string bytes, best;
        // The whole rest is tried only when room is at least its unit count.
        if (room >= static_cast<long long>(left.size())) {
            bytes = converter.Convert(left);
            long long m = measure(bytes);
            if (m >= 1 && m <= room) {
                take = left.size();
                best = std::move(bytes);
            }
        }
        if (take == 0 && room >= 1) {
            std::size_t lo = 1,
                        hi = std::min<std::size_t>(left.size(), static_cast<std::size_t>(room));
            while (lo <= hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                const std::size_t count = whole(mid);
                bytes = converter.Convert(left.substr(0, count));
                long long m = measure(bytes);
                // A fit raises lo and an overflow lowers hi, so the search relies on the measure
                // growing with the count; an exact fit stops it.
                if (m >= 1 && m <= room) {
                    take = count;
                    best = std::move(bytes);
                    if (m == room)
                        break;
                    lo = mid + 1;
                } else {
                    hi = mid - 1;
                }
            }
        }
        if (take == 0) {
            // Not even one character fits a word: it gets an overlong word of its own rather
            // than being lost.
            take = whole(1);
            best = converter.Convert(left.substr(0, take));
        }
        std::string encoded;
        if (encType == 'B') {
            encoded = Base64Encode(best);
        } else {
            for (unsigned char b : best) {
                // Q content: the space becomes '_', bytes of encodeSet become "=XX", and the rest
                // stays literal.
                if (b == ' ')
                    encoded += '_';
                else if (encodeSet.Contains(b))
                    AppendHex(encoded, b);
                else
                    encoded += static_cast<char>(b);
            }
        }
        if (!result.empty())
            result += WordJoint(fold);
        result += prefix + encoded + "?=";
        left.remove_prefix(take);
    }
    return result;
}

// Maps the extension after the last dot, lowercased, to a type: "photo.JPG" gives "image/jpeg"; no
// dot or an unknown extension gives application/octet-stream.
std::string ContentTypeForFile(std::string_view fileName) {
    std::size_t dot = fileName.rfind('.');
    std::string ext =
        dot == std::string_view::npos ? std::string() : AsciiLower(fileName.substr(dot + 1));
    if (ext == "htm" || ext == "html")
        return "text/html";
    if (ext == "gif")
        return "image/gif";
    if (ext == "bmp")
        return "image/bmp";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "txt")
        return "text/plain";
    return "application/octet-stream";
}

} // namespace mime
