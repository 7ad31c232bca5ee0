// Header composition: the adders of the header-line list, the header block in order, and the
// Date and Message-ID values.

#include "message_session.h"
#include "mime/encodings.h"
#include "smtp/body.h"
#include "smtp/headers.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

using namespace smtp;
using msgtest::FixedSources;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// Returns a header-line list set up for UTF-8 (code page 65001). allow8bit decides whether
// non-ASCII text is written raw or as encoded words, and fold turns on folding to 76 columns.
TSmtpHeaderLines Utf8List(bool allow8bit = true, bool fold = false) {
    TSmtpHeaderLines h;
    h.allow8bitChars = allow8bit;
    h.charSet = "utf-8";
    h.codePage = 65001;
    h.multiByte = true;
    h.foldHeaders = fold;
    h.convertToCharset = true;
    return h;
}

// --- adders ---------------------------------------------------------------------------------

struct AdderCase {
    const char* name;
    bool address; // AddAddressHeader, else AddTextHeader
    const char* header;
    std::string value;
    bool allow8bit;
    // The exact lines the adder must produce, in order. Most values fit on one line.
    std::vector<std::string> lines;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const AdderCase& c, std::ostream* os) {
    *os << c.name;
}

class Adders : public ::testing::TestWithParam<AdderCase> {
protected:
    FixedSources fixed_;
};

// address selects the adder. The whole lines vector is compared, so any extra continuation line
// fails the case.
TEST_P(Adders, WriteTheHeaderLines) {
    const AdderCase& c = GetParam();
    TSmtpHeaderLines h = Utf8List(c.allow8bit);
    if (c.address)
        h.AddAddressHeader(c.header, c.value);
    else
        h.AddTextHeader(c.header, c.value);
    EXPECT_EQ(h.lines, c.lines);
}

// Address lists accept both ',' and ';' between items and write them back joined by ',' with no
// space. Empty items and trailing separators are dropped, quoted names keep their inner commas,
// and '"' and '\\' in a name are backslash-escaped. Without allow8bit, a non-ASCII name becomes a
// Q encoded word that carries the name's UTF-8 bytes. ASCII text stays literal.
INSTANTIATE_TEST_SUITE_P(
    HeaderLines, Adders,
    ::testing::Values(
        AdderCase{"BareAddress", true, "To: ", "a@example.com", true, {"To: a@example.com"}},
        AdderCase{"TwoEntriesWithDisplayName",
                  true,
                  "To: ",
                  "a@example.com; Bob <b@example.com>",
                  true,
                  {"To: a@example.com,\"Bob\" <b@example.com>"}},
        AdderCase{"QuotedNameKeepsItsComma",
                  true,
                  "Cc: ",
                  "\"Doe, John\" <j@example.com>, k@example.com,",
                  true,
                  {"Cc: \"Doe, John\" <j@example.com>,k@example.com"}},
        AdderCase{"QuoteAndBackslashInNameAreEscaped",
                  true,
                  "From: ",
                  "Bob \"B\" Sm\\ith <b@example.com>",
                  true,
                  {"From: \"Bob \\\"B\\\" Sm\\\\ith\" <b@example.com>"}},
        AdderCase{"EmptyItemsAreSkipped",
                  true,
                  "To: ",
                  " ,; a@example.com ;",
                  true,
                  {"To: a@example.com"}},
        AdderCase{"CyrillicNameQuotedWith8bit",
                  true,
                  "From: ",
                  "Иван <i@example.com>",
                  true,
                  {"From: \"Иван\" <i@example.com>"}},
        AdderCase{"CyrillicNameEncodedWithout8bit",
                  true,
                  "From: ",
                  "Иван <i@example.com>",
                  false,
                  {"From: =?utf-8?Q?=D0=98=D0=B2=D0=B0=D0=BD?= <i@example.com>"}},
        // An apostrophe opens no quote: Bob must not vanish into O'Brien's name.
        AdderCase{"ApostropheInNameKeepsLaterItems",
                  true,
                  "To: ",
                  "O'Brien <ob@x.test>, Bob <b@y.test>",
                  true,
                  {"To: \"O'Brien\" <ob@x.test>,\"Bob\" <b@y.test>"}},
        AdderCase{"CommentFormGivesTheDisplayName",
                  true,
                  "From: ",
                  "bob@x.test (Bob Smith)",
                  true,
                  {"From: \"Bob Smith\" <bob@x.test>"}},
        // In a phrase only letters, digits and ! * + - / may stay literal.
        AdderCase{"EncodedNameEncodesPhraseSpecials",
                  true,
                  "To: ",
                  "Иван O'Brien#1 <i@x.test>",
                  false,
                  {"To: =?utf-8?Q?=D0=98=D0=B2=D0=B0=D0=BD_O=27Brien=231?= <i@x.test>"}},
        AdderCase{"EmptySubject", false, "Subject: ", "", true, {"Subject: "}},
        AdderCase{
            "CyrillicSubjectRawWith8bit", false, "Subject: ", "Тест", true, {"Subject: Тест"}},
        AdderCase{"CyrillicSubjectEncodedWithout8bit",
                  false,
                  "Subject: ",
                  "Тест",
                  false,
                  {"Subject: =?utf-8?Q?=D0=A2=D0=B5=D1=81=D1=82?="}},
        AdderCase{"AsciiSubjectNotEncodedWithout8bit",
                  false,
                  "Subject: ",
                  "plain text",
                  false,
                  {"Subject: plain text"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight entries of about 40 characters each cannot fit in 76 columns, so the adder must fold.
// Every continuation line has to start with a tab.
TEST(HeaderLines, FoldedLongAddressListStaysWithin76Columns) {
    FixedSources fixed;
    TSmtpHeaderLines h = Utf8List(true, true);
    std::string list;
    for (int i = 0; i < 8; ++i)
        list += (i ? ", " : "") + std::string("Person ") + std::to_string(i) + " <person" +
                std::to_string(i) + "@example.com>";
    h.AddAddressHeader("To: ", list);
    ASSERT_GT(h.lines.size(), 1u);
    EXPECT_EQ(h.lines[0].rfind("To: ", 0), 0u);
    // Rebuilds the logical line: the tab of each continuation is replaced by one space, and
    // everything else is kept.
    std::string unfolded;
    for (std::size_t i = 0; i < h.lines.size(); ++i) {
        EXPECT_LE(h.lines[i].size(), 76u) << h.lines[i];
        if (i > 0) {
            EXPECT_EQ(h.lines[i][0], '\t') << h.lines[i];
            unfolded += ' ';
        }
        unfolded += h.lines[i].substr(i > 0 ? 1 : 0);
    }
    // Cut only after commas, spaces or ">": no address is broken.
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(unfolded.find("\"Person " + std::to_string(i) + "\" <person" + std::to_string(i) +
                                "@example.com>"),
                  std::string::npos)
            << unfolded;
}

// Decodes one encoded word ("=?charset?Q?...?=" or "...?B?...?="); empty when it is none.
std::string DecodeWord(const std::string& word) {
    // Group 1 captures the encoding letter and group 2 the encoded text. The charset is matched
    // but not checked, and anything other than a whole single word gives no match.
    static const std::regex kWord(R"(=\?[^?]+\?([BQ])\?([^?]*)\?=)");
    std::smatch m;
    if (!std::regex_match(word, m, kWord))
        return {};
    const std::string text = m[2];
    if (m[1] == "B")
        return mime::Base64Decode(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_')
            out += ' ';
        else if (text[i] == '=' && i + 2 < text.size() + 0) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += text[i];
    }
    return out;
}

// Walks the bytes as UTF-8 sequences. A lead byte from 0x80 to 0xBF (a stray continuation byte), a
// sequence running past the end, or a following byte that is not 10xxxxxx makes the string
// incomplete.
bool IsWholeUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length. For example, 0xD0 (Cyrillic) means 2 bytes and
        // 0xE2 means 3.
        const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// RFC 2047: no encoded word over 75 characters, each decodable alone, no character split, and
// no header line over 998 bytes, whether folding or not.
TEST(HeaderLines, LongEncodedValuesAreShortWholeWords) {
    // 200 characters with a space at every i % 7 == 6 gives 28 spaces and 172 'Ж' of 2 bytes each,
    // so 372 bytes in all. That is far more than one 75-character word can hold.
    FixedSources fixed;
    std::string subject;
    for (int i = 0; i < 200; ++i)
        subject += i % 7 == 6 ? " " : "Ж";
    for (char letter : {'Q', 'B'}) {
        for (bool fold : {false, true}) {
            SCOPED_TRACE(testing::Message() << letter << " fold " << fold);
            TSmtpHeaderLines h = Utf8List(false, fold);
            h.encodingLetter = letter;
            h.AddTextHeader("Subject: ", subject);
            std::string decoded;
            std::size_t words = 0;
            // The header name is removed from the first line only. Continuation tabs count as
            // white space for >>, so every remaining token must be an encoded word.
            for (std::size_t i = 0; i < h.lines.size(); ++i) {
                std::string line = h.lines[i];
                EXPECT_LE(line.size(), 998u);
                if (i == 0) {
                    ASSERT_EQ(line.rfind("Subject: ", 0), 0u);
                    line.erase(0, 9);
                }
                std::istringstream in(line);
                for (std::string word; in >> word; ++words) {
                    EXPECT_LE(word.size(), 75u) << word;
                    const std::string bytes = DecodeWord(word);
                    EXPECT_FALSE(bytes.empty()) << word;
                    EXPECT_TRUE(IsWholeUtf8(bytes)) << word;
                    // White space between adjacent encoded words is dropped on decoding. The
                    // concatenation therefore equals the subject only if the subject's own spaces
                    // are encoded inside the words.
                    decoded += bytes;
                }
            }
            EXPECT_GT(words, 1u);
            EXPECT_EQ(decoded, subject);
            for (const std::string& line : h.lines)
                EXPECT_LE(line.size(), fold ? 76u : 998u);
        }
    }
}

// Without FoldHeaders a header still never passes 998 bytes: an address list is folded between
// its items, a text before white space (unfolding gives the text back), and a value that cannot
// be folded is refused rather than cut.
TEST(HeaderLines, OverlongHeadersAreFoldedWhateverFoldHeadersSays) {
    // 150 entries of about 35 characters make roughly 5 KB, several times the 998-byte limit.
    FixedSources fixed;
    std::string list;
    for (int i = 0; i < 150; ++i)
        list += (i ? ", " : "") + std::string("Pat O'Neil ") + std::to_string(i) + " <p" +
                std::to_string(i) + "@example.com>";
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += (i ? " " : "") + std::string("Тест") + std::to_string(i);
    // Joins the lines with nothing removed and checks each one against 998 bytes. Without folding,
    // the test expects the joined text to equal the original, so each split must leave its white
    // space at the start of the next line.
    const auto unfold = [](const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& l : lines) {
            EXPECT_LE(l.size(), 998u);
            out += l;
        }
        return out;
    };
    for (bool fold : {false, true}) {
        SCOPED_TRACE(fold);
        TSmtpHeaderLines to = Utf8List(true, fold);
        to.AddAddressHeader("To: ", list);
        EXPECT_GT(to.lines.size(), 1u);
        const std::string all = unfold(to.lines);
        // Only the unfolded form is checked for whole entries. When folding, added tabs change the
        // joined text, so the count of '@' is what shows that each address appears exactly once.
        for (int i = 0; !fold && i < 150; ++i)
            EXPECT_NE(all.find("\"Pat O'Neil " + std::to_string(i) + "\" <p" + std::to_string(i) +
                               "@example.com>"),
                      std::string::npos)
                << i;
        EXPECT_EQ(std::count(all.begin(), all.end(), '@'), 150);

        TSmtpHeaderLines subject = Utf8List(true, fold);
        subject.AddTextHeader("Subject: ", text);
        EXPECT_GT(subject.lines.size(), 1u);
        if (!fold) {
            EXPECT_EQ(unfold(subject.lines), "Subject: " + text);
        }

        TSmtpHeaderLines solid = Utf8List(true, fold);
        // 1500 bytes without white space have no place to fold. The adder must throw SmtpException
        // rather than cut the value.
        EXPECT_THROW(solid.AddTextHeader("Subject: ", std::string(1500, 'z')), SmtpException);
    }
}

// The text is split at CRLF, and a trailing CRLF adds no empty line. A following line that does
// not start with white space gets a tab, so "Bcc:" stays part of the Subject instead of starting a
// new header.
TEST(HeaderLines, FoldedLinesAreContinuationsOnly) {
    TSmtpHeaderLines h;
    h.AddFoldedLines("Subject: =?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=\r\nBcc: x@example.com\r\n");
    EXPECT_THAT(h.lines,
                ElementsAre("Subject: =?utf-8?Q?a?=", "\t=?utf-8?Q?b?=", "\tBcc: x@example.com"));
}

// --- the header block -------------------------------------------------------------------------

class HeaderBlock : public ::testing::Test {
protected:
    FixedSources fixed_;
    TSmtpCli c_;
};

// Every field is set, to fix the full order. The handler's line comes after the built-in lines and
// before the final empty string that ends the block.
TEST_F(HeaderBlock, AllFieldsInOrder) {
    c_.SetHdrReplyTo(" reply@example.com ");
    c_.SetHdrReturnPath("bounce@example.com");
    c_.SetHdrFrom("Sender Name <from@example.com>");
    c_.SetHdrTo("to@example.com");
    c_.SetHdrCc("cc@example.com");
    c_.SetHdrSubject("  Subject text  ");
    c_.SetHdrSender("agent@example.com");
    c_.SetHdrPriority(TSmtpPriority::smtpPriorityHighest);
    c_.SetConfirmReceipt(true);
    c_.SetContentType(TSmtpContentType::smtpHtml);
    c_.SetCharSet("UTF-8");
    c_.OnProcessHeader = [](TCustomSmtpClient*, TSmtpHeaderLines& h) {
        h.lines.push_back("X-Added: by handler");
    };
    c_.BuildHeaderLines();
    EXPECT_THAT(
        c_.HeaderList()->lines,
        ElementsAre("Reply-To: reply@example.com", "Return-Path: bounce@example.com",
                    "From: \"Sender Name\" <from@example.com>", "To: to@example.com",
                    "Cc: cc@example.com", "Subject: Subject text", "Sender: agent@example.com",
                    "Mime-Version: 1.0", "Content-Type: text/html; charset=\"utf-8\"",
                    "Date: " + msgtest::kFixedDate, "X-Priority: 1", "Priority: urgent",
                    "X-MSMail-Priority: High", "Message-ID: <" + msgtest::kFixedMessageId + ">",
                    "Disposition-Notification-To: \"Sender Name\" <from@example.com>",
                    "X-Mailer: Orm SMTP Component V8.8", "X-Added: by handler", ""));
    // Address properties are trimmed in place, the subject only for use.
    EXPECT_EQ(c_.HdrReplyTo(), "reply@example.com");
    EXPECT_EQ(c_.HdrSubject(), "  Subject text  ");
    // MessageId() returns the same identifier written into the Message-ID line.
    EXPECT_EQ(c_.MessageId(), msgtest::kFixedMessageId);
}

// Unset Reply-To, To and Cc write no line, but Subject is written even when empty. Sender repeats
// From, and an empty XMailer drops the X-Mailer line. No priority lines appear.
TEST_F(HeaderBlock, MinimalMessageRepeatsFromAsSender) {
    c_.SetHdrFrom("from@example.com");
    c_.SetXMailer("");
    c_.BuildHeaderLines();
    EXPECT_THAT(c_.HeaderList()->lines,
                ElementsAre("From: from@example.com", "Subject: ", "Sender: from@example.com",
                            "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"utf-8\"",
                            "Date: " + msgtest::kFixedDate,
                            "Message-ID: <" + msgtest::kFixedMessageId + ">", ""));
}

// With own headers the block is left empty, and OnProcessHeader is not called either.
TEST_F(HeaderBlock, OwnHeadersComposeNothing) {
    c_.SetHdrFrom("from@example.com");
    c_.SetHdrSubject("ignored");
    c_.SetOwnHeaders(true);
    bool processed = false;
    c_.OnProcessHeader = [&](TCustomSmtpClient*, TSmtpHeaderLines&) { processed = true; };
    c_.BuildHeaderLines();
    EXPECT_THAT(c_.HeaderList()->lines, IsEmpty());
    EXPECT_FALSE(processed);
}

struct PriorityCase {
    TSmtpPriority priority;
    std::vector<std::string> lines;
};

// Priorities 1 and 2 map to urgent/High, 3 to Normal, and 4 and 5 to non-urgent/Low.
// smtpPriorityNone writes nothing, so Message-ID must directly follow Date.
TEST_F(HeaderBlock, PriorityLinesFollowTheDate) {
    const PriorityCase cases[] = {
        {TSmtpPriority::smtpPriorityHighest,
         {"X-Priority: 1", "Priority: urgent", "X-MSMail-Priority: High"}},
        {TSmtpPriority::smtpPriorityHigh,
         {"X-Priority: 2", "Priority: urgent", "X-MSMail-Priority: High"}},
        {TSmtpPriority::smtpPriorityNormal,
         {"X-Priority: 3", "Priority: Normal", "X-MSMail-Priority: Normal"}},
        {TSmtpPriority::smtpPriorityLow,
         {"X-Priority: 4", "Priority: non-urgent", "X-MSMail-Priority: Low"}},
        {TSmtpPriority::smtpPriorityLowest,
         {"X-Priority: 5", "Priority: non-urgent", "X-MSMail-Priority: Low"}},
        {TSmtpPriority::smtpPriorityNone, {}},
    };
    for (const auto& pc : cases) {
        FixedSources fixed; // a fresh message identifier per case
        c_.SetHdrPriority(pc.priority);
        c_.BuildHeaderLines();
        const auto& lines = c_.HeaderList()->lines;
        const auto date = std::find(lines.begin(), lines.end(), "Date: " + msgtest::kFixedDate);
        ASSERT_NE(date, lines.end());
        std::vector<std::string> between(date + 1, date + 1 + static_cast<long>(pc.lines.size()));
        EXPECT_EQ(between, pc.lines) << static_cast<int>(pc.priority);
        // The line right after the expected priority lines must be Message-ID, which proves
        // nothing else was inserted between them.
        EXPECT_EQ(*(date + 1 + static_cast<long>(pc.lines.size())),
                  "Message-ID: <" + msgtest::kFixedMessageId + ">");
    }
}

TEST(HeaderConversion, LocalCodePageTextIsConvertedToTheTargetCharset) {
    FixedSources fixed(1251);
    TSmtpCli c;
    c.SetCharSet("utf-8");
    // With conversion on, the header bytes are read in the local code page and written as UTF-8,
    // so the Windows-1251 bytes below come out as Cyrillic.
    c.SetConvertToCharset(true);
    c.SetHdrSubject("\xD2\xE5\xF1\xF2"); // "Тест" in Windows-1251
    c.SetHdrFrom("\xC8\xE2\xE0\xED <i@example.com>");
    c.BuildHeaderLines();
    const auto& lines = c.HeaderList()->lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Subject: Тест"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "From: \"Иван\" <i@example.com>"), lines.end());

    // Without conversion the bytes go out as they are, labelled with the charset asked for.
    c.SetConvertToCharset(false);
    c.SetAllow8bitChars(false);
    c.BuildHeaderLines();
    // Index 1 is the Subject, because From is the only line before it here. The unconverted
    // Windows-1251 bytes are Q-encoded as they are and labelled utf-8.
    EXPECT_EQ(c.HeaderList()->lines[1], "Subject: =?utf-8?Q?=D2=E5=F1=F2?=");
}

// --- Date and Message-ID ------------------------------------------------------------------------

TEST(MessageValues, ZoneSuffix) {
    // The argument is in minutes with the sign reversed: -180 gives +0300 and 300 gives -0500.
    // Minutes are kept, so -330 gives +0530 and -765 gives +1245.
    EXPECT_EQ(ZoneSuffix(-180), "+0300");
    EXPECT_EQ(ZoneSuffix(0), "+0000");
    EXPECT_EQ(ZoneSuffix(300), "-0500");
    EXPECT_EQ(ZoneSuffix(-330), "+0530");
    EXPECT_EQ(ZoneSuffix(-765), "+1245");
}

// The offset uses ZoneSuffix's sign. 300 subtracts 5 hours, so 03:04:05 on the 21st becomes
// 22:04:05 on Sunday the 20th. -330 adds 5:30, giving 08:34:05.
TEST(MessageValues, FormatRfcDateUsesTheLocalDayAndEnglishNames) {
    // 2019-01-21 03:04:05 UTC is still Sunday the 20th in UTC-5.
    const std::int64_t ms = 1548039845000;
    EXPECT_EQ(FormatRfcDate({ms, 300}), "Sun, 20 Jan 2019 22:04:05 -0500");
    EXPECT_EQ(FormatRfcDate({ms, 0}), "Mon, 21 Jan 2019 03:04:05 +0000");
    EXPECT_EQ(FormatRfcDate({ms, -330}), "Mon, 21 Jan 2019 08:34:05 +0530");
    // Single-digit day without a leading zero, all months spelt in English.
    EXPECT_EQ(FormatRfcDate({1567296000000, 0}), "Sun, 1 Sep 2019 00:00:00 +0000");
    EXPECT_EQ(FormatRfcDate({1577836799000, 0}), "Tue, 31 Dec 2019 23:59:59 +0000");
}

TEST(MessageValues, MessageIdIsUtcTimeRandomPartAndHost) {
    {
        // UTC time whatever the local zone.
        FixedSources fixed(65001, 300);
        EXPECT_EQ(NewMessageId(), msgtest::kFixedMessageId);
        EXPECT_EQ(BoundaryTimeText(MessageTimeNow()), "0121190605");
    }
    const std::string id = NewMessageId();
    // The identifier is 17 digits, a dot, 16 upper-case hex digits, then "@" and the host.
    EXPECT_THAT(id, MatchesRegex("[0-9]{17}\\.[0-9A-F]{16}@.+"));
    EXPECT_EQ(id.substr(id.find('@') + 1), net::TWSocket::LocalHostName());
    // substr(18, 16) skips the 17 digits and the dot to take the random part. Two calls in a row
    // must give different values.
    EXPECT_NE(NewMessageId().substr(18, 16), id.substr(18, 16));
}

} // namespace
