/*
 * Tests for the MIME encoders: Base64 encoding and decoding in whole, line and chunk form, the
 * quoted-printable piece encoder, line wrapping and header folding, encoded words built from byte
 * text or through a wide converter, content types by file extension, and readers that turn an
 * attachment stream into lines or chunks. Most encoders are "next piece" functions that take a
 * 1-based position by reference and move it past what they consumed. Pieces and Wrap call such a
 * function until the position passes the end of the text. Stream functions take an istream and a
 * `more` flag that they clear at the end, and Drain collects their output. Random inputs come from
 * seeded mt19937 generators, so every run sees the same data.
 */
#include "mime/charsets.h"
#include "mime/encodings.h"
#include "platform/codepage.h"
#include "platform/exception.h"
#include "support/text_util.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::Split;

using mime::ByteSet;

// Each value is cut to one char, so only its low eight bits are kept.
std::string Bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values)
        s += static_cast<char>(v);
    return s;
}

// Only the low byte of each 32-bit draw is used. For a given seed and length the result is always
// the same.
std::string RandomBytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Pins the platform's local code page for one scope and restores the previous page in the
// destructor.
class LocalCodePage {
public:
    explicit LocalCodePage(unsigned cp) : saved_(platform::LocalCodePage()) {
        platform::SetLocalCodePageForTesting(cp);
    }
    ~LocalCodePage() { platform::SetLocalCodePageForTesting(saved_); }

private:
    // The local code page that was active before this object set its own.
    unsigned saved_;
};

// All pieces of a next-piece operation, from position 1 until the text is used up.
template <typename Next>
std::vector<std::string> Pieces(std::string_view text, Next next) {
    // Positions start at 1 because the next-piece functions count from 1, and the loop ends once
    // pos passes the last byte. Empty text therefore calls `next` zero times and gives no pieces.
    // The cap of 10000 stops the loop if a function fails to advance.
    std::vector<std::string> out;
    std::size_t pos = 1;
    while (pos <= text.size() && out.size() < 10000)
        out.push_back(next(pos));
    return out;
}

// ---- Base64 ---------------------------------------------------------------------------------

TEST(Base64Encode, KnownVectors) {
    // All three overloads (string, pointer with length, string_view) must give the same text.
    // Embedded zero bytes are encoded like any other byte because the length is always passed
    // explicitly.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {Bytes({0x00, 0xFF, 0xFE}), "AP/+"},
        {Bytes({0xFB, 0xEF, 0xBE}), "++++"},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "//////////8="},
        {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mime::Base64Encode(c.in), c.out);
        EXPECT_EQ(mime::Base64Encode(c.in.data(), c.in.size()), c.out);
    }
    EXPECT_EQ(mime::Base64Encode(std::string_view("\0user\0pass", 10)), "AHVzZXIAcGFzcw==");
}

// Compares against OpenSSL for every length from 0 to 199, with five random inputs per length.
TEST(Base64Encode, MatchesOpenSslForEveryLengthAndByte) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        for (int round = 0; round < 5; ++round) {
            std::string in = RandomBytes(rng, n);
            // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a
            // terminating zero, hence the +1. For n = 4 the buffer has 4 * 2 + 1 = 9 bytes, and
            // the returned length of 8 excludes the zero.
            std::string expected(4 * ((n + 2) / 3) + 1, '\0');
            int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(n));
            expected.resize(static_cast<std::size_t>(len));
            ASSERT_EQ(mime::Base64Encode(in), expected) << n;
        }
    }
}

// CR and LF are skipped anywhere in the input, and a padded group may be followed by further
// groups. In a short final group, missing characters count as padding. Three characters give two
// bytes, and a single character gives nothing because 6 bits cannot make a whole byte.
TEST(Base64Decode, GroupsPaddingAndLineBreaks) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zg=A", "f"},                     // "=" in third place: one byte, whatever follows
        {"Zm9vYmFy\r\nZm9v", "foobarfoo"}, // CR LF between complete groups
        {"\r\n\r\nZm9v\n", "foo"},
        {"Zm8=Zm8=", "fofo"}, // padded groups in a row
        {"AP/+", Bytes({0x00, 0xFF, 0xFE})},
        {"AHVzZXIAcGFzcw==", std::string("\0user\0pass", 10)},
        // Short final groups (not produced by servers): missing characters count as padding.
        {"Zm9", "fo"},
        {"Zm", "f"},
        {"Z", ""},
        {"Zm9vZ", "foo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime::Base64Decode(c.in), c.out) << c.in;
}

// Odd rounds use arbitrary bytes and even rounds use only alphabet characters, padding and line
// breaks. No input can yield more than three bytes per four characters plus a small margin.
TEST(Base64Decode, RandomAndTruncatedInputStayInBounds) {
    // Each input lives in a buffer of its exact size, so AddressSanitizer sees any read past
    // its end.
    std::mt19937 rng(11);
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = rng() % 70;
        std::vector<char> buf(n);
        for (char& c : buf)
            c = (round & 1) ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
        std::string out = mime::Base64Decode(std::string_view(buf.data(), n));
        ASSERT_LE(out.size(), n * 3 / 4 + 2);
    }
    for (int round = 0; round < 300; ++round) {
        const std::string original = RandomBytes(rng, rng() % 100);
        const std::string encoded = mime::Base64Encode(original);
        for (std::size_t cut = 0; cut <= encoded.size(); ++cut) {
            // The vector copies exactly `cut` characters, so any read past them leaves the
            // allocation. For cut = 7, one whole group decodes to the first 3 original bytes, and
            // the three extra characters may add more bytes but must not change those 3.
            std::vector<char> buf(encoded.begin(), encoded.begin() + static_cast<long>(cut));
            std::string out = mime::Base64Decode(std::string_view(buf.data(), cut));
            // Whole groups decode to the matching prefix of the original.
            const std::size_t whole = std::min(original.size(), cut / 4 * 3);
            ASSERT_GE(out.size(), whole);
            ASSERT_EQ(out.substr(0, whole), original.substr(0, whole));
        }
        ASSERT_EQ(mime::Base64Decode(encoded), original);
    }
}

// Each full line holds 57 input bytes, which become 76 characters with no padding. The number of
// lines is the number of started 57-byte blocks: 58 bytes give (58 + 56) / 57 = 2 lines. Only the
// last line may be shorter or padded.
TEST(Base64EncodeLine, BodyLinesOf76) {
    std::mt19937 rng(3);
    for (std::size_t n : {0u, 1u, 56u, 57u, 58u, 114u, 200u, 1000u}) {
        const std::string text = RandomBytes(rng, n);
        auto lines =
            Pieces(text, [&](std::size_t& pos) { return mime::Base64EncodeLine(text, 76, pos); });
        ASSERT_EQ(lines.size(), (n + 56) / 57) << n;
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i].size(), 76u);
                EXPECT_EQ(lines[i].find('='), std::string::npos);
            }
            joined += lines[i];
        }
        EXPECT_EQ(joined, mime::Base64Encode(text)) << n;
    }
    // Starting at position 4 with a width of 4, the call reads the three bytes "def" and moves pos
    // to 7. The next call reads only "g", pads the group and still moves pos by a full three, to
    // 10, which is past the end.
    std::size_t pos = 4;
    EXPECT_EQ(mime::Base64EncodeLine("abcdefg", 4, pos), "ZGVm");
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(mime::Base64EncodeLine("abcdefg", 4, pos), "Zw==");
    EXPECT_EQ(pos, 10u);
    pos = 1;
    // A width that is not a multiple of 4 is rounded up to whole groups.
    EXPECT_EQ(mime::Base64EncodeLine("abcdefg", 5, pos), "YWJjZGVm"); // 5 needs two groups
}

// The size counts 4 characters per started 3 bytes, plus CR LF after every line of up to 76
// characters, including the last line. So 57 bytes give 76 + 2 = 78. 1482 bytes give 1976
// characters in 26 lines, 1976 + 52 = 2028. Zero and negative sizes give 0. The last case needs
// 64-bit arithmetic to come out right.
TEST(Base64EncodedSize, LinesOf76WithCrLf) {
    const struct {
        std::int64_t n, size;
    } cases[] = {{0, 0},
                 {-5, 0},
                 {1, 6},
                 {3, 6},
                 {57, 78},
                 {58, 84},
                 {114, 156},
                 {1482, 2028},
                 {std::int64_t{3} << 32,
                  (std::int64_t{4} << 32) + 2 * (((std::int64_t{4} << 32) + 75) / 76)}};
    for (const auto& c : cases)
        EXPECT_EQ(mime::Base64EncodedSize(c.n), c.size) << c.n;
}

// ---- quoted-printable -----------------------------------------------------------------------

std::vector<std::string> QpBody(std::string_view text) {
    // Body settings: a line limit of 75 columns including the soft-break "=", no extra special
    // characters, the fourth argument false (the encoded-word test passes true), the limit
    // switched on by the sixth argument, the local page, and byte-wise pieces.
    return Pieces(text, [&](std::size_t& pos) {
        return mime::QpEncodeNext(text, 75, {}, false, pos, true, 0, false);
    });
}

TEST(QpEncodeNext, BodyPieces) {
    // 200 letters give pieces of 74 letters plus "=" each, which fills exactly 75 columns. That
    // leaves 200 - 148 = 52 letters for the last piece, which needs no soft break.
    const std::string letters(200, 'x');
    EXPECT_EQ(QpBody(letters),
              (std::vector<std::string>{std::string(74, 'x') + "=", std::string(74, 'x') + "=",
                                        std::string(52, 'x')}));
    // With 72 letters, the three places needed for "=3D" would reach column 75 and leave no room
    // for the soft break, so the escape moves to a piece of its own. With 71 letters it fits,
    // because the last piece needs no soft break.
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a=b\r\nc", {"a=3Db=0D=0Ac"}},
        {"tab\there ~", {"tab=09here ~"}},
        {Bytes({0x7F, 0x80, 0xFF, 0x00}), {"=7F=80=FF=00"}},
        // A space at the very end would be stripped by decoders: it is encoded.
        {"end ", {"end=20"}},
        {"a b", {"a b"}},
        // An encoded byte needs three places and room for the soft break.
        {std::string(72, 'a') + "=", {std::string(72, 'a') + "=", "=3D"}},
        {std::string(71, 'a') + "=", {std::string(71, 'a') + "=3D"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QpBody(c.text), c.pieces) << c.text;
}

TEST(QpEncodeNext, EncodedWordSettings) {
    // With the fourth argument true and the limit switched off, a space becomes '_'. '_', '=', '?'
    // and every byte in the special set are escaped. The whole text is one piece, so pos ends one
    // past the end.
    const ByteSet specials = mime::kRfcSpecials | mime::kQExtras;
    const struct {
        std::string text;
        std::string piece;
    } cases[] = {
        {"a b=c?", "a_b=3Dc=3F"},
        {"x_y", "x=5Fy"},
        {"<a@b.c>", "=3Ca=40b=2Ec=3E"},
        {"(\"q\")", "=28=22q=22=29"},
    };
    for (const auto& c : cases) {
        std::size_t pos = 1;
        EXPECT_EQ(mime::QpEncodeNext(c.text, 10, specials, true, pos, false, 0, false), c.piece);
        EXPECT_EQ(pos, c.text.size() + 1);
    }
}

TEST(QpEncodeNext, WithoutLengthLimitTheRestIsOnePiece) {
    // "Привет" in Windows-1251: every byte needs three places.
    const std::string text = Bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2});
    std::size_t pos = 1;
    EXPECT_EQ(mime::QpEncodeNext(text, 20, {}, true, pos, false, 1251, false),
              "=CF=F0=E8=E2=E5=F2");
    EXPECT_EQ(pos, 7u);
}

TEST(QpEncodeNext, MultiByteModeKeepsCharactersWhole) {
    // At 16 columns with multiByte set, the encoder stops before a character whose six places
    // would not fit alongside the soft break, so each two-byte character stays in one piece.
    // Byte-wise mode fills the line to 15 places plus "=" and separates the lead byte from its
    // trail byte.
    const std::string abv = Bytes({0xD0, 0xB0, 0xD0, 0xB1, 0xD0, 0xB2}); // "абв"
    auto pieces = [&](bool multiByte) {
        return Pieces(abv, [&](std::size_t& pos) {
            return mime::QpEncodeNext(abv, 16, {}, false, pos, true, 65001, multiByte);
        });
    };
    EXPECT_EQ(pieces(true), (std::vector<std::string>{"=D0=B0=D0=B1=", "=D0=B2"}));
    EXPECT_EQ(pieces(false), (std::vector<std::string>{"=D0=B0=D0=B1=D0=", "=B2"}));
    // Code page 0 steps only over lead bytes of the local code page.
    LocalCodePage local(65001);
    std::vector<std::string> local0 = Pieces(abv, [&](std::size_t& pos) {
        return mime::QpEncodeNext(abv, 16, {}, false, pos, true, 0, true);
    });
    EXPECT_EQ(local0, pieces(true));
}

TEST(QpEncodeNext, ShiftJisTrailBytesStayWithTheirLead) {
    // "あい" in code page 932, then letters: a piece never ends between 82 and A0.
    const std::string text = "abcdefgh" + Bytes({0x82, 0xA0, 0x82, 0xA2}) + "z";
    auto pieces = Pieces(text, [&](std::size_t& pos) {
        return mime::QpEncodeNext(text, 16, {}, false, pos, true, 932, true);
    });
    EXPECT_EQ(pieces, (std::vector<std::string>{"abcdefgh=", "=82=A0=82=A2z"}));
}

// Only printable ASCII, tab, CR and LF pass without encoding. DEL, NUL, ESC, bytes with the high
// bit set and vertical tab all require it.
TEST(NeedsEncoding, SevenBitTextWithLineBreaks) {
    const struct {
        std::string text;
        bool needs;
    } cases[] = {{"", false},
                 {"Hello, world!~", false},
                 {"a\tb\r\nc", false},
                 {"\x7F", true},
                 {std::string(1, '\0'), true},
                 {"\x1B$B", true},
                 {"caf\xC3\xA9", true},
                 {"\x0B", true}};
    for (const auto& c : cases)
        EXPECT_EQ(mime::NeedsEncoding(c.text), c.needs) << c.text;
}

// ---- wrapping and folding -------------------------------------------------------------------

std::vector<std::string> Wrap(std::string_view text, std::string_view brk, const ByteSet& chars,
                              int maxCol, const ByteSet& quotes, bool force, unsigned cp = 0,
                              bool multiByte = false) {
    // Collects the lines that WrapNextLine returns, using "\r\n" as the break, and checks that pos
    // ends past the text. The cap of 1000 stops a wrapper that fails to advance.
    std::vector<std::string> out;
    std::size_t pos = 1;
    while (pos <= text.size() && out.size() < 1000)
        out.push_back(
            mime::WrapNextLine(text, brk, chars, maxCol, quotes, pos, force, cp, multiByte));
    EXPECT_GT(pos, text.size()) << text;
    return out;
}

TEST(WrapNextLine, AddressListItems) {
    // With a column of 1, every comma or semicolon outside quotes ends a line, and the space after
    // it starts the next line. A CR LF already in the text ends a line and is dropped, so "b@z"
    // has no leading space.
    const ByteSet commas{',', ';'};
    const ByteSet quotes{'"', '\''};
    EXPECT_EQ(Wrap("one, 'two, three' <four>; five", "\r\n", commas, 1, quotes, false),
              (std::vector<std::string>{"one,", " 'two, three' <four>;", " five"}));
    EXPECT_EQ(Wrap("\"Doe, John\" <j@x>, a@y;\r\nb@z", "\r\n", commas, 1, quotes, false),
              (std::vector<std::string>{"\"Doe, John\" <j@x>,", " a@y;", "b@z"}));
    // An unterminated quote keeps the rest together.
    EXPECT_EQ(Wrap("a, \"b, c", "\r\n", commas, 1, quotes, false),
              (std::vector<std::string>{"a,", " \"b, c"}));
}

TEST(WrapNextLine, CutsAtBreakCharactersAndKeepsLineBreaks) {
    const ByteSet body{'\t', ' ', ',', '-', '.'};
    // Without forcing, a line ends after the last break character that keeps it within the column:
    // "aaaa bbbb " is exactly 10 places. If there is no such character, the whole run stays on one
    // line past the column, while forcing cuts it at the column. Each CR LF in the text ends a
    // line, so an empty line between two breaks gives "".
    const struct {
        std::string text;
        int maxCol;
        bool force;
        std::vector<std::string> pieces;
    } cases[] = {
        {"aaaa bbbb cccc", 10, false, {"aaaa bbbb ", "cccc"}},
        {"aaaa bbbb cccc", 9, false, {"aaaa ", "bbbb ", "cccc"}},
        {"abcdefghijkl", 5, false, {"abcdefghijkl"}},
        {"abcdefghijkl", 5, true, {"abcde", "fghij", "kl"}},
        {"abc de\r\nfg", 76, false, {"abc de", "fg"}},
        {"abc\r\n\r\nd", 76, false, {"abc", "", "d"}},
        {"\r\n", 76, false, {""}},
        // A cut right before the text's own line break takes the break with it.
        {"aaaa bbbb,\r\ncc", 9, false, {"aaaa ", "bbbb,", "cc"}},
        {"aaaa,\r\ncc", 4, false, {"aaaa,", "cc"}},
        {"a-b", 1, false, {"a-", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Wrap(c.text, "\r\n", body, c.maxCol, {}, c.force), c.pieces) << c.text;
}

// Three two-byte characters cannot share a column of 3, so each gets a piece of its own. A single
// letter plus one such character needs exactly 3 places and fits. For code page 65000 no stepping
// takes place, so the cut falls at plain column 4.
TEST(WrapNextLine, ForceBreakRespectsQuotesAndCharacters) {
    // Forced cuts happen before a quote opens, and never inside it.
    EXPECT_EQ(Wrap("abcd\"efgh\"ij", "\r\n", {}, 3, ByteSet{'"'}, true),
              (std::vector<std::string>{"abc", "d", "\"efgh\"", "ij"}));
    // In multi-byte mode a UTF-8 character is never cut, and one that would reach past the
    // column starts the next piece (a forced cut is a hard limit).
    const std::string text = Bytes({0xD0, 0xB0, 0xD0, 0xB1, 0xD0, 0xB2, 0xD0, 0xB3});
    auto pieces = Wrap(text, "\r\n", {}, 3, {}, true, 65001, true);
    EXPECT_EQ(pieces, (std::vector<std::string>{Bytes({0xD0, 0xB0}), Bytes({0xD0, 0xB1}),
                                                Bytes({0xD0, 0xB2}), Bytes({0xD0, 0xB3})}));
    pieces = Wrap("a" + text, "\r\n", {}, 3, {}, true, 65001, true);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a" + Bytes({0xD0, 0xB0}), Bytes({0xD0, 0xB1}),
                                                Bytes({0xD0, 0xB2}), Bytes({0xD0, 0xB3})}));
    // UTF-7 text is plain ASCII: no stepping.
    EXPECT_EQ(Wrap("+BDAEMQ-", "\r\n", {}, 4, {}, true, 65000, true),
              (std::vector<std::string>{"+BDA", "EMQ-"}));
}

// FoldHeaderLine appends the lines of one header field to `lines`. Each continuation line starts
// with a tab, and the cut falls at a space. A short field stays on one line. A CR LF TAB already
// in the value is kept as a fold between two encoded words.
TEST(FoldHeaderLine, FoldsAt76WithTabContinuations) {
    std::vector<std::string> lines;
    const std::string subject =
        "Subject: The quick brown fox jumps over the lazy dog; then it runs, and runs, and "
        "keeps running until the end of a rather long header value";
    mime::FoldHeaderLine(lines, subject, 65001, true);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Subject: The quick brown fox jumps over the lazy dog; then it runs, and",
                         "\truns, and keeps running until the end of a rather long header value"}));
    lines.clear();
    mime::FoldHeaderLine(lines, "To: a@b", 65001, true);
    EXPECT_EQ(lines, (std::vector<std::string>{"To: a@b"}));
    lines.clear();
    // Encoded words joined by folds stay one word per line.
    mime::FoldHeaderLine(lines, "Subject: =?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=", 65001, true);
    EXPECT_EQ(lines, (std::vector<std::string>{"Subject: =?utf-8?Q?a?=", "\t=?utf-8?Q?b?="}));
}

// CR LF, a bare LF, a bare CR and a blank line all become one fold, and the next line starts with
// a tab. So the text after the break can never begin a new field line. An empty or whitespace-only
// value adds no lines at all.
TEST(FoldHeaderLine, LineBreaksInTheValueBecomeFolds) {
    // A bare CR LF in a value must not start a header field of its own.
    for (const std::string value :
         {"Subject: hi\r\nBcc: victim@example.com", "Subject: hi\nBcc: victim@example.com",
          "Subject: hi\rBcc: victim@example.com", "Subject: hi\r\n\r\nBcc: victim@example.com"}) {
        std::vector<std::string> lines;
        mime::FoldHeaderLine(lines, value, 28591, false);
        EXPECT_EQ(lines, (std::vector<std::string>{"Subject: hi", "\tBcc: victim@example.com"}));
    }
    std::vector<std::string> lines;
    mime::FoldHeaderLine(lines, "", 28591, false);
    mime::FoldHeaderLine(lines, "  \r\n ", 28591, false);
    EXPECT_TRUE(lines.empty());
}

// FoldText returns a single string in which the pieces are joined by CR LF TAB. Because letters
// and digits are in the break set, the text can be cut after any one of them, here every 4 places.
// A space at a cut is replaced by the fold rather than kept, so "one two three" becomes three
// words on three lines.
TEST(FoldText, JoinsPiecesWithFolds) {
    const ByteSet nameBreaks = ByteSet{' '} | ByteSet::Range('0', '9') | ByteSet::Range('a', 'z') |
                               ByteSet::Range('A', 'Z');
    EXPECT_EQ(mime::FoldText("abcdefghij", nameBreaks, 4, 28591, false), "abcd\r\n\tefgh\r\n\tij");
    EXPECT_EQ(mime::FoldText("a b, c", ByteSet{' '}, 76, 28591, false), "a b, c");
    EXPECT_EQ(mime::FoldText("one two three", ByteSet{' '}, 5, 28591, false),
              "one\r\n\ttwo\r\n\tthree");
}

// ---- encoded words --------------------------------------------------------------------------

TEST(HdrEncodeInLine, QForm) {
    // The charset name is written in lower case inside the word. Empty text gives an empty string
    // even when folding is on. When folded, each word stays within the column and is cut between
    // characters, not at spaces, so "world" can end up split across two words.
    EXPECT_EQ(
        mime::HdrEncodeInLine("a b=c?", mime::kRfcSpecials, 'Q', "UTF-8", 67, false, 65001, true),
        "=?utf-8?Q?a_b=3Dc=3F?=");
    EXPECT_EQ(mime::HdrEncodeInLine("", mime::kRfcSpecials, 'Q', "utf-8", 67, true, 65001, true),
              "");
    // Folded: words of at most the maximum column, joined by folds, split between characters.
    const std::string text =
        Bytes({0xD0, 0x9F, 0xD1, 0x80, 0xD0, 0xB8, 0xD0, 0xB2, 0xD0, 0xB5, 0xD1, 0x82}) + " world";
    EXPECT_EQ(mime::HdrEncodeInLine(text, mime::kRfcSpecials, 'Q', "utf-8", 30, true, 65001, true),
              "=?utf-8?Q?=D0=9F=D1=80?=\r\n\t=?utf-8?Q?=D0=B8=D0=B2?=\r\n\t"
              "=?utf-8?Q?=D0=B5=D1=82_worl?=\r\n\t=?utf-8?Q?d?=");
}

// In single-byte B mode each word holds whole 3-byte groups, so "abcdefghij" splits into 6 bytes
// and then 4 padded bytes. Without folding the whole text goes into one word whatever the column.
// In multi-byte mode, 25 columns leave room for two 3-byte characters per word.
TEST(HdrEncodeInLine, BForms) {
    // Single-byte: groups of three bytes, a word never exceeds the column.
    EXPECT_EQ(mime::HdrEncodeInLine("abcdefghij", {}, 'B', "iso-8859-1", 30, true, 28591, false),
              "=?iso-8859-1?B?YWJjZGVm?=\r\n\t=?iso-8859-1?B?Z2hpag==?=");
    EXPECT_EQ(mime::HdrEncodeInLine("abcdefghij", {}, 'B', "ISO-8859-1", 30, false, 28591, false),
              "=?iso-8859-1?B?YWJjZGVmZ2hpag==?=");
    // Multi-byte: whole characters per word.
    const std::string text = Bytes({0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC, 0xE8, 0xAA, 0x9E});
    EXPECT_EQ(mime::HdrEncodeInLine(text, {}, 'B', "utf-8", 25, true, 65001, true),
              "=?utf-8?B?5pel5pys?=\r\n\t=?utf-8?B?6Kqe?=");
    EXPECT_EQ(mime::HdrEncodeInLine(text, {}, 'B', "utf-8", 25, false, 65001, true),
              "=?utf-8?B?5pel5pys6Kqe?=");
}

// A column below 25 produces exactly the same words as a column of 25.
TEST(HdrEncodeInLine, SmallColumnWorksAs25) {
    const std::string text = "some longer text to encode";
    for (char letter : {'B', 'Q'})
        EXPECT_EQ(
            mime::HdrEncodeInLine(text, mime::kRfcSpecials, letter, "utf-8", 10, true, 65001, true),
            mime::HdrEncodeInLine(text, mime::kRfcSpecials, letter, "utf-8", 25, true, 65001,
                                  true));
}

// A charset name such as "8" or "" is rejected, and so is any encoding letter other than B and Q.
// The messages name the function, and the exception is the base class rather than a subclass.
TEST(HdrEncodeInLine, InvalidArguments) {
    const struct {
        const char* charSet;
        char letter;
        std::string message;
    } cases[] = {{"8", 'Q', "Function 'HdrEncodeInLine', invalid CharSet: 8"},
                 {"", 'B', "Function 'HdrEncodeInLine', invalid CharSet: "},
                 {"utf-8", 'X', "Function 'HdrEncodeInLine', invalid EncType: X"}};
    for (const auto& c : cases) {
        try {
            mime::HdrEncodeInLine("x", {}, c.letter, c.charSet, 76, false, 65001, true);
            ADD_FAILURE() << c.message;
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(e.ClassName(), "Exception");
        }
    }
}

// When one character cannot fit in a word of the given column, the word holds that character
// anyway and goes past the limit, here 31 places instead of 25. The character is never dropped.
TEST(HdrEncodeInLine, CharacterLongerThanAWordIsNotLost) {
    // A long charset name leaves no room for a 4-byte character in a 25-column word.
    const std::string emoji = Bytes({0xF0, 0x9F, 0x98, 0x80});
    const std::string words =
        mime::HdrEncodeInLine(emoji + emoji, {}, 'B', "x-some-long-name", 25, true, 65001, true);
    EXPECT_EQ(words, "=?x-some-long-name?B?8J+YgA==?=\r\n\t=?x-some-long-name?B?8J+YgA==?=");
}

// The input is UTF-8 because the local page is pinned to it. HdrEncodeInLineWide converts the text
// to the target page and builds the words from the converted bytes.
TEST(HdrEncodeInLineWide, Iso2022JpWordsAreSelfContained) {
    LocalCodePage local(65001);
    const std::string nihongo = Bytes({0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC, 0xE8, 0xAA, 0x9E});
    EXPECT_EQ(mime::HdrEncodeInLineWide(50220, "ISO-2022-JP", 'B', 76, false, nihongo),
              "=?iso-2022-jp?B?GyRCRnxLXDhsGyhC?=");
    EXPECT_EQ(mime::HdrEncodeInLineWide(50220, "iso-2022-jp", 'Q', 76, false, nihongo),
              "=?iso-2022-jp?Q?=1B$BF|K=5C8l=1B=28B?=");
    EXPECT_EQ(mime::HdrEncodeInLineWide(50220, "iso-2022-jp", 'B', 76, true, ""), "");

    std::string text;
    for (int i = 0; i < 6; ++i)
        text += nihongo + " ab ";
    // Each word must stay within the column minus 4 places, 36 here. Offset 16 skips
    // "=?iso-2022-jp?B?", and 18 also drops the closing "?=". All the decoded runs joined together
    // must convert back to the original text.
    const std::string words = mime::HdrEncodeInLineWide(50220, "iso-2022-jp", 'B', 40, true, text);
    std::string bytes;
    for (const std::string& word : Split(words, "\r\n\t")) {
        EXPECT_LE(word.size(), 40u - 4u) << word;
        ASSERT_TRUE(word.starts_with("=?iso-2022-jp?B?") && word.ends_with("?=")) << word;
        std::string run = mime::Base64Decode(word.substr(16, word.size() - 18));
        // Each run starts in ASCII and returns to it.
        const std::size_t esc = run.rfind('\x1B');
        if (esc != std::string::npos) {
            EXPECT_EQ(run.substr(esc, 3), "\x1B(B") << word;
        }
        bytes += run;
    }
    EXPECT_EQ(mime::ConvertCodePage(bytes, 50220, 65001), text);
}

TEST(HdrEncodeInLineWide, NeverSplitsASurrogatePair) {
    LocalCodePage local(65001);
    const std::string emoji = Bytes({0xF0, 0x9F, 0x98, 0x80});
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += emoji;
    // Ten four-byte characters are split across UTF-7 words. Each run, decoded on its own, must
    // contain no '?', which shows that no word holds half a surrogate pair. Offset 10 skips
    // "=?utf-7?Q?" and 12 also drops "?=".
    const std::string words = mime::HdrEncodeInLineWide(65000, "utf-7", 'Q', 30, true, text);
    std::string bytes;
    for (const std::string& word : Split(words, "\r\n\t")) {
        ASSERT_TRUE(word.starts_with("=?utf-7?Q?")) << word;
        std::string run = word.substr(10, word.size() - 12);
        EXPECT_EQ(mime::ConvertCodePage(run, 65000, 65001).find("?"), std::string::npos) << run;
        bytes += mime::ConvertCodePage(run, 65000, 65001);
    }
    EXPECT_EQ(bytes, text);
}

// An unsupported target page is rejected with the same message that CodePageConverter's
// constructor gives.
TEST(HdrEncodeInLineWide, UnsupportedTargetFails) {
    LocalCodePage local(65001);
    try {
        mime::HdrEncodeInLineWide(52936, "hz-gb-2312", 'B', 76, true, "abc");
        ADD_FAILURE();
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.Message(), "Codepage \"52936\" not supported.");
    }
}

// Only the last extension counts, and it is matched without regard to case. No extension, a
// trailing dot, an empty name and an unknown extension all give application/octet-stream.
TEST(ContentTypeForFile, ByExtension) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"PHOTO.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"page.htm", "text/html"},
        {"Page.HTML", "text/html"},
        {"x.gif", "image/gif"},
        {"x.bmp", "image/bmp"},
        {"notes.txt", "text/plain"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"my.txt.jpg", "image/jpeg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime::ContentTypeForFile(c.name), c.type) << c.name;
}

// ---- attachment streams ---------------------------------------------------------------------

template <typename Next>
std::vector<std::string> Drain(std::istream& in, Next next) {
    // Drain calls `next` at least once, so an empty stream still yields one element. It stops when
    // `next` clears `more`, or after 100000 calls if it never does.
    std::vector<std::string> out;
    bool more = true;
    while (more && out.size() < 100000)
        out.push_back(next(in, more));
    return out;
}

// Lines end at CR LF or LF, and a CR that is not followed by LF does not appear in any line. A
// line longer than 998 bytes is cut at 998. A final line break produces no extra empty line, while
// an empty stream produces one empty line.
TEST(ReadTextLine, LinesAndLongLines) {
    const struct {
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {std::string(1500, 'x'), {std::string(998, 'x'), std::string(502, 'x')}},
        {"a\r\nb\nc", {"a", "b", "c"}},
        {"a\r\n", {"a"}},
        {"", {""}},
        {"\r\r\n\n", {"", ""}},
        {std::string(998, 'y') + "\r\nz", {std::string(998, 'y'), "z"}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.data);
        EXPECT_EQ(Drain(in, mime::ReadTextLine), c.lines);
    }
}

// Each call reads up to 73 bytes, escapes every CR, LF, dot, tab, '=' and 8-bit byte, and ends a
// non-empty line with a soft break. A read of exactly 73 bytes that has not yet reached the end
// leaves one more call, which gives the final empty line. 74 bytes give 73 + "=" and then "a=".
TEST(QpEncodeStreamLine, EncodesEveryLineBreakAndDot) {
    const struct {
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {"a.b\r\n", {"a=2Eb=0D=0A="}},
        {"", {""}},
        {"x=y\t", {"x=3Dy=09="}},
        {std::string(73, 'a'), {std::string(73, 'a') + "=", ""}},
        {std::string(74, 'a'), {std::string(73, 'a') + "=", "a="}},
        {std::string(72, 'a') + "\xFF", {std::string(72, 'a') + "=FF=", ""}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.data);
        EXPECT_EQ(Drain(in, mime::QpEncodeStreamLine), c.lines);
    }
}

// The process id in the name keeps test processes running at the same time from sharing a file.
// Binary mode writes the bytes without any newline translation.
std::filesystem::path TempFile(const std::string& name, const std::string& data) {
    auto path = std::filesystem::temp_directory_path() /
                ("st_enc_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

TEST(Base64EncodeStreamChunk, ChunksOf26LinesFromABufferedFile) {
    std::mt19937 rng(5);
    for (std::size_t n : {0u, 1u, 2u, 3u, 57u, 58u, 114u, 1481u, 1482u, 1483u, 2964u, 5000u}) {
        const std::string data = RandomBytes(rng, n);
        const auto path = TempFile("b64", data);
        char buffer[4096];
        std::ifstream in;
        // The buffer is installed before open so that it is used for the file. At 4096 bytes, a
        // single buffer fill holds more than one 1482-byte chunk.
        in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
        in.open(path, std::ios::binary);
        auto chunks = Drain(in, mime::Base64EncodeStreamChunk);
        std::filesystem::remove(path);
        // A chunk covers 26 lines of 57 bytes, which is 1482 input bytes, so n bytes give (n +
        // 1481) / 1482 chunks. An empty file still gives one chunk.
        ASSERT_EQ(chunks.size(), n == 0 ? 1 : (n + 1481) / 1482) << n;
        std::string joined;
        for (const std::string& chunk : chunks) {
            // 26 lines of 76 characters with 25 CR LF pairs between them come to 1976 + 50 = 2026
            // characters. Chunks are joined with no separator, and the decoder skips the line
            // breaks inside them.
            EXPECT_LE(chunk.size(), 2026u);
            EXPECT_FALSE(chunk.ends_with("\r\n")) << n;
            auto lines = Split(chunk, "\r\n");
            for (std::size_t i = 0; i + 1 < lines.size(); ++i)
                EXPECT_EQ(lines[i].size(), 76u);
            EXPECT_LE(lines.back().size(), 76u);
            joined += chunk;
        }
        EXPECT_EQ(mime::Base64Decode(joined), data) << n;
    }
}

} // namespace
