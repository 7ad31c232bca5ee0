/*
 * Builds RFC 2047 encoded words for header text, in "B" (Base64) or "Q" form. HdrEncodeInLine
 * works on bytes already in the target charset; HdrEncodeInLineWide converts local-code-page text
 * to UTF-16 and converts each word's share to the target code page itself. Both cut the text so
 * each word fits a column budget, join the words with a fold or a space, and give a piece that
 * fits no word an overlong word of its own.
 */
#include "mime/encoded_words.h"

#include "mime/base64.h"
#include "mime/charsets.h"
#include "mime/line_wrap.h"
#include "mime/quoted_printable.h"
#include "platform/codepage.h"
#include "platform/exception.h"

#include <algorithm>

namespace mime {
namespace {

// Both public functions run this check before looking at the text, so bad arguments throw even for
// empty text.
void CheckEncodedWordArgs(std::string_view charSet, char encType) {
    if (charSet.size() < 2)
        throw platform::Exception("Function 'HdrEncodeInLine', invalid CharSet: " +
                                  std::string(charSet));
    if (encType != 'B' && encType != 'Q')
        throw platform::Exception("Function 'HdrEncodeInLine', invalid EncType: " +
                                  std::string(1, encType));
}

// The charset is written in lower case, the encoding letter as given: "UTF-8" with 'B' gives
// "=?utf-8?B?", 10 characters.
std::string WordPrefix(std::string_view charSet, char encType) {
    return "=?" + AsciiLower(charSet) + "?" + encType + "?";
}

// RFC 2047: an encoded word is at most 75 characters long.
constexpr int kMaxEncodedWord = 75;

// Between encoded words: a fold when folding, else a space (white space between encoded words
// is dropped on decoding either way).
std::string_view WordJoint(bool fold) {
    return fold ? kFoldBreak : std::string_view(" ");
}

} // namespace

std::string HdrEncodeInLine(std::string_view text, const ByteSet& specials, char encType,
                            std::string_view charSet, int maxCol, bool fold, unsigned codePage,
                            bool multiByte) {
    // A fold budget under 25 columns is raised to 25 so a word still has room after its prefix.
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
        // The QpEncodeNext budget below leaves room for the prefix and "?="; with a 10-character
        // prefix and wordMax 75 that is 63 characters.
        const int wordMax = fold ? std::min(maxCol, kMaxEncodedWord) : kMaxEncodedWord;
        std::size_t pos = 1;
        while (pos <= text.size()) {
            const std::size_t before = pos;
            std::string piece = QpEncodeNext(text, wordMax - prefixLen - 2, all, true, pos, true,
                                             codePage, multiByte);
            // A text whose first piece encodes to nothing gives an empty result.
            if (result.empty() && piece.empty())
                return result;
            // A trailing "=" from QpEncodeNext is dropped so the word ends with "?=" right after
            // its last character.
            if (!piece.empty() && piece.back() == '=')
                piece.pop_back();
            if (!result.empty())
                result += joint;
            result += prefix + piece + "?=";
            if (pos == before)
                break; // no progress is possible
        }
        return result;
    }

    // The "B" words: at most maxCol - 2 characters when folding, and never over 75.
    maxCol = fold ? std::min(maxCol, kMaxEncodedWord + 2) : kMaxEncodedWord + 2;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (multiByte) {
        // Room for the Base64 text: maxCol less the prefix, "?=" and two columns. With maxCol 77
        // and a 10-character prefix, room is 63, so a word takes at most 60 characters, 45 bytes.
        const long long room = static_cast<long long>(maxCol) - prefixLen - 4;
        std::size_t p = 0;
        while (p < text.size()) {
            std::size_t end = p;
            while (end < text.size()) {
                std::size_t next = end + CharLength(text, end, codePage);
                auto len = static_cast<long long>(Base64Length(next - p));
                // Stops before the character that would overflow, and right after one that fills
                // the word exactly.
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
            Base64EncodeTo(bytes + p, end - p, word.data() + at);
            result += word;
            result += "?=";
            p = end;
        }
        return result;
    }

    // running counts the prefix and the closing "?=". A new word starts when one more group would
    // pass the limit, but never while the current word is still empty. With maxCol 77 and a
    // 10-character prefix, 15 groups fit: 12 + 60 = 72, and one more would make 76 > 75.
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
        // Only the last group can be short; Base64EncodeTo pads it with "=".
        const std::size_t k = std::min<std::size_t>(3, text.size() - i);
        char group[4];
        Base64EncodeTo(bytes + i, k, group);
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

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

} // namespace

std::string HdrEncodeInLineWide(unsigned targetCodePage, std::string_view charSet, char encType,
                                int maxCol, bool fold, std::string_view text,
                                const ByteSet& specials) {
    CheckEncodedWordArgs(charSet, encType);
    std::string result;
    // Empty text returns here before the converter exists, so an unsupported target code page
    // throws only for non-empty text.
    const std::u16string wide = platform::MultiByteToWide(platform::LocalCodePage(), text);
    if (wide.empty())
        return result;
    CodePageConverter converter(targetCodePage);
    const std::string prefix = WordPrefix(charSet, encType);
    // With folding, maxCol - 4 is capped at 75; then the prefix and "?=" come off. For maxCol 76
    // and a 10-character prefix, room is 60. A small maxCol can leave room below 1, which skips
    // both searches.
    const long long room = (fold ? std::min(maxCol - 4, kMaxEncodedWord) : kMaxEncodedWord) -
                           static_cast<long long>(prefix.size() + 2);
    const ByteSet encodeSet = kWideEncodeSet | specials;

    // Length of the bytes once encoded: Base64 size for "B"; for "Q", two extra characters per
    // escaped byte, with a space counted as one because it becomes "_".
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
        if (count < left.size() && IsHighSurrogate(left[count - 1]))
            count = count > 1 ? count - 1 : count + 1;
        return count;
    };

    while (!left.empty()) {
        std::size_t take = 0;
        std::string bytes, best;
        // Tries the whole rest in one word, but only when room is at least the number of units
        // left.
        if (room >= static_cast<long long>(left.size())) {
            bytes = converter.Convert(left);
            long long m = measure(bytes);
            if (m >= 1 && m <= room) {
                take = left.size();
                best = std::move(bytes);
            }
        }
        // Binary search for the largest unit count whose encoding fits, stopping early on an exact
        // fit; it relies on the measure growing with the count. hi never exceeds room.
        if (take == 0 && room >= 1) {
            std::size_t lo = 1,
                        hi = std::min<std::size_t>(left.size(), static_cast<std::size_t>(room));
            while (lo <= hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                const std::size_t count = whole(mid);
                bytes = converter.Convert(left.substr(0, count));
                long long m = measure(bytes);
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
        // "Q" writes a space as "_", escapes set members through AppendQpEscape and copies other
        // bytes as they are.
        if (encType == 'B') {
            encoded = Base64Encode(best);
        } else {
            for (unsigned char b : best) {
                if (b == ' ')
                    encoded += '_';
                else if (encodeSet.Contains(b))
                    AppendQpEscape(encoded, b);
                else
                    encoded += static_cast<char>(b);
            }
        }
        if (!result.empty())
            result += WordJoint(fold);
        result += prefix + encoded + "?=";
        // Consumes exactly the units that were converted into this word.
        left.remove_prefix(take);
    }
    return result;
}

} // namespace mime
