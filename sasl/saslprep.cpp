/*
 * Carries out SASLprep in stages: strict UTF-8 decoding into code points, mapping (non-ASCII
 * spaces to U+0020, table B.1 characters dropped), NFKC through ICU, a per-character prohibition
 * check with the bidirectional rules, and re-encoding to UTF-8. The range tables are scanned
 * linearly by InTable. Each stage returns early with a message in SaslPrepResult::error and leaves
 * text empty, so callers test error before using text.
 */
#include "sasl/saslprep.h"

#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <vector>

namespace sasl {

namespace {

// Both ends are inclusive; a single code point is a range with first equal to last.
struct Range {
    char32_t first, last;
};

template <std::size_t N>
bool InTable(const Range (&table)[N], char32_t c) {
    for (const Range& r : table)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

// Stringprep (RFC 3454) tables that SASLprep uses.
constexpr Range kMapToNothing[] = { // B.1
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x1806, 0x1806}, {0x180B, 0x180D},
    {0x200B, 0x200D}, {0x2060, 0x2060}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}};
constexpr Range kNonAsciiSpace[] = { // C.1.2
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
constexpr Range kControl[] = { // C.2.1 and C.2.2
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x180E, 0x180E}, {0x200C, 0x200D}, {0x2028, 0x2029}, {0x2060, 0x2063},
    {0x206A, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFC}, {0x1D173, 0x1D17A}};
constexpr Range kPrivateUse[] = { // C.3
    {0xE000, 0xF8FF},
    {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD}};
constexpr Range kNotPlainText[] = { // C.6 and C.7
    {0xFFF9, 0xFFFD},
    {0x2FF0, 0x2FFB}};
constexpr Range kDisplayChanging[] = { // C.8
    {0x0340, 0x0341},
    {0x200E, 0x200F},
    {0x202A, 0x202E},
    {0x206A, 0x206F}};
constexpr Range kTagging[] = { // C.9
    {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}};

// What is wrong with a character of the prepared string, or nullptr.
const char* ProhibitedKind(char32_t c) {
    // The first matching test names the error, so a code point in several tables is reported by
    // the earliest.
    if (InTable(kNonAsciiSpace, c))
        return "a non-ASCII space";
    if (InTable(kControl, c))
        return "a control character";
    if (InTable(kPrivateUse, c))
        return "a private-use character";
    // The mask catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) // C.4
        return "a non-character code point";
    if (c >= 0xD800 && c <= 0xDFFF) // C.5
        return "a surrogate code point";
    if (InTable(kNotPlainText, c))
        return "a character that has no place in plain text";
    if (InTable(kDisplayChanging, c))
        return "a character that changes the display direction";
    if (InTable(kTagging, c))
        return "a tagging character";
    return nullptr;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool DecodeUtf8(std::string_view in, std::vector<char32_t>& out) {
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        // The lead byte fixes how many continuation bytes follow and the smallest code point that
        // length may encode.
        int extra = 0;
        char32_t c = 0, min = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, extra = 1, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, extra = 2, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, extra = 3, min = 0x10000;
        } else {
            return false;
        }
        // Refuses a sequence cut short by the end of input: a lone 0xC3 at the last index fails
        // here.
        if (i + static_cast<std::size_t>(extra) >= in.size() && extra != 0)
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto cb = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
            if ((cb & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (cb & 0x3F);
        }
        // "C0 80" decodes to 0, below its minimum 0x80, so overlong forms fail; "C3 A9" gives 0xE9
        // and passes.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        out.push_back(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Expects code points up to U+10FFFF; 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// NFKC through ICU; false when the library cannot do it.
bool Nfkc(const std::vector<char32_t>& in, std::vector<char32_t>& out) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
    if (U_FAILURE(status))
        return false;
    // Code points above U+FFFF become surrogate pairs: U+1F600 gives D83D DE00.
    std::u16string wide;
    for (char32_t c : in) {
        if (c >= 0x10000) {
            wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<char16_t>(c);
        }
    }
    // NFKC can grow a string (a ligature becomes several letters); ask for the size first.
    const int32_t need =
        unorm2_normalize(nfkc, wide.data(), static_cast<int32_t>(wide.size()), nullptr, 0, &status);
    // A sizing call with no buffer reports overflow when the result is non-empty; any other
    // failure aborts.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return false;
    std::u16string normal(static_cast<std::size_t>(need), u'\0');
    // ICU calls do nothing when given a status that already holds an error, so it is reset before
    // the real call.
    status = U_ZERO_ERROR;
    unorm2_normalize(nfkc, wide.data(), static_cast<int32_t>(wide.size()), normal.data(), need,
                     &status);
    if (U_FAILURE(status))
        return false;
    for (std::size_t i = 0; i < normal.size(); ++i) {
        char32_t c = normal[i];
        // A high surrogate followed by another unit is rejoined; a high surrogate as the last unit
        // is passed on as it stands.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < normal.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (normal[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return true;
}

} // namespace

SaslPrepResult SaslPrep(std::string_view utf8) {
    SaslPrepResult result;
    std::vector<char32_t> in;
    if (!DecodeUtf8(utf8, in)) {
        result.error = "is not valid UTF-8";
        return result;
    }
    std::vector<char32_t> mapped;
    mapped.reserve(in.size());
    // Mapping runs before normalisation, as RFC 4013 orders it.
    for (char32_t c : in) {
        if (InTable(kNonAsciiSpace, c))
            mapped.push_back(U' ');
        else if (!InTable(kMapToNothing, c))
            mapped.push_back(c);
    }
    std::vector<char32_t> normal;
    if (!Nfkc(mapped, normal)) {
        result.error = "cannot be normalised (the Unicode library failed)";
        return result;
    }
    bool rtl = false, ltr = false;
    // Prohibitions and directions are checked on the normalised text, so characters NFKC produces
    // are checked too.
    for (char32_t c : normal) {
        if (const char* kind = ProhibitedKind(c)) {
            result.error = std::string("holds ") + kind + ", which SASLprep does not allow";
            return result;
        }
        const UCharDirection dir = u_charDirection(static_cast<UChar32>(c));
        rtl = rtl || dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC;
        ltr = ltr || dir == U_LEFT_TO_RIGHT;
    }
    // rtl is set only after seeing a character, so normal has at least one element for front and
    // back.
    if (rtl) {
        const auto isRtl = [](char32_t c) {
            const UCharDirection dir = u_charDirection(static_cast<UChar32>(c));
            return dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC;
        };
        if (ltr) {
            result.error = "mixes right-to-left and left-to-right letters, which SASLprep does "
                           "not allow";
            return result;
        }
        if (!isRtl(normal.front()) || !isRtl(normal.back())) {
            result.error = "holds right-to-left text that does not start and end with a "
                           "right-to-left character, which SASLprep does not allow";
            return result;
        }
    }
    // Only reached when every check passed; the text is re-encoded from the normalised code
    // points.
    for (char32_t c : normal)
        AppendUtf8(result.text, c);
    return result;
}

} // namespace sasl
