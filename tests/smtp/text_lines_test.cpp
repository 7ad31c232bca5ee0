// The text of MailMessage as it reaches the server when it is read line by line from the
// caller's list, and message lines sent in batches: the bytes on the wire and the data-sent
// events stay those of one line at a time.

#include "message_session.h"
#include "smtp/body.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using msgtest::Deliver;
using msgtest::FixedSources;
using ::testing::IsEmpty;

namespace {

struct TextCase {
    const char* name;
    std::vector<std::string> lines;
    std::string body; // the message body on the wire
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kA998(998, 'a');
const std::string kB999(999, 'b');

const TextCase kTextCases[] = {
    // Each entry's breaks are its own: a CR ending one entry and an LF starting the next are
    // two breaks, not one CR LF.
    {"CrEndsOneEntryLfStartsTheNext", {"a\r", "\nb"}, "a\r\n\r\n\r\nb\r\n"},
    {"BareCrBareLfAndCrLfInsideAnEntry", {"a\rb\nc\r\n\r\nd"}, "a\r\nb\r\nc\r\n\r\nd\r\n"},
    {"EntryEndingWithABreakAddsAnEmptyLine", {"end\r\n"}, "end\r\n\r\n"},
    {"DotsAfterABreakAndAloneAreStuffed", {"x\r\n.y", ".", ".."}, "x\r\n..y\r\n..\r\n...\r\n"},
    {"IndentedDotIsTrimmedThenStuffed", {"  .indented  ", "\t"}, "..indented\r\n\r\n"},
    {"EmptyEntries", {"", "", "z"}, "\r\n\r\nz\r\n"},
    // 998 bytes is one wire line; one more is cut, and the rest is a line of its own.
    {"PiecesAroundTheWireLimit",
     {"x\r\n" + kA998 + "\r\n" + kB999 + "\r\n.z"},
     "x\r\n" + kA998 + "\r\n" + std::string(998, 'b') + "\r\nb\r\n..z\r\n"},
    {"LongPieceCutAtItsLastBlank",
     {std::string(990, 'c') + " " + std::string(20, 'd'), ".after"},
     std::string(990, 'c') + "\r\n" + std::string(20, 'd') + "\r\n..after\r\n"},
};

class MailMessageText : public ::testing::TestWithParam<TextCase> {};

// The same ASCII text also goes the way of a converted text (one prepared string), which must
// put the same bytes on the wire.
TEST_P(MailMessageText, ReachesTheServerAsTheJoinedTextWould) {
    const TextCase& tc = GetParam();
    for (const bool converted : {false, true}) {
        SCOPED_TRACE(converted ? "converted" : "read in place");
        FixedSources fixed;
        TSmtpCli c;
        c.SetHdrFrom("a@example.com");
        if (converted) {
            c.SetCharSet("iso-8859-1");
            c.SetConvertToCharset(true);
        }
        c.SetMailMessage(tc.lines);
        const auto d = Deliver(c);
        ASSERT_THAT(d.failures, IsEmpty());
        EXPECT_EQ(d.requestError, 0);
        EXPECT_EQ(msgtest::BodyOf(d.data), tc.body);
    }
}

TEST(MailMessageText, PreparedTextIsTheLinesJoinedWithEveryBreakACrLf) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetHdrFrom("a@example.com");
    c.SetMailMessage({"a\rb", "c\n", ".d"});
    const auto d = Deliver(c);
    ASSERT_THAT(d.failures, IsEmpty());
    EXPECT_EQ(c.MessageText().Text(), "a\r\nb\r\nc\r\n\r\n.d\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, MailMessageText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A message of several batches: text lines and OnGetData lines of every length up to the wire
// limit, all starting with ".", so that batch ends fall on stuffed lines of all sizes.
TEST(BatchedLines, EveryLineOnceInOrderWithItsOwnDataSentEvent) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetHdrFrom("a@example.com");
    std::vector<std::string> text;
    std::string expected;
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < 600 * 1024; ++i) {
        const std::string line = "." + std::string(i % 998, static_cast<char>('a' + i % 26));
        text.push_back(line);
        expected += "." + line + "\r\n";
        bytes += line.size() + 3;
    }
    c.SetMailMessage(text);
    std::vector<std::string> fromHandler;
    for (std::size_t i = 0; i < 3000; ++i)
        fromHandler.push_back(".h" + std::to_string(i) + std::string(i % 700, 'x'));
    for (const std::string& l : fromHandler)
        expected += "." + l + "\r\n";
    c.OnGetData = [&](TCustomSmtpClient*, int n, char* line, int, bool& more) {
        if (static_cast<std::size_t>(n) > fromHandler.size()) {
            more = false;
            return;
        }
        std::strcpy(line, fromHandler[static_cast<std::size_t>(n) - 1].c_str());
    };

    testsupport::ScriptedPeer peer("S: 220 ready\nC: DATA\nS: 354 go ahead\nD:\nS: 250 ok\n");
    testsupport::ClientProbe probe(c);
    ASSERT_TRUE(probe.ConnectTo(peer.PortText()));
    ASSERT_EQ(probe.done.back().code, 0);
    // "> line" when a line is handed to the socket, "sent N" when its event fires.
    std::vector<std::string> log;
    c.OnDisplay = [&](TCustomSmtpClient*, const std::string& m) {
        if (m.rfind("> ", 0) == 0)
            log.push_back(m);
    };
    c.OnMessageDataSent = [&](TCustomSmtpClient*, int size) {
        log.push_back("sent " + std::to_string(size));
    };
    c.Data();
    probe.WaitDone(2, 20000);
    c.Abort();
    ASSERT_THAT(peer.Finish(), IsEmpty());
    ASSERT_EQ(probe.done.size(), 2u);
    EXPECT_EQ(probe.done[1].code, 0);
    EXPECT_EQ(msgtest::BodyOf(peer.Data()), expected);

    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), "> DATA");
    EXPECT_EQ(log.back(), "> .");
    std::string wire;
    for (std::size_t i = 1; i + 1 < log.size(); i += 2) {
        ASSERT_EQ(log[i].rfind("> ", 0), 0u) << "a line before the previous one was sent: " << i;
        const std::string line = log[i].substr(2) + "\r\n";
        ASSERT_EQ(log[i + 1], "sent " + std::to_string(line.size())) << i;
        wire += line;
    }
    EXPECT_EQ(log.size() % 2, 0u);
    EXPECT_TRUE(wire == peer.Data()) << "what the events report is what the server got";
}

} // namespace
