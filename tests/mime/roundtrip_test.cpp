// Round trips through an independent decoder: Python's base64, quopri/binascii and
// email.header decode what our encoders wrote, for random texts in several charsets, and must
// give back the original. All cases go to one Python run.

#include "mime/charsets.h"
#include "mime/encodings.h"
#include "platform/codepage.h"
#include "support/text_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Split;

// Lowercase hex, two digits per byte with the high nibble first: the byte 0xC3 gives "c3".
// Payloads and expected values go through hex so that CR, LF and any other byte cannot break the
// one-line-per-case exchange with Python.
std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Encodes one code point as UTF-8 with 1 to 4 bytes chosen by its size. For example, U+0416 is
// below 0x800, so it becomes 0xC0|0x10 = D0 followed by 0x80|0x16 = 96.
std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// One test charset: the name Python decodes with and that goes into encoded words, the code page
// number our converter uses, and inclusive code point ranges to draw from.
struct Charset {
    const char* name;
    unsigned cp;
    std::vector<std::pair<char32_t, char32_t>> ranges; // besides printable ASCII
};

// Built once on first use. A range such as {0x65E5, 0x65E5} adds a single character to the
// repertoire rather than a block.
const std::vector<Charset>& Charsets() {
    static const std::vector<Charset> all = {
        {"utf-8",
         65001,
         {{0xA0, 0x17F}, {0x410, 0x44F}, {0x3041, 0x3093}, {0x4E00, 0x4E80}, {0x1F600, 0x1F64F}}},
        {"windows-1251", 1251, {{0x410, 0x44F}, {0x401, 0x401}, {0x451, 0x451}}},
        {"koi8-r", 20866, {{0x410, 0x44F}, {0x401, 0x401}, {0x451, 0x451}}},
        {"iso-8859-1", 28591, {{0xA0, 0xFF}}},
        {"shift_jis",
         932,
         {{0x3041, 0x3093},
          {0x30A1, 0x30F6},
          {0xFF61, 0xFF9F},
          {0x65E5, 0x65E5},
          {0x672C, 0x672C},
          {0x8A9E, 0x8A9E}}},
        {"iso-2022-jp",
         50220,
         {{0x3041, 0x3093},
          {0x30A1, 0x30F6},
          {0x65E5, 0x65E5},
          {0x672C, 0x672C},
          {0x8A9E, 0x8A9E},
          {0x6771, 0x6771}}},
    };
    return all;
}

// Random UTF-8 text: printable ASCII with the header specials, blanks, line breaks, and
// characters of the charset's repertoire.
std::string RandomText(std::mt19937& rng, const Charset& cs, std::size_t maxChars) {
    // The length counts characters, not bytes, and runs from 0 to maxChars inclusive, so empty
    // texts are tested too.
    const std::size_t n = rng() % (maxChars + 1);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        // Kinds 0-3 give printable ASCII (40%), kind 4 gives a special, and kind 5 gives CRLF only
        // one time in four. The rest of kind 5 and kinds 6-9 fall through to the repertoire.
        unsigned kind = rng() % 10;
        if (kind < 4) {
            // 0x20 plus 0..94 covers 0x20 through 0x7E.
            text += static_cast<char>(0x20 + rng() % 95);
        } else if (kind == 4) {
            static const char kSpecial[] = "=?_ .,;:\"()<>@[]\\\t";
            // Subtracting 1 from the size keeps the terminating NUL out of the draw.
            text += kSpecial[rng() % (sizeof kSpecial - 1)];
        } else if (kind == 5 && rng() % 4 == 0) {
            // A CRLF counts as one of the n characters.
            text += "\r\n";
        } else {
            // A range is picked uniformly, whatever its width, so single-character ranges come up
            // as often as whole blocks.
            const auto& r = cs.ranges[rng() % cs.ranges.size()];
            // The width is inclusive: {0x410, 0x44F} offers 64 code points.
            text += Utf8(r.first + static_cast<char32_t>(rng() % (r.second - r.first + 1)));
        }
    }
    return text;
}

// kind tells the Python script how to read the payload ("conv", "b64", "qp" or "hdr"). expected is
// the exact line Python must write back, and label identifies the case in failure messages.
struct Case {
    std::string kind, charset, payload, expected, label;
};

// CRLF goes between lines, never after the last one. An empty vector gives an empty string.
std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\r\n" : "") + lines[i];
    return out;
}

// Decodes every case with Python and returns one result line per case.
std::vector<std::string> DecodeWithPython(const std::vector<Case>& cases) {
    // Writes one line per case, "kind charset hex-payload", runs the script once over the whole
    // file and reads back its output lines in order.
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps concurrently running test binaries from sharing files.
    const std::string tag = std::to_string(::getpid());
    const auto in = dir / ("st_roundtrip_in_" + tag), out = dir / ("st_roundtrip_out_" + tag);
    {
        std::ofstream f(in);
        for (const Case& c : cases)
            f << c.kind << ' ' << c.charset << ' ' << Hex(c.payload) << '\n';
    }
    const std::string cmd = std::string(ST_SYSTEM_PYTHON) + " '" + ST_SOURCE_DIR +
                            "/tests/mime/roundtrip_decode.py' '" + in.string() + "' '" +
                            out.string() + "'";
    const int rc = std::system(cmd.c_str());
    std::vector<std::string> results;
    // The output is read even when Python failed, so partial results still reach the size check in
    // ExpectAllDecoded.
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);)
        results.push_back(line);
    // Both files are removed before the exit code is checked. EXPECT rather than ASSERT is used
    // because gtest's ASSERT cannot return from a function with a value.
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    EXPECT_EQ(rc, 0) << cmd;
    return results;
}

void ExpectAllDecoded(const std::vector<Case>& cases) {
    const auto results = DecodeWithPython(cases);
    // Results are matched to cases by index, so a missing or extra line stops the comparison here.
    ASSERT_EQ(results.size(), cases.size());
    int failures = 0;
    // Reports at most 20 mismatches. The body test alone builds 6 charsets × 120 texts × 6 cases =
    // 4320 cases.
    for (std::size_t i = 0; i < cases.size() && failures < 20; ++i) {
        if (results[i] == cases[i].expected)
            continue;
        ++failures;
        ADD_FAILURE() << cases[i].label << " [" << cases[i].kind << " " << cases[i].charset
                      << "]\n  encoded: " << cases[i].payload << "\n  python:   " << results[i]
                      << "\n  expected: " << cases[i].expected;
    }
}

class RoundTrip : public ::testing::Test {
protected:
    // Forces the local code page to 65001, which Charsets pairs with "utf-8", so any code that
    // reads it behaves the same on every machine. TearDown restores the saved value.
    void SetUp() override {
        saved_ = platform::LocalCodePage();
        platform::SetLocalCodePageForTesting(65001);
    }
    void TearDown() override { platform::SetLocalCodePageForTesting(saved_); }

private:
    unsigned saved_ = 0;
};

TEST_F(RoundTrip, Base64AndQuotedPrintableBodies) {
    // A fixed seed makes every failure reproducible.
    std::mt19937 rng(2024);
    std::vector<Case> cases;
    for (const Charset& cs : Charsets()) {
        for (int i = 0; i < 120; ++i) {
            // The last 20 texts per charset run up to 1500 characters, so bodies span many encoded
            // lines.
            const std::string text = RandomText(rng, cs, i < 100 ? 120 : 1500);
            const std::string bytes = mime::ConvertCodePage(text, 65001, cs.cp);
            const std::string label = "text " + Hex(text);
            // The "conv" case checks our conversion itself: Python must turn the charset bytes
            // back into the original UTF-8 text.
            cases.push_back({"conv", cs.name, bytes, Hex(text), label});
            cases.push_back({"b64", cs.name, mime::Base64Encode(bytes), Hex(bytes), label});

            std::vector<std::string> lines;
            // pos is 1-based and is advanced by the encoder. The loop ends once pos passes the
            // last byte, so empty input yields no lines.
            for (std::size_t pos = 1; pos <= bytes.size();)
                lines.push_back(mime::Base64EncodeLine(bytes, 76, pos));
            cases.push_back({"b64", cs.name, Join(lines), Hex(bytes), label + " (lines)"});

            std::istringstream stream(bytes);
            lines.clear();
            // The loop body runs at least once, so even an empty stream produces one chunk. It
            // stops when the encoder clears more.
            for (bool more = true; more;)
                lines.push_back(mime::Base64EncodeStreamChunk(stream, more));
            cases.push_back({"b64", cs.name, Join(lines), Hex(bytes), label + " (stream)"});

            lines.clear();
            for (std::size_t pos = 1; pos <= bytes.size();)
                lines.push_back(mime::QpEncodeNext(bytes, 75, {}, false, pos, true, 0, false));
            for (const std::string& line : lines)
                EXPECT_LE(line.size(), 76u) << line;
            cases.push_back({"qp", cs.name, Join(lines), Hex(bytes), label + " (qp body)"});

            std::istringstream qpStream(bytes);
            lines.clear();
            for (bool more = true; more;)
                lines.push_back(mime::QpEncodeStreamLine(qpStream, more));
            for (const std::string& line : lines)
                EXPECT_LE(line.size(), 76u) << line;
            cases.push_back({"qp", cs.name, Join(lines), Hex(bytes), label + " (qp stream)"});
        }
    }
    ExpectAllDecoded(cases);
}

TEST_F(RoundTrip, EncodedWordsInHeaders) {
    std::mt19937 rng(77);
    std::vector<Case> cases;
    // 76 - 9 = 67, so the first line with its "Subject: " prefix still fits in 76 characters.
    const int maxCol = 76 - static_cast<int>(std::string_view("Subject: ").size());
    for (const Charset& cs : Charsets()) {
        const bool multiByte = !mime::IsSingleByteCodePage(cs.cp);
        for (int i = 0; i < 100; ++i) {
            const std::string text = RandomText(rng, cs, i < 80 ? 40 : 300);
            const std::string bytes = mime::ConvertCodePage(text, 65001, cs.cp);
            for (char letter : {'Q', 'B'}) {
                for (bool fold : {true, false}) {
                    // Code page 50220 takes the wide encoder, which is given the UTF-8 text. All
                    // other charsets get the converted bytes.
                    std::string words =
                        cs.cp == 50220
                            ? mime::HdrEncodeInLineWide(cs.cp, cs.name, letter, maxCol, fold, text)
                            : mime::HdrEncodeInLine(bytes, mime::kRfcSpecials, letter, cs.name,
                                                    maxCol, fold, cs.cp, multiByte);
                    std::string label =
                        std::string("text ") + Hex(text) + " " + letter + (fold ? " folded" : "");
                    // Line breaks occur only as folds between words; without folding the
                    // words are separated by spaces. No word is longer than RFC 2047 allows.
                    const std::string joint = fold ? "\r\n\t" : " ";
                    // Folded words must also fit the header column (67). Unfolded words are held
                    // only to 75, the RFC 2047 limit for one encoded word.
                    const std::size_t limit = fold ? static_cast<std::size_t>(maxCol) : 75;
                    for (const std::string& word : Split(words, joint)) {
                        EXPECT_LE(word.size(), limit) << label;
                        EXPECT_EQ(word.find_first_of("\r\n"), std::string::npos) << label;
                    }
                    std::string charsets;
                    // An empty result counts as zero words, not as one empty word.
                    const std::size_t count = words.empty() ? 0 : Split(words, joint).size();
                    for (std::size_t w = 0; w < count; ++w)
                        charsets += (w ? "," : "") + std::string(cs.name);
                    // Python joins adjacent words of one charset into one part.
                    if (count > 1)
                        charsets = cs.name;
                    // The expected line is the text in hex, then the charset list, or "-" when the
                    // encoder produced no words.
                    cases.push_back({"hdr", cs.name, words,
                                     Hex(text) + " " + (words.empty() ? "-" : charsets), label});
                }
            }
        }
    }
    ExpectAllDecoded(cases);
}

} // namespace
