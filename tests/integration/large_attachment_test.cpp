// Attachments far larger than one read of the attachment reader (64 KiB), sent to a real server
// and read back by Python's email package: every byte must arrive, in order, across each refill.

#include "integration/decoded_message.h"
#include "smtp/sync_client.h"
#include "support/real_server.h"
#include "support/temp_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>

using namespace smtp;
using ::testing::ElementsAre;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// Sends one message with these files and returns what the parser decoded.
testsupport::Decoded SendFiles(const testsupport::RealSmtpServer& server,
                               const std::vector<std::string>& files,
                               std::function<void(TSyncSmtpCli&)> more = {}) {
    TSyncSmtpCli c;
    c.SetHost("127.0.0.1");
    c.SetPort(server.PortText());
    c.SetSignOn("client.test");
    c.SetFromName("from@example.com");
    c.SetRcptName({"to@example.com"});
    c.SetHdrFrom("from@example.com");
    c.SetHdrTo("to@example.com");
    c.SetHdrSubject("Large attachment");
    c.SetMailMessage({"See the attachment."});
    c.SetEmailFiles(files);
    if (more)
        more(c);
    EXPECT_TRUE(c.ConnectSync()) << c.ErrorMessage();
    EXPECT_TRUE(c.EhloSync()) << c.ErrorMessage();
    EXPECT_TRUE(c.MailFromSync()) << c.ErrorMessage();
    EXPECT_TRUE(c.RcptToSync()) << c.ErrorMessage();
    EXPECT_TRUE(c.DataSync()) << c.ErrorMessage();
    EXPECT_TRUE(c.QuitSync()) << c.ErrorMessage();
    testsupport::Decoded d = testsupport::ParseWithPython(server.Folder() + "/1.eml");
    EXPECT_THAT(d["exit"], ElementsAre("0"));
    EXPECT_THAT(d["defect"], ::testing::IsEmpty());
    return d;
}

// Where the first difference is, for a readable failure instead of two 300 KB dumps.
std::string FirstDifference(const std::string& got, const std::string& want) {
    if (got == want)
        return "";
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "sizes " + std::to_string(got.size()) + " / " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(i) + " (read " +
           std::to_string(i / kReadSize) + ", offset " + std::to_string(i % kReadSize) + ")";
}

TEST(LargeAttachment, RandomBinaryArrivesByteExact) {
    std::mt19937 random(20260101);
    std::string binary(300 * 1000, '\0');
    for (char& b : binary)
        b = static_cast<char>(random());
    testsupport::TempDir dir;
    testsupport::RealSmtpServer server;
    testsupport::Decoded d = SendFiles(server, {dir.Write("random.bin", binary)});
    EXPECT_THAT(d["attachment-name"], ElementsAre("random.bin"));
    ASSERT_EQ(d["attachment-data"].size(), 1u);
    EXPECT_EQ(FirstDifference(d["attachment-data"][0], binary), "");
}

// A text sent as it is (no transfer encoding) is cut into 998-byte lines; the cut reads one
// byte too far and puts it back. Here that byte is the first one of the second read, and later
// refills fall at other places inside long lines.
TEST(LargeAttachment, TextLinesCutAcrossRefillsLoseNothing) {
    std::string text;
    for (int i = 0; i < 645; ++i)
        text += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    text += std::string(37, 'x') + "\n";
    ASSERT_EQ(text.size() + 998, kReadSize); // the long line's 999th byte opens the next read
    std::mt19937 random(7);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    auto longLine = [&](std::size_t n) {
        std::string line;
        for (std::size_t k = 0; k < n; ++k)
            line += alphabet[random() % alphabet.size()];
        return line;
    };
    text += longLine(2500) + "\n";
    while (text.size() < 200 * 1000)
        text += longLine(1 + random() % 3000) + "\n";

    // What the reader must see: every line longer than 998 bytes broken after each 998.
    std::vector<std::string> expected;
    for (const auto& l : testsupport::SplitLines(text))
        for (std::size_t at = 0; at == 0 || at < l.size(); at += 998)
            expected.push_back(l.substr(at, 998));

    testsupport::TempDir dir;
    testsupport::RealSmtpServer server;
    testsupport::Decoded d = SendFiles(server, {dir.Write("long.txt", text)}, [](TSyncSmtpCli& c) {
        c.OnAttachContentTypeEh = [](TCustomSmtpClient*, int, std::string&, std::string&,
                                     TSmtpEncoding& enc) { enc = TSmtpEncoding::smtpEncodeNone; };
    });
    ASSERT_EQ(d["attachment-data"].size(), 1u);
    const std::vector<std::string> got = testsupport::SplitLines(d["attachment-data"][0]);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "line " << i;
}

} // namespace
