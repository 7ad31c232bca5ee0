/*
 * Wraps text into pieces, folds header lines and texts, and reads text lines from a stream.
 * WrapNextLine scans from a 1-based position and returns one piece per call. FoldPieces calls it
 * from position 1 until the position passes the end, splits each piece at any CR or LF, and keeps
 * the trimmed non-empty parts. FoldHeaderLine and FoldText lay those parts out as TAB-led lines or
 * as one text joined by kFoldBreak. ReadTextLine works on the stream buffer alone.
 */
#include "mime/line_wrap.h"

#include "mime/charsets.h"

#include <istream>
#include <streambuf>

namespace mime {
namespace {

constexpr auto kEof = std::streambuf::traits_type::eof();

// Steps back over the byte just read.
void Unread(std::streambuf* sb) {
    // sungetc can fail when the buffer cannot step back; a relative seek one byte back is the
    // second try.
    if (sb->sungetc() == kEof)
        sb->pubseekoff(-1, std::ios_base::cur, std::ios_base::in);
}

// Trimmed pieces of a wrapped text. A CR or LF left inside a piece is the caller's own line
// break that is not a fold: it is cut there, so it can only reach the wire as a fold.
void CollectPieces(std::string_view piece, std::vector<std::string_view>& out) {
    while (true) {
        // CR and LF each cut, so a CR LF leaves an empty part that is dropped.
        std::size_t br = piece.find_first_of("\r\n");
        std::string_view head = TrimControls(piece.substr(0, br));
        if (!head.empty())
            out.push_back(head);
        if (br == std::string_view::npos)
            return;
        piece.remove_prefix(br + 1);
    }
}

std::vector<std::string_view> FoldPieces(std::string_view text, const ByteSet& breakChars,
                                         int maxCol, unsigned codePage, bool multiByte) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 1;
    while (pos <= text.size()) {
        const std::size_t start = pos;
        // Only the length of the returned copy is used; the parts are views into text, so text
        // must outlive them.
        const std::size_t size =
            WrapNextLine(text, kFoldBreak, breakChars, maxCol, {}, pos, false, codePage, multiByte)
                .size();
        // Every piece is the text from the start position on.
        CollectPieces(text.substr(start - 1, size), pieces);
    }
    return pieces;
}

} // namespace

// Returns the piece from the 1-based pos and moves pos past it. The piece ends before breakStr
// when it appears outside quotes, or at the last break character once the column passes maxCol.
// With none in reach it runs past maxCol, unless forceBreak breaks at the column. At the end the
// rest is returned and pos becomes kWrapEnd.
std::string WrapNextLine(std::string_view text, std::string_view breakStr,
                         const ByteSet& breakChars, int maxCol, const ByteSet& quotes,
                         std::size_t& pos, bool forceBreak, unsigned codePage, bool multiByte) {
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
        // Multibyte characters are taken whole, one column per byte, so no break falls inside one.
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
            if (quote < 0 && startsWith(pos, breakStr)) {
                existing = true;
                pos += breakStr.size() - 1;
                brk = pos;
            }
        } else if (breakChars.Contains(c)) {
            if (quote < 0)
                brk = pos;
        } else if (quotes.Contains(c)) {
            if (quote == c) {
                quote = -1;
                if (forceBreak && col >= maxCol && brk == 0)
                    brk = pos;
            } else if (quote < 0) {
                quote = c;
                if (forceBreak && pos > start)
                    brk = pos - 1;
            }
        } else if (forceBreak && quote < 0 && col >= maxCol && brk == 0) {
            // A character that would reach past the column starts the next piece.
            brk = col > maxCol && charStart > start ? charStart - 1 : pos;
        }
        ++pos;
        ++col;
        if (quote >= 0)
            continue;
        if (existing || (col > maxCol && brk != 0 && brk >= start)) {
            std::size_t end = existing ? brk - breakStr.size() : brk; // last byte of the piece
            std::string piece(text.substr(start - 1, end + 1 - start));
            // A CR LF right after a break character is skipped along with it.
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
    std::string piece(start <= n ? text.substr(start - 1) : std::string_view());
    pos = kWrapEnd;
    return piece;
}

// Appends one line per part folded at column 76; every line after the first starts with TAB.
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

std::string FoldText(std::string_view text, const ByteSet& breakChars, int maxCol,
                     unsigned codePage, bool multiByte) {
    std::string out;
    for (std::string_view piece : FoldPieces(text, breakChars, maxCol, codePage, multiByte)) {
        if (!out.empty())
            out += kFoldBreak;
        out += piece;
    }
    return out;
}

// Reads one line through the stream buffer, so the stream's state flags are never set. Every CR is
// dropped, and an LF ends the line and is consumed. At 998 bytes the next byte is put back to
// start the next line. more tells whether any byte is left; without a buffer the result is an
// empty line and false.
std::string ReadTextLine(std::istream& stream, bool& more) {
    constexpr std::size_t kMaxLine = 998; // the longest text line a server must take
    std::string line;
    std::streambuf* sb = stream.rdbuf();
    more = false;
    if (sb == nullptr)
        return line;
    for (int c; (c = sb->sbumpc()) != kEof;) {
        if (c == '\r')
            continue;
        if (c == '\n')
            break;
        if (line.size() == kMaxLine) {
            Unread(sb); // this byte starts the next line
            break;
        }
        line += static_cast<char>(c);
    }
    more = sb->sgetc() != kEof;
    return line;
}

} // namespace mime
