#include "mime/quoted_printable.h"

#include "mime/charsets.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <streambuf>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mime {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr auto kEof = std::streambuf::traits_type::eof();

} // namespace

void AppendQpEscape(std::string& out, unsigned char b) {
    out += '=';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

std::string QpEncodeNext(std::string_view text, int maxLen, const ByteSet& specials,
                         bool spaceAsUnderscore, std::size_t& pos, bool limitLength,
                         unsigned codePage, bool multiByte) {
    // Without a length limit the rest of the text is one piece, however many bytes need
    // encoding.
    const long long m =
        limitLength ? std::max(maxLen, 16) : std::numeric_limits<long long>::max() / 2;
    if (pos < 1)
        pos = 1;
    // Every byte takes at most three places and a piece at most m with its soft break.
    const std::size_t left = pos <= text.size() ? text.size() - pos + 1 : 0;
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
        if (multiByte && i >= charEnd) {
            std::size_t k = 1;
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
            if (len + 1 >= m) {
                cut = true;
                break;
            }
            d[len++] = static_cast<char>(b);
        } else if (b == ' ' && spaceAsUnderscore && len + 1 < m) {
            d[len++] = '_';
        } else {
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
    if (cut)
        d[len++] = '=';
    out.resize(static_cast<std::size_t>(len));
    return out;
}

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
        const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
        // TAB, CR and LF are rare enough to be looked at only when something is odd.
        if (_mm_movemask_epi8(odd) == 0)
            return false;
        const __m128i fine = _mm_or_si128(
            _mm_cmpeq_epi8(v, tab), _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        return _mm_movemask_epi8(_mm_andnot_si128(fine, odd)) != 0;
    };
    if (text.size() >= 16) {
        for (; i + 16 <= text.size(); i += 16)
            if (odd16(i))
                return true;
        // The last bytes as the last 16: some are looked at twice.
        return i < text.size() && odd16(text.size() - 16);
    }
#endif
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

std::string QpEncodeStreamLine(std::istream& stream, bool& more) {
    std::string line;
    std::streambuf* sb = stream.rdbuf();
    more = false;
    if (sb == nullptr)
        return line;
    while (line.size() < 73) {
        int c = sb->sbumpc();
        if (c == kEof) {
            more = false;
            break;
        }
        more = true;
        // "." is encoded too, so a line never starts with a dot that would need stuffing.
        if (c >= 0x20 && c <= 0x7E && c != '.' && c != '=') {
            line += static_cast<char>(c);
        } else {
            AppendQpEscape(line, static_cast<unsigned char>(c));
        }
    }
    if (!line.empty())
        line += '=';
    return line;
}

} // namespace mime
