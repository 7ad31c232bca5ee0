// The data pump's events against a scripted peer: every message line is one data-sent event,
// in order, after the line went out; and the bytes on the wire stay exactly those of a fixed
// message (text, dot lines, handler lines with line breaks, Base64, quoted-printable and plain
// attachments).

#include "message_session.h"
#include "smtp/body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using msgtest::FixedSources;
using ::testing::IsEmpty;

namespace {

// A message that takes every way a line is made.
void ComposeMixedMessage(TSmtpCli& c, const msgtest::TempDir& dir) {
    c.SetHdrFrom("sender@example.com");
    c.SetHdrTo("rcpt@example.com");
    c.SetHdrSubject("every kind of line");
    c.SetMailMessage({"first", ".dotted", "", "  indented", "last"});
    c.OnGetData = [](TCustomSmtpClient*, int n, char* line, int maxLen, bool& more) {
        static const char* const kLines[] = {"handler\r\n.inner dot", "bare\nline feed", ".x"};
        if (n > 3) {
            more = false;
            return;
        }
        std::snprintf(line, static_cast<std::size_t>(maxLen), "%s", kLines[n - 1]);
    };
    std::string binary;
    for (int i = 0; i < 4000; ++i) // three Base64 chunks, the last one short
        binary += static_cast<char>((i * 7919 + i / 13) & 0xFF);
    std::string qp = "a=b. " + std::string(150, 'q') + "\r\n.start\r\n";
    c.SetEmailFiles({dir.Write("blob.bin", binary), dir.Write("qp.txt", qp),
                     dir.Write("plain.txt", "one\r\n.two\r\n..three\r\n")});
    c.OnAttachContentTypeEh = [](TCustomSmtpClient*, int n, std::string&, std::string&,
                                 TSmtpEncoding& enc) {
        if (n == 1)
            enc = TSmtpEncoding::smtpEncodeQP;
        else if (n == 2)
            enc = TSmtpEncoding::smtpEncodeNone;
    };
}

TEST(PumpEvents, EveryLineIsOneDataSentEventInOrderAndTheWireIsUnchanged) {
    FixedSources fixed;
    msgtest::TempDir dir;
    TSmtpCli c;
    ComposeMixedMessage(c, dir);

    testsupport::ScriptedPeer peer("S: 220 ready\nC: DATA\nS: 354 go ahead\nD:\nS: 250 ok\n");
    testsupport::ClientProbe probe(c);
    ASSERT_TRUE(probe.ConnectTo(peer.PortText()));
    ASSERT_EQ(probe.done.back().code, 0);
    // One log of both events: "> line" when a line is handed to the socket, "sent N" after.
    std::vector<std::string> log;
    c.OnDisplay = [&](TCustomSmtpClient*, const std::string& m) {
        if (m.rfind("> ", 0) == 0)
            log.push_back(m);
    };
    c.OnMessageDataSent = [&](TCustomSmtpClient*, int size) {
        log.push_back("sent " + std::to_string(size));
    };
    c.Data();
    probe.WaitDone(2, 10000);
    c.Abort();
    ASSERT_THAT(peer.Finish(), IsEmpty());
    ASSERT_EQ(probe.done.size(), 2u);
    EXPECT_EQ(probe.done[1].code, 0);

    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), "> DATA");
    EXPECT_EQ(log.back(), "> .");
    std::string wire;
    std::size_t lines = 0;
    for (std::size_t i = 1; i + 1 < log.size(); i += 2) {
        SCOPED_TRACE(log[i]);
        ASSERT_EQ(log[i].rfind("> ", 0), 0u) << "a line before the previous one was sent";
        const std::string line = log[i].substr(2) + "\r\n";
        ASSERT_EQ(log[i + 1], "sent " + std::to_string(line.size()));
        wire += line;
        ++lines;
    }
    EXPECT_EQ(lines * 2 + 2, log.size());
    EXPECT_EQ(wire, peer.Data()) << "what the events report is what the server got";

    // The exact bytes, fixed before the send path was reworked.
    const std::string expected =
        testsupport::FileBytes(std::string(ST_SOURCE_DIR) + "/tests/smtp/data/mixed_message.eml");
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(peer.Data() == expected);
}

} // namespace
