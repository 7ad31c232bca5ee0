// The message body of TSmtpCli: its properties, the text in its transfer encoding, wrapping,
// OnGetData lines and attachments, as the server receives them.

#include "message_session.h"
#include "mime/encodings.h"
#include "smtp/body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using msgtest::Deliver;
using msgtest::FixedSources;
using msgtest::Lines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Expected multipart bodies below are spelled out with this boundary, so they match only while the
// client runs under FixedSources.
const std::string kBoundary = msgtest::kFixedBoundary;

// Decodes quoted-printable lines (soft breaks joined).
std::string QpDecode(const std::vector<std::string>& lines) {
    // First pass: a line ending in '=' is a soft break, so the '=' is dropped and the next line
    // follows directly, while any other line gets its CRLF back. For {"ab=", "c"} the joined text
    // is "abc\r\n".
    std::string joined, out;
    for (const std::string& l : lines)
        joined += !l.empty() && l.back() == '=' ? l.substr(0, l.size() - 1) : l + "\r\n";
    // Second pass: each '=' with two more characters after it is read as a hex byte, so "=0D=0A"
    // becomes CR LF and "=3D" becomes '='. The index then skips the two digits.
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '=' && i + 2 < joined.size() + 0) {
            out += static_cast<char>(std::stoi(joined.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += joined[i];
        }
    }
    return out;
}

// Splits the encoding into 76-character lines, each ending in CRLF, as the tests expect a base64
// attachment part. A 100-byte input gives 136 characters: one line of 76 and one of 60.
std::string Base64Lines(const std::string& bytes) {
    const std::string b64 = mime::Base64Encode(bytes);
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += 76)
        out += b64.substr(i, 76) + "\r\n";
    return out;
}

// --- properties ---------------------------------------------------------------------------------

TEST(BodyProperties, DefaultsOfANewClient) {
    FixedSources fixed;
    TSmtpCli c;
    EXPECT_EQ(c.ClassName(), "TSmtpCli");
    EXPECT_EQ(c.CharSet(), "utf-8");
    // 65001 is the code page number for UTF-8, matching the utf-8 charset. It is a multibyte set,
    // so MultiByteFlag is expected true under the FixedSources given no code page.
    EXPECT_EQ(c.TargetCodePage(), 65001u);
    EXPECT_TRUE(c.MultiByteFlag());
    EXPECT_FALSE(c.ConvertToCharset());
    EXPECT_TRUE(c.Allow8bitChars());
    // The text encoding starts as 7bit, but the TextEncoding cases show it is only a request: text
    // with 8-bit characters still goes out as 8bit.
    EXPECT_EQ(c.DefaultEncoding(), TSmtpDefaultEncoding::smtpEnc7bit);
    EXPECT_EQ(c.WrapMsgMaxLineLen(), 76);
    // Wrapping is off although the column is 76. The TextWrap cases with wrap false show that only
    // the 998-byte limit cuts lines then.
    EXPECT_FALSE(c.WrapMessageText());
    EXPECT_EQ(c.ShareMode(), TSmtpShareMode::smtpShareDenyWrite);
    EXPECT_EQ(c.AttEncoding(), TSmtpEncoding::smtpEncodeBase64);
    EXPECT_EQ(c.ContentType(), TSmtpContentType::smtpPlainText);
    EXPECT_EQ(c.ContentTypeText(), "text/plain");
    EXPECT_EQ(c.XMailer(), "Orm SMTP Component V%VER%");
    EXPECT_EQ(c.HdrPriority(), TSmtpPriority::smtpPriorityNone);
}

TEST(BodyProperties, SocketIsNamedAfterTheMostDerivedClass) {
    TSmtpCli c;
    // The socket's name is the class name plus a number, so a TCustomSmtpClient and a TSmtpCli get
    // different prefixes.
    EXPECT_THAT(c.Socket()->Name(), ::testing::MatchesRegex("TSmtpCli_Socket[0-9]+"));
    TCustomSmtpClient core;
    EXPECT_THAT(core.Socket()->Name(), ::testing::MatchesRegex("TCustomSmtpClient_Socket[0-9]+"));
    // A class of the caller's own is seen once the client is in use.
    struct TMyClient : TSmtpCli {
        std::string ClassName() const override { return "TMyClient"; }
    } mine;
    // Connect with an empty host is expected to throw. Even so, the socket must carry the
    // TMyClient name afterwards, so the name comes from ClassName when the client is used, not
    // when it is constructed.
    mine.SetHost("");
    EXPECT_THROW(mine.Connect(), std::exception);
    EXPECT_THAT(mine.Socket()->Name(), ::testing::MatchesRegex("TMyClient_Socket[0-9]+"));
}

TEST(BodyProperties, WrapColumnIsClamped) {
    TSmtpCli c;
    // Each pair is the value set and the value read back. Anything below 16, negative included,
    // becomes 16, anything above 1022 becomes 1022, and values in between are kept.
    const std::pair<int, int> cases[] = {{10, 16},     {16, 16},     {40, 40},
                                         {1022, 1022}, {5000, 1022}, {-3, 16}};
    for (auto [set, got] : cases) {
        c.SetWrapMsgMaxLineLen(set);
        EXPECT_EQ(c.WrapMsgMaxLineLen(), got) << set;
    }
}

TEST(BodyProperties, ShareModeIsStoredAsShareFlags) {
    TSmtpCli c;
    // Each share mode is stored as the flag value beside it, and ShareMode turns the flags back
    // into the same mode. The mapping is one-to-one for these five modes.
    const std::pair<TSmtpShareMode, std::uint32_t> cases[] = {
        {TSmtpShareMode::smtpShareCompat, 0x00},    {TSmtpShareMode::smtpShareExclusive, 0x10},
        {TSmtpShareMode::smtpShareDenyWrite, 0x20}, {TSmtpShareMode::smtpShareDenyRead, 0x30},
        {TSmtpShareMode::smtpShareDenyNone, 0x40},
    };
    for (auto [mode, flags] : cases) {
        c.SetShareMode(mode);
        EXPECT_EQ(c.ShareFlags(), flags);
        EXPECT_EQ(c.ShareMode(), mode);
    }
}

TEST(BodyProperties, EmailFilesMustExist) {
    msgtest::TempDir dir;
    const std::string a = dir.Write("a.txt", "a"), b = dir.Write("b.txt", "b");
    TSmtpCli c;
    // Names are trimmed of spaces and tabs. Entries that are empty or blank after trimming are
    // dropped, so these four entries give two files.
    c.SetEmailFiles({"  " + a + " ", "", " \t", b});
    EXPECT_THAT(c.EmailFiles(), ElementsAre(a, b));

    const std::string missing = dir.File("missing.txt");
    try {
        // The error names the missing path trimmed, as it would have been stored.
        c.SetEmailFiles({a, "  " + missing, b});
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_EQ(std::string(e.what()), "File not found '" + missing + "'");
    }
    EXPECT_THAT(c.EmailFiles(), ElementsAre(a));                  // the names before it stay
    // dir.File("") is the directory's own path, and it is refused with SmtpException like a
    // missing file.
    EXPECT_THROW(c.SetEmailFiles({dir.File("")}), SmtpException); // a folder is not a file
}

TEST(BodyProperties, CharSetAssignment) {
    // With the local code page fixed at 1251, a new client's default charset is windows-1251, a
    // single-byte set.
    FixedSources fixed(1251);
    TSmtpCli c;
    EXPECT_EQ(c.CharSet(), "windows-1251");
    EXPECT_FALSE(c.MultiByteFlag());

    // Charset names are trimmed and lowercased before they are looked up and stored. The code page
    // and the multibyte flag follow the name.
    c.SetCharSet(" UTF-8 ");
    EXPECT_EQ(c.CharSet(), "utf-8");
    EXPECT_EQ(c.TargetCodePage(), 65001u);
    EXPECT_TRUE(c.MultiByteFlag());

    c.SetCharSet("Latin1");
    EXPECT_EQ(c.CharSet(), "latin1");
    // 28591 is the code page number for ISO-8859-1, which latin1 maps to.
    EXPECT_EQ(c.TargetCodePage(), 28591u);
    EXPECT_FALSE(c.MultiByteFlag());

    try {
        // An unknown name is quoted in the error as given, with its case and trailing space,
        // unlike the stored form of a known name.
        c.SetCharSet("Klingon ");
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_EQ(std::string(e.what()), "Charset \"Klingon \" is not supported");
    }
    // Left on the local code page, so the next message still has a valid charset.
    EXPECT_EQ(c.CharSet(), "windows-1251");
    EXPECT_EQ(c.TargetCodePage(), 1251u);

    c.SetCharSet("utf-8");
    // An empty name is not an error. It falls back to the local code page, as the failed
    // assignment above does.
    c.SetCharSet("");
    EXPECT_EQ(c.CharSet(), "windows-1251");
    EXPECT_EQ(c.TargetCodePage(), 1251u);
}

// --- the text -----------------------------------------------------------------------------------

struct EncodingCase {
    // One row of the TextEncoding suite. The name becomes the test name through the last argument
    // of INSTANTIATE_TEST_SUITE_P, and PrintTo prints it.
    const char* name;
    // requested and allow8bit go to SetDefaultEncoding and SetAllow8bitChars. The encoding
    // actually chosen can differ from requested.
    TSmtpDefaultEncoding requested;
    bool allow8bit;
    // Lines given to SetMailMessage. Each is expected on the wire followed by CRLF.
    std::vector<std::string> text;
    const char* transferEncoding; // nullptr: no Content-Transfer-Encoding line
    std::string body;             // the exact body, unless `decode`
    bool decode = false;          // quoted-printable: checked by decoding
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class TextEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(TextEncoding, IsChosenFromTheTextAndTheSettings) {
    FixedSources fixed;
    const EncodingCase& ec = GetParam();
    TSmtpCli c;
    c.SetHdrFrom("a@example.com");
    c.SetDefaultEncoding(ec.requested);
    c.SetAllow8bitChars(ec.allow8bit);
    c.SetMailMessage(ec.text);
    // Deliver runs the send against a test server. failures lists what that server found wrong, so
    // it must be empty before the message is looked at.
    const auto d = Deliver(c);
    ASSERT_THAT(d.failures, IsEmpty());
    const auto header = Lines(msgtest::HeaderOf(d.data));
    // Finds the first header line starting with Content-Type: rfind from position 0 works as a
    // prefix test.
    const auto ct = std::find_if(header.begin(), header.end(), [](const std::string& l) {
        return l.rfind("Content-Type", 0) == 0;
    });
    ASSERT_NE(ct, header.end());
    // The transfer encoding must be on the very next header line. When none is chosen, that line
    // must be something other than a Content-Transfer-Encoding line.
    if (ec.transferEncoding)
        EXPECT_EQ(*(ct + 1), std::string("Content-Transfer-Encoding: ") + ec.transferEncoding);
    else
        EXPECT_THAT(*(ct + 1), Not(StartsWith("Content-Transfer-Encoding")));
    const std::string body = msgtest::BodyOf(d.data);
    // Cases other than quoted-printable compare the body byte for byte.
    if (!ec.decode) {
        EXPECT_EQ(body, ec.body);
        return;
    }
    // Quoted-printable: short lines, soft breaks, and the text comes back exactly.
    const auto lines = Lines(body);
    // Rebuilds the text as it should decode: each input line plus CRLF.
    std::string text;
    for (const auto& l : ec.text)
        text += l + "\r\n";
    // Every wire line must stay within 75 bytes, any trailing soft-break '=' counted.
    for (const auto& l : lines)
        EXPECT_LE(l.size(), 75u) << l;
    // The text's own line breaks are encoded; the last wire line ends with a hard break.
    EXPECT_EQ(QpDecode(lines), text + "\r\n");
    // Every decoded case ends in CRLF, so =0D=0A must appear on the wire.
    EXPECT_THAT(body, HasSubstr("=0D=0A"));
}

// ASCII text needs no transfer encoding even when 8bit is requested. Cyrillic is raised from 7bit
// to 8bit when 8-bit characters are allowed. Without them, both a 7bit and an 8bit request fall
// back to quoted-printable, the first case using a line longer than one quoted-printable line.
// base64 is used when asked, and the body is the encoding of "plain text" plus CRLF. An empty text
// gives no body and no transfer-encoding line.
INSTANTIATE_TEST_SUITE_P(
    Body, TextEncoding,
    ::testing::Values(
        EncodingCase{"AsciiWith8bitRequestedIs7bit",
                     TSmtpDefaultEncoding::smtpEnc8bit,
                     true,
                     {"plain", "text"},
                     nullptr,
                     "plain\r\ntext\r\n"},
        EncodingCase{"CyrillicWith7bitRequestedIs8bit",
                     TSmtpDefaultEncoding::smtpEnc7bit,
                     true,
                     {"Привет", "мир"},
                     "8bit",
                     "Привет\r\nмир\r\n"},
        EncodingCase{
            "CyrillicWithout8bitIsQuotedPrintable",
            TSmtpDefaultEncoding::smtpEnc7bit,
            false,
            {std::string(60, 'x') + " Съешь же ещё этих мягких французских булок", "да выпей чаю"},
            "quoted-printable",
            "",
            true},
        EncodingCase{"8bitRequestedWithout8bitIsQuotedPrintable",
                     TSmtpDefaultEncoding::smtpEnc8bit,
                     false,
                     {"Grüße"},
                     "quoted-printable",
                     "",
                     true},
        EncodingCase{"Base64Requested",
                     TSmtpDefaultEncoding::smtpEncBase64,
                     true,
                     {"plain text"},
                     "base64",
                     "cGxhaW4gdGV4dA0K\r\n"},
        EncodingCase{
            "EmptyTextIsJustTheHeader", TSmtpDefaultEncoding::smtpEnc8bit, true, {}, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One TextWrap row: wrap and column go to PrepareText, text is the whole input with CRLF line
// ends, and lines are what NextTextLine must hand out in order, without CRLF.
struct WrapCase {
    const char* name;
    bool wrap;
    int column;
    std::string text;
    std::vector<std::string> lines;
};

void PrintTo(const WrapCase& c, std::ostream* os) {
    *os << c.name;
}

class TextWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(TextWrap, CutsLinesAtBreakCharacters) {
    const WrapCase& wc = GetParam();
    TSmtpMessageText t;
    // 65001 marks the text as UTF-8, which the two-byte character cases depend on.
    t.PrepareText(wc.text, 65001, wc.column, wc.wrap, true, TSmtpDefaultEncoding::smtpEnc7bit,
                  false, true);
    std::vector<std::string> got;
    // A Position of zero ends the loop: lines are taken until the text reports none left.
    while (t.Position() != 0)
        got.push_back(t.NextTextLine());
    EXPECT_EQ(got, wc.lines);
}

// Repeats s n times. With the two-byte "é" and n = 499, it builds exactly 998 bytes.
std::string Repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Builds n words separated by single spaces, 4 + 5(n - 1) bytes long. Words(199) is 994 bytes and
// Words(300) is 1499.
std::string Words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += i ? " word" : "word";
    return s;
}

// A 1500-byte run with no blank is cut at 998. Words(300) is cut at the space after byte 994,
// since one more word would need 999, leaving Words(101), 504 bytes, with the space dropped. At
// column 40, the first line stops before " eight", which would reach 40 bytes. The 3000-byte run
// after "a " gives 998 + 998 + 998 + 6. A column of 1022 still cuts at 998. 997 bytes plus a
// two-byte character give a 997-byte line. 999 'z' bytes give lines of 998 and 1. Blanks at either
// end of a line are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Body, TextWrap,
    ::testing::Values(WrapCase{"LongRunIsForcedAt998",
                               false,
                               76,
                               std::string(1500, 'x') + "\r\n",
                               {std::string(998, 'x'), std::string(502, 'x')}},
                      WrapCase{"LongLineCutAtLastSpaceWithin998",
                               false,
                               76,
                               Words(300) + "\r\n",
                               {Words(199), Words(101)}},
                      WrapCase{"WrapAt40AfterBreakCharacters",
                               true,
                               40,
                               "one two, three-four five.six seven eight nine ten eleven\r\n",
                               {"one two, three-four five.six seven", "eight nine ten eleven"}},
                      // Wrapping lets a run go past the column, but never past what a server
                      // takes, and none of it is lost.
                      WrapCase{"WrappedRunWithoutBreaksIsForcedAt998",
                               true,
                               40,
                               "a " + std::string(3000, 'x') + "\r\n",
                               {"a", std::string(998, 'x'), std::string(998, 'x'),
                                std::string(998, 'x'), std::string(6, 'x')}},
                      WrapCase{"WrapColumnAbove998IsHeldAt998",
                               true,
                               1022,
                               Words(300) + "\r\n",
                               {Words(199), Words(101)}},
                      // A two-byte character across the cut starts the next line.
                      WrapCase{"ForcedCutKeepsCharactersWhole",
                               false,
                               76,
                               std::string(997, 'x') + "\xD0\xAF\xD0\xAF\r\n",
                               {std::string(997, 'x'), "\xD0\xAF\xD0\xAF"}},
                      WrapCase{"LinesUpTo998BytesStayWhole",
                               false,
                               76,
                               std::string(997, 'x') + "\r\n" + std::string(998, 'y') + "\r\n" +
                                   Repeated("é", 499) + "\r\n" + std::string(999, 'z') +
                                   "\r\n  last  ",
                               {std::string(997, 'x'), std::string(998, 'y'), Repeated("é", 499),
                                std::string(998, 'z'), "z", "last"}},
                      WrapCase{"IndentationAndTrailingBlanksGo",
                               false,
                               76,
                               "   indented  \r\n\tx\r\n\r\nend\r\n",
                               {"indented", "x", "", "end"}}),
    [](const auto& info) { return std::string(info.param.name); });

// No line on the wire is longer than 998 bytes (the stuffed dot aside), and every byte arrives.
TEST(BodyText, LongLinesReachTheServerWholeIn998ByteLines) {
    // With OwnHeaders, d.data holds only the body lines, as the expectation below shows.
    FixedSources fixed;
    TSmtpCli c;
    c.SetOwnHeaders(true);
    // 1500 bytes with no spaces, forced into lines of 998 and 502.
    c.SetMailMessage({std::string(1500, 'y')});
    // 2046 bytes starting with a dot, to test both the 998-byte cut and dot-stuffing on handler
    // lines. 2046 is the maxLen the handler receives, so snprintf with maxLen + 1 copies all of it
    // plus the NUL.
    const std::string fromHandler = "." + std::string(2045, 'g');
    c.OnGetData = [&](TCustomSmtpClient*, int n, char* line, int maxLen, bool& more) {
        // Only the first call supplies a line. The second clears more, which ends the handler's
        // lines.
        if (n == 1)
            std::snprintf(line, static_cast<std::size_t>(maxLen) + 1, "%s", fromHandler.c_str());
        else
            more = false;
    };
    const auto d = Deliver(c);
    ASSERT_THAT(d.failures, IsEmpty());
    // The handler's line is cut into 998 + 998 + 50. The first piece, the dot and 997 'g', is
    // stuffed to two leading dots and so is 999 bytes on the wire. 997 + 998 + 50 = 2045 'g'
    // bytes, none lost.
    EXPECT_EQ(d.data, std::string(998, 'y') + "\r\n" + std::string(502, 'y') + "\r\n.." +
                          std::string(997, 'g') + "\r\n" + std::string(998, 'g') + "\r\n" +
                          std::string(50, 'g') + "\r\n");
}

TEST(BodyText, LocalTextIsConvertedAndFollowedByGetDataLines) {
    // The local code page is 1251 and the text is in it. ConvertToCharset with a UTF-8 charset is
    // expected to convert the text before sending.
    FixedSources fixed(1251);
    TSmtpCli c;
    c.SetOwnHeaders(true);
    c.SetCharSet("UTF-8");
    c.SetConvertToCharset(true);
    c.SetDefaultEncoding(TSmtpDefaultEncoding::smtpEnc8bit);
    c.SetMailMessage({"\xCF\xF0\xE8\xE2\xE5\xF2"}); // "Привет" in Windows-1251
    std::vector<int> asked;
    c.OnGetData = [&](TCustomSmtpClient*, int n, char* line, int maxLen, bool& more) {
        asked.push_back(n);
        // Each call gets an empty buffer and a limit of 2046 bytes. maxLen + 1 given to snprintf
        // leaves room for the terminating NUL.
        EXPECT_EQ(maxLen, 2046);
        EXPECT_STREQ(line, "");
        // Calls 1 and 2 add a line each. Call 3 clears more, and its empty buffer adds no line, so
        // three calls give two extra lines.
        if (n <= 2)
            std::snprintf(line, static_cast<std::size_t>(maxLen) + 1, "extra %d", n);
        else
            more = false;
    };
    const auto d = Deliver(c);
    ASSERT_THAT(d.failures, IsEmpty());
    // The converted text comes first, then the handler's lines in call order, each ending in CRLF.
    EXPECT_EQ(d.data, "Привет\r\nextra 1\r\nextra 2\r\n");
    EXPECT_THAT(asked, ElementsAre(1, 2, 3));
}

// --- attachments --------------------------------------------------------------------------------

class Attachments : public ::testing::Test {
protected:
    // Each attachment test starts from a one-line text and a From address, with its files written
    // to a temporary directory of its own.
    void SetUp() override {
        c_.SetHdrFrom("a@example.com");
        c_.SetMailMessage({"Hello"});
        // 100 bytes of i * 3 truncated to char. From i = 43 on, the values exceed 127, so the file
        // is not text and goes out as base64 by default.
        for (int i = 0; i < 100; ++i)
            binary_ += static_cast<char>(i * 3);
        bin_ = dir_.Write("report.bin", binary_);
        // The text holds an '=' and a dot before a line end, which the quoted-printable
        // expectation shows escaped.
        txt_ = dir_.Write("notes.txt", "a=b\r\nline two.\r\n");
    }

    // The expected header of an attachment part: boundary line, Content-Type with a folded name
    // parameter, transfer encoding, Content-Disposition with a folded filename, and a final CRLF
    // that is the blank line ending the header.
    std::string PartHeader(const std::string& name, const std::string& type,
                           const std::string& cte) const {
        return "--" + kBoundary + "\r\nContent-Type: " + type + ";\r\n\tname=\"" + name +
               "\"\r\nContent-Transfer-Encoding: " + cte +
               "\r\nContent-Disposition: attachment;\r\n\tfilename=\"" + name + "\"\r\n\r\n";
    }

    // The start of every multipart body here: the preamble, the first boundary, and the message
    // text as a 7bit utf-8 part.
    std::string TextPart() const {
        return "This is a multipart MIME message.\r\n\r\n--" + kBoundary +
               "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\nHello\r\n";
    }

    FixedSources fixed_;
    msgtest::TempDir dir_;
    TSmtpCli c_;
    std::string binary_, bin_, txt_;
};

TEST_F(Attachments, TwoFilesMakeAMultipartMessage) {
    c_.SetEmailFiles({bin_, txt_});
    // Index 1 is the second file, notes.txt, which is switched to quoted-printable. report.bin
    // keeps the base64 default.
    c_.OnAttachContentTypeEh = [](TCustomSmtpClient*, int n, std::string&, std::string&,
                                  TSmtpEncoding& enc) {
        if (n == 1)
            enc = TSmtpEncoding::smtpEncodeQP;
    };
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    // Two completions are reported, and the second must carry code 0.
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, 0);
    // The top header carries Mime-Version and the multipart Content-Type with its boundary folded
    // onto the next line. It has no transfer encoding of its own.
    EXPECT_THAT(msgtest::HeaderOf(d.data),
                HasSubstr("\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n"
                          "\tboundary=\"" +
                          kBoundary + "\"\r\nDate: "));
    EXPECT_THAT(msgtest::HeaderOf(d.data), Not(HasSubstr("Content-Transfer-Encoding")));
    // A blank line precedes each boundary. The quoted-printable file shows '=' as =3D, its CRLFs
    // as =0D=0A and the dot before a line end as =2E, and it ends with a soft break. The closing
    // boundary ends in "--".
    EXPECT_EQ(msgtest::BodyOf(d.data),
              TextPart() + "\r\n" + PartHeader("report.bin", "application/octet-stream", "base64") +
                  Base64Lines(binary_) + "\r\n" +
                  PartHeader("notes.txt", "text/plain", "quoted-printable") +
                  "a=3Db=0D=0Aline two=2E=0D=0A=\r\n"
                  "\r\n--" +
                  kBoundary + "--\r\n");
}

TEST_F(Attachments, SkippedOnlyFileStillClosesTheMultipart) {
    c_.SetEmailFiles({bin_});
    c_.OnBeforeFileOpen = [](TCustomSmtpClient*, int idx, const std::string& name,
                             TSmtpBeforeOpenFileAction& action) {
        EXPECT_EQ(idx, 0);
        EXPECT_THAT(name, HasSubstr("report.bin"));
        // smtpBeforeOpenFileNext skips this file without opening it.
        action = TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNext;
    };
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    // No part is written, but the closing boundary still follows the text part.
    EXPECT_EQ(msgtest::BodyOf(d.data), TextPart() + "\r\n\r\n--" + kBoundary + "--\r\n");
}

TEST_F(Attachments, EventsCanSupplyRenameRetypeAndExtendAPart) {
    c_.SetEmailFiles({bin_, txt_});
    // Counts the OnAfterFileOpen calls for the second file.
    int retries = 0;
    // The first file comes from memory; the second is retried once, then read as text.
    c_.OnFileOpen = [](TCustomSmtpClient*, int idx, const std::string&,
                       std::unique_ptr<platform::TStream>& s) {
        // A stream set here is read instead of the file, so "from memory" goes out in place of
        // report.bin's bytes.
        if (idx == 0)
            s = std::make_unique<platform::TMemoryStream>("from memory");
    };
    c_.OnAfterFileOpen = [&](TCustomSmtpClient*, int idx, const std::string&,
                             const std::exception* e, TSmtpAfterOpenFileAction& action) {
        EXPECT_EQ(e, nullptr);
        // The first call for index 1 asks for a retry. The file is opened again and the handler
        // runs a second time, which is why retries ends at 2.
        if (idx == 1 && retries++ == 0)
            action = TSmtpAfterOpenFileAction::smtpAfterOpenFileRetry;
    };
    c_.OnAttachContentType = [](TCustomSmtpClient*, int idx, std::string& name, std::string& type) {
        // The name and type set here appear in the name and filename parameters and in
        // Content-Type.
        if (idx == 0) {
            name = "renamed.dat";
            type = "application/x-test";
        }
    };
    c_.OnAttachContentTypeEh = [](TCustomSmtpClient*, int idx, std::string&, std::string&,
                                  TSmtpEncoding& enc) {
        // smtpEncodeNone sends the text file unchanged and labels it 7bit.
        if (idx == 1)
            enc = TSmtpEncoding::smtpEncodeNone;
    };
    c_.OnAttachHeader = [](TCustomSmtpClient*, int idx, const std::string&,
                           std::vector<std::string>& lines) {
        // Lines added here follow the part's own header, before its blank line.
        lines.push_back("X-Part: " + std::to_string(idx));
    };
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    const std::string header0 = PartHeader("renamed.dat", "application/x-test", "base64");
    const std::string header1 = PartHeader("notes.txt", "text/plain", "7bit");
    EXPECT_EQ(msgtest::BodyOf(d.data),
              TextPart() + "\r\n" + header0.substr(0, header0.size() - 2) + "X-Part: 0\r\n\r\n" +
                  mime::Base64Encode("from memory") + "\r\n" + "\r\n" + // the retry's line
                  "\r\n" + header1.substr(0, header1.size() - 2) + "X-Part: 1\r\n\r\n" +
                  "a=b\r\nline two.\r\n\r\n--" + kBoundary + "--\r\n");
    EXPECT_EQ(retries, 2);
}

TEST_F(Attachments, OpenErrorCanBeSkippedByTheHandler) {
    c_.SetEmailFiles({bin_, txt_});
    // The file is removed after SetEmailFiles has checked it, so the error only comes when the
    // client opens it during the send.
    std::filesystem::remove(bin_);
    std::string seen;
    c_.OnAfterFileOpen = [&](TCustomSmtpClient*, int, const std::string&, const std::exception* e,
                             TSmtpAfterOpenFileAction& action) {
        // On an error the handler skips the file. Without one, it leaves the action alone.
        if (e) {
            seen = e->what();
            action = TSmtpAfterOpenFileAction::smtpAfterOpenFileNext;
        }
    };
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    EXPECT_THAT(seen, HasSubstr("report.bin"));
    // The skipped file leaves only a blank line. notes.txt goes out as base64, the default
    // attachment encoding, since no handler changes it.
    EXPECT_EQ(msgtest::BodyOf(d.data),
              TextPart() + "\r\n\r\n" + PartHeader("notes.txt", "text/plain", "base64") +
                  mime::Base64Encode("a=b\r\nline two.\r\n") + "\r\n\r\n--" + kBoundary + "--\r\n");
}

TEST_F(Attachments, AbortActionDropsTheSession) {
    c_.SetEmailFiles({bin_});
    c_.OnAfterFileOpen = [](TCustomSmtpClient*, int, const std::string&, const std::exception*,
                            TSmtpAfterOpenFileAction& action) {
        // Abort is chosen for every file, so the send stops in the middle of the data.
        action = TSmtpAfterOpenFileAction::smtpAfterOpenFileAbort;
    };
    // Deliver is given "D:\n" as its second argument. The failure below shows the server saw
    // message data that never ended with the '.' line.
    const auto d = Deliver(c_, "D:\n");
    EXPECT_THAT(d.failures, ElementsAre("message data did not end with '.'"));
    ASSERT_EQ(d.done.size(), 2u);
    // The second completion reports the connection closed, the error message reads as an aborted
    // operation, and the client ends disconnected.
    EXPECT_EQ(d.done[1].code, kErrConnectionClosed);
    EXPECT_EQ(d.errorMessage, "426 Operation aborted.");
    EXPECT_FALSE(c_.IsConnected());
}

// Two messages of the same minute must not share a boundary (a forwarded copy of one inside
// the other would split at it); the readable prefix stays.
TEST(BodyAttachments, BoundaryIsUniquePerMessage) {
    // Fixes the time source, with -180 in the time's second field, and leaves the other two
    // sources null.
    smtp::SetMessageSourcesForTesting({[] {
                                           return TMessageTime{msgtest::kFixedUnixMs, -180};
                                       },
                                       nullptr, nullptr});
    // A subclass only so that PrepareBody can be called from the test through the
    // using-declaration.
    struct Client : TSmtpCli {
        using TSmtpCli::PrepareBody;
    } c;
    msgtest::TempDir dir;
    c.SetEmailFiles({dir.Write("a.txt", "a")});
    // Both calls run on the same client at the same fixed time, so only something per message can
    // tell the two boundaries apart.
    c.PrepareBody();
    const std::string first = c.Boundary();
    c.PrepareBody();
    // The sources are reset before the checks, so a failed expectation cannot leave the fixed
    // clock in place for later tests.
    smtp::SetMessageSourcesForTesting({});
    // The readable prefix and the number before the dot come out the same under the fixed clock.
    // The 16 hex digits after the dot are what differs.
    EXPECT_THAT(first, ::testing::MatchesRegex("= Multipart Boundary 0121191405\\.[0-9A-F]{16}"));
    EXPECT_NE(c.Boundary(), first);
}

TEST_F(Attachments, Base64LinesAre76CharactersExceptTheLast) {
    std::string big;
    // 10000 bytes of (i * 131) >> 3 truncated to char, enough for many base64 lines.
    for (int i = 0; i < 10000; ++i)
        big += static_cast<char>((i * 131) >> 3);
    c_.SetEmailFiles({dir_.Write("big.bin", big)});
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    const std::string body = msgtest::BodyOf(d.data);
    // The part body starts after the blank line that follows filename= and ends before the blank
    // line and the closing boundary. end + 2 keeps the last line's CRLF.
    const std::size_t start = body.find("\r\n\r\n", body.find("filename=")) + 4;
    const std::size_t end = body.find("\r\n\r\n--" + kBoundary + "--");
    const auto lines = Lines(body.substr(start, end + 2 - start));
    // The line count is the encoded length divided by 76, rounded up. 10000 bytes give 13336
    // characters, so 176 lines, the last of 36.
    ASSERT_EQ(lines.size(), (mime::Base64Encode(big).size() + 75) / 76);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        ASSERT_EQ(lines[i].size(), 76u) << i;
    std::string joined;
    for (const auto& l : lines)
        joined += l;
    // Joined without their CRLFs, the lines must decode to the original bytes.
    EXPECT_EQ(mime::Base64Decode(joined), big);
}

TEST_F(Attachments, LongTextLinesAreCutAcrossReadBuffers) {
    // The second line's cut at 998 bytes falls on the first byte of the second 4096-byte read,
    // so the byte read too far must be put back across the refill.
    const std::string text = std::string(3097, 'a') + "\n" + std::string(3000, 'b');
    // The first line is 3097 bytes, cut into 998 + 998 + 998 + 103. With its LF, the second line
    // starts at byte 3098, so its first cut falls at byte 4096.
    c_.SetEmailFiles({dir_.Write("long.txt", text)});
    c_.OnAttachContentTypeEh = [](TCustomSmtpClient*, int, std::string&, std::string&,
                                  TSmtpEncoding& enc) { enc = TSmtpEncoding::smtpEncodeNone; };
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    const std::string body = msgtest::BodyOf(d.data);
    const std::size_t start = body.find("\r\n\r\n", body.find("filename=")) + 4;
    const std::size_t end = body.find("\r\n\r\n--" + kBoundary + "--");
    std::vector<std::size_t> sizes;
    for (const auto& l : Lines(body.substr(start, end + 2 - start)))
        sizes.push_back(l.size());
    // The second line, 3000 bytes with no line end, gives 998 + 998 + 998 + 6. A byte lost at the
    // refill would shorten one of these.
    EXPECT_THAT(sizes, ElementsAre(998, 998, 998, 103, 998, 998, 998, 6));
}

TEST_F(Attachments, NamesStayInsideTheirParameter) {
    // A file name holding a double quote and a newline.
    const std::string odd = dir_.Write("we\"ird\nname.txt", "x");
    c_.SetEmailFiles({odd});
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    // The quote is escaped with a backslash and the newline becomes a space, so the name cannot
    // end the parameter or the header line.
    EXPECT_THAT(msgtest::BodyOf(d.data), HasSubstr("\tname=\"we\\\"ird name.txt\"\r\n"));
    EXPECT_THAT(msgtest::BodyOf(d.data), HasSubstr("\tfilename=\"we\\\"ird name.txt\"\r\n"));
}

TEST_F(Attachments, NonAsciiNameIsEncodedWithout8bit) {
    // Without 8-bit characters, a non-ASCII name goes into the parameter as a utf-8 Q encoded
    // word, with '.' written as =2E.
    c_.SetAllow8bitChars(false);
    c_.SetEmailFiles({dir_.Write("отчёт.txt", "x")});
    const auto d = Deliver(c_);
    ASSERT_THAT(d.failures, IsEmpty());
    EXPECT_THAT(msgtest::BodyOf(d.data),
                HasSubstr("\tname=\"=?utf-8?Q?=D0=BE=D1=82=D1=87=D1=91=D1=82=2Etxt?=\"\r\n"));
}

} // namespace
