// Local output (SendToFile, CalcMsgSize) with a stand-in message source, so that the file and
// count rules are checked apart from how the real pump composes the message.

#include "smtp/client_core.h"
#include "support/client_dialogue.h"
#include "support/client_probe.h"
#include "support/temp_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::ClientProbe;
using testsupport::RunLoopUntil;

namespace {

using testsupport::FileBytes;
using testsupport::TempDir;

// Produces `lines` as the message: stuffs a leading dot and hands each line over the way the
// pump does in stream mode, then ends the local output.
class ListClient : public TCustomSmtpClient {
public:
    using TCustomSmtpClient::StartChain;
    using TCustomSmtpClient::StepBit;

    // The message to produce, one entry per line, without CR LF.
    std::vector<std::string> lines;
    // How many lines have been handed over so far; the tests read it to see where output stopped.
    std::size_t produced = 0;

protected:
    // Reset at the start of each request, so the same client can count the message and then write
    // it again.
    void PrepareBody() override { produced = 0; }
    // Each call hands over at most one line. The first SendToFile test shows that one line is
    // produced before the call returns, and the rest one per turn of the message loop.
    void DataPump() override {
        if (produced < lines.size()) {
            std::string line = lines[produced++];
            // Stuffs the dot the way the socket would get it, so the count includes it; the file
            // test still expects the line without it.
            if (!line.empty() && line[0] == '.')
                line.insert(0, ".");
            lastLineSize_ = static_cast<int>(line.size());
            WriteLineToFile(line.data(), line.size());
            return;
        }
        // Once the lines run out, the next call ends the local output instead of writing.
        FinishFileOutput();
    }
};

const std::vector<std::string> kMessage = {"Subject: test", "", ".hidden", ".", "last line"};
// Bytes on the wire for kMessage: stuffed lines plus CR LF each.
constexpr std::int64_t kWireSize = 13 + 2 + 0 + 2 + 8 + 2 + 2 + 2 + 9 + 2;

TEST(SendToFile, WritesTheLinesBeforeStuffingAndEndsWith200) {
    TempDir dir;
    const std::string name = dir.File("message.eml");
    {
        std::ofstream old(name);
        // Content that is longer than the message shows that the file is truncated, not
        // overwritten in place.
        old << std::string(500, 'x'); // an existing file is replaced
    }
    ListClient client;
    ClientProbe probe(client);
    client.lines = kMessage;
    client.SetSendMode(TSmtpSendMode::smtpToStream);
    std::vector<int> sizes;
    client.OnMessageDataSent = [&](TCustomSmtpClient*, int size) { sizes.push_back(size); };
    int closing = 0;
    client.OnBeforeFileClose = [&](TCustomSmtpClient*) { ++closing; };

    // Stream mode is set just above because SendToFile refuses the default socket mode.
    client.SendToFile(name);
    EXPECT_EQ(client.State(), TSmtpState::smtpInternalBusy);
    EXPECT_EQ(client.produced, 1u) << "one line per turn of the message loop";
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].rq, TSmtpRequest::smtpToFile);
    EXPECT_EQ(probe.done[0].code, 0);
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    EXPECT_EQ(client.LastResponse(), "200 Message sent to file");
    EXPECT_EQ(client.ReplyCode(), 200);
    EXPECT_THAT(probe.commands, ElementsAre("SendToFile"));
    EXPECT_THAT(probe.display, ElementsAre("> SendToFile"));
    EXPECT_THAT(probe.responses, ElementsAre("200 Message sent to file"));
    EXPECT_THAT(sizes, ElementsAre(15, 2, 10, 4, 11));
    EXPECT_EQ(closing, 1);
    // The file still holds the lines with the stuffed dots removed, 40 bytes in all.
    EXPECT_EQ(FileBytes(name), "Subject: test\r\n\r\n.hidden\r\n.\r\nlast line\r\n");
    // SendToFile leaves the caller's mode as it found it.
    EXPECT_EQ(client.SendMode(), TSmtpSendMode::smtpToStream);
}

TEST(SendToFile, RefusedStartsLeaveNoFile) {
    TempDir dir;
    const std::string name = dir.File("never.eml");
    ListClient client;
    ClientProbe probe(client);

    // The SmtpException handler comes first, so an SmtpException would fail there instead of
    // passing as a platform::Exception.
    try { // the default mode goes to the socket
        client.SendToFile(name);
        FAIL() << "no exception";
    } catch (const SmtpException&) {
        FAIL() << "a plain exception is expected";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.ClassName(), "Exception");
        EXPECT_STREQ(e.what(), "SendToFile requires SendMode smtpToStream");
    }
    client.SetSendMode(TSmtpSendMode::smtpToStream);
    try {
        client.SendToFile("");
        FAIL() << "no exception";
    } catch (const SmtpException&) {
        FAIL() << "a plain exception is expected";
    } catch (const platform::Exception& e) {
        EXPECT_STREQ(e.what(), "File name not specified");
    }
    try {
        // A path inside directories that do not exist makes creating the file fail with
        // EFCreateError.
        client.SendToFile(dir.File("no/such/dir/x.eml"));
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.ClassName(), "EFCreateError");
    }
    // None of the three refusals created the file, left the client busy, started a request or sent
    // a command.
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    RunLoopUntil([] { return false; }, 50);
    EXPECT_THAT(probe.done, IsEmpty());
    EXPECT_THAT(probe.commands, IsEmpty());
}

TEST(SendToFile, WhileBusyRaisesNotReady) {
    TempDir dir;
    ListClient client;
    ClientProbe probe(client);
    client.lines = kMessage;
    client.SetSendMode(TSmtpSendMode::smtpToStream);
    // The first request is still running when the second call arrives.
    client.SendToFile(dir.File("first.eml"));
    try {
        client.SendToFile(dir.File("second.eml"));
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "SMTP component not ready");
    }
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("second.eml")));
    // The 42 wire bytes, minus the two stuffed dots of ".hidden" and ".", give 40 bytes in the
    // file.
    EXPECT_EQ(FileBytes(dir.File("first.eml")).size(), static_cast<std::size_t>(kWireSize - 2));
}

// Writing fails on a full device: at once for a message larger than the file buffer, or only
// when the last buffered bytes are written at the end. Either way the request fails.
struct FullCase {
    const char* name;
    std::size_t lines;
    std::size_t lineLength;
    // Whether the write fails before every line has been produced.
    bool stopsEarly;
};

class SendToFileOnFullDevice : public ::testing::TestWithParam<FullCase> {};

TEST_P(SendToFileOnFullDevice, EndsWith500AndStopsTheMessage) {
    const FullCase& c = GetParam();
    ListClient client;
    ClientProbe probe(client);
    // FailsAtTheEnd writes 3 × 22 = 66 bytes. FailsMidway writes 100 × 2002 = 200200 bytes.
    client.lines.assign(c.lines, std::string(c.lineLength, 'a'));
    client.SetSendMode(TSmtpSendMode::smtpToStream);
    // Every write to /dev/full fails because the device reports no space left.
    client.SendToFile("/dev/full");
    ASSERT_TRUE(probe.WaitDone());
    RunLoopUntil([] { return false; }, 50);
    ASSERT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(probe.done[0].rq, TSmtpRequest::smtpToFile);
    EXPECT_EQ(probe.done[0].code, 500);
    // The request's code, RequestError, LastResponse and ErrorMessage all carry the same failure.
    EXPECT_EQ(client.RequestError(), 500);
    EXPECT_THAT(client.LastResponse(), StartsWith("500 EWriteError "));
    EXPECT_EQ(client.ErrorMessage(), client.LastResponse());
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    // When the write fails midway, the remaining lines are never produced. Otherwise every line is
    // produced and the failure comes from the final write.
    if (c.stopsEarly)
        EXPECT_LT(client.produced, c.lines);
    else
        EXPECT_EQ(client.produced, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendToFileOnFullDevice,
                         ::testing::Values(FullCase{"FailsAtTheEnd", 3, 20, false},
                                           FullCase{"FailsMidway", 100, 2000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendToFile, AbortFromAHandlerStopsTheOutput) {
    TempDir dir;
    ListClient client;
    ClientProbe probe(client);
    client.lines = kMessage;
    client.SetSendMode(TSmtpSendMode::smtpToStream);
    int sent = 0;
    // Aborting inside the second report stops the output after two lines.
    client.OnMessageDataSent = [&](TCustomSmtpClient* c, int) {
        if (++sent == 2)
            c->Abort();
    };
    client.SendToFile(dir.File("cut.eml"));
    ASSERT_TRUE(probe.WaitDone());
    // The longer wait shows that no second completion follows the abort.
    RunLoopUntil([] { return false; }, 100);
    EXPECT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(client.produced, 2u);
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    // Only the two produced lines reach the file.
    EXPECT_EQ(FileBytes(dir.File("cut.eml")), "Subject: test\r\n\r\n");
    // A cut message is not reported as written.
    EXPECT_EQ(probe.done[0].code, kErrAborted);
    EXPECT_EQ(client.ErrorMessage(), "426 Operation aborted.");
}

TEST(CalcMsgSize, CountsWhatDataWouldSendSilently) {
    ListClient client;
    ClientProbe probe(client);
    client.lines = kMessage;
    int dataSent = 0;
    client.OnMessageDataSent = [&](TCustomSmtpClient*, int) { ++dataSent; };

    // CalcMsgSize needs no connection. While it runs, it switches the mode to stream output.
    client.CalcMsgSize();
    EXPECT_EQ(client.State(), TSmtpState::smtpInternalBusy);
    EXPECT_EQ(client.SendMode(), TSmtpSendMode::smtpToStream);
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].rq, TSmtpRequest::smtpCalcMsgSize);
    EXPECT_EQ(probe.done[0].code, 0);
    // kWireSize is 42: 32 bytes of stuffed lines plus five CR LF pairs.
    EXPECT_EQ(client.MeasuredSize(), kWireSize);
    EXPECT_EQ(client.LastResponse(), "200 MessageSize=" + std::to_string(kWireSize));
    EXPECT_EQ(client.ReplyCode(), 200);
    EXPECT_EQ(client.LastStep(), TSmtpStep::stepData);
    EXPECT_THAT(probe.responses, ElementsAre(client.LastResponse()));
    EXPECT_THAT(probe.commands, ElementsAre("CalcMsgSize"));
    // Display is off while counting, so only the command line shows. Message-data reports stay off
    // too.
    EXPECT_THAT(probe.display, ElementsAre("> CalcMsgSize")) << "display is off while counting";
    EXPECT_EQ(dataSent, 0);
    // The settings are back.
    EXPECT_EQ(client.SendMode(), TSmtpSendMode::smtpToSocket);
    ASSERT_TRUE(client.OnDisplay);
    client.OnDisplay(&client, "still shown");
    EXPECT_EQ(probe.display.back(), "still shown");
}

TEST(CalcMsgSize, RefusedSecondCallKeepsTheSavedSettings) {
    ListClient client;
    ClientProbe probe(client);
    client.lines = kMessage;
    // A mode other than the default makes it visible which settings get restored.
    client.SetSendMode(TSmtpSendMode::smtpCopyToStream);
    client.CalcMsgSize();
    // The second call is refused while the first runs, and it must not save the settings in force
    // during the count. If it did, the restore at the end would leave smtpToStream instead of
    // smtpCopyToStream.
    EXPECT_THROW(client.CalcMsgSize(), SmtpException);
    ASSERT_TRUE(probe.WaitDone());
    RunLoopUntil([] { return false; }, 50);
    EXPECT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(client.SendMode(), TSmtpSendMode::smtpCopyToStream);
    EXPECT_TRUE(client.OnDisplay);
    // The refused call left the first call's count intact as well.
    EXPECT_EQ(client.MeasuredSize(), kWireSize);
}

TEST(CalcMsgSize, ChainedWithMailFromSizeSendsTheCount) {
    testsupport::BasicClientDialogue<ListClient> s("S: 220 ready\nC: MAIL FROM:<from@x.org> SIZE=" +
                                                   std::to_string(kWireSize) + "\nS: 250 ok\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.client.lines = kMessage;
    s.client.SetFromName("<from@x.org>");
    // The chain counts first and then sends MAIL FROM with SIZE set to that count, 42. The count
    // itself needs no exchange with the peer.
    s.client.StartChain(TSmtpRequest::smtpMail,
                        ListClient::StepBit(TSmtpStep::stepCalcMsgSize) |
                            ListClient::StepBit(TSmtpStep::stepMailFromSize));
    ASSERT_TRUE(s.probe.WaitDone(2));
    RunLoopUntil([] { return false; }, 50);
    ASSERT_EQ(s.probe.done.size(), 2u);
    EXPECT_EQ(s.probe.done[1].rq, TSmtpRequest::smtpMail);
    EXPECT_EQ(s.probe.done[1].code, 0);
    // The count appears as a command of its own, ahead of MAIL FROM.
    EXPECT_THAT(s.probe.commands, ElementsAre("CalcMsgSize", "MAIL FROM:<from@x.org> SIZE=" +
                                                                 std::to_string(kWireSize)));
    EXPECT_THAT(s.End(), IsEmpty());
}

} // namespace
