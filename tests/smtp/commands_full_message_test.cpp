// One message three ways: sent after DATA, counted by CalcMsgSize and written by SendToFile. The
// count must equal the bytes the server received, and the file must hold them unstuffed.

#include "smtp/body.h"
#include "smtp/client_core.h"
#include "smtp/headers.h"
#include "support/client_probe.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ClientProbe;
using testsupport::RunLoopUntil;
using testsupport::ScriptedPeer;

namespace {

using testsupport::FileBytes;
using testsupport::TempDir;

// The data as a file gets it: each line's stuffed leading dot removed.
std::string Unstuffed(const std::string& data) {
    // Walks the data one CR LF-ended line at a time; a last line without CR LF is taken up to the
    // end of the data.
    std::string out;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find("\r\n", start);
        end = end == std::string::npos ? data.size() : end + 2;
        std::string line = data.substr(start, end - start);
        // Only a line that starts with two dots had a dot stuffed in front. "...two dots\r\n"
        // becomes "..two dots\r\n" and "..\r\n" becomes ".\r\n", while a lone "." line is kept as
        // it is.
        if (line.size() > 1 && line[0] == '.' && line[1] == '.')
            line.erase(0, 1);
        out += line;
        start = end;
    }
    return out;
}

const std::vector<std::string> kBody = {
    "Subject: three ways",  "",    "first line", ".starts with a dot", "..two dots", ".", "",
    std::string(1500, 'x'), "last"};

void FeedBody(TCustomSmtpClient& c, const std::vector<std::string>& lines) {
    // The lines carry their own headers, so the client adds none; the chain test below checks that
    // the peer receives exactly the fed lines, each ended by CR LF.
    c.SetOwnHeaders(true);
    // The client asks for line n counting from 1. Asking past the last line sets more to false and
    // leaves buf untouched, which ends the body.
    c.OnGetData = [lines](TCustomSmtpClient*, int n, char* buf, int maxLen, bool& more) {
        if (n > static_cast<int>(lines.size())) {
            more = false;
            return;
        }
        const std::string& l = lines[static_cast<std::size_t>(n - 1)];
        // snprintf with size maxLen + 1 writes at most maxLen characters plus the terminating NUL.
        std::snprintf(buf, static_cast<std::size_t>(maxLen) + 1, "%s", l.c_str());
    };
}

// Sends the message to a peer and returns what the peer received, then counts and files it.
struct ThreeWays {
    std::string received;
    std::int64_t measured = -1;
    std::string file;
};

// The order matters. DATA runs on a fresh connection, then the socket is aborted. The count and
// the file are then produced from the same body source, so all three runs see the same lines.
ThreeWays RunThreeWays(TCustomSmtpClient& client, ClientProbe& probe) {
    ThreeWays r;
    ScriptedPeer peer("S: 220 ready\nC: DATA\nS: 354 go\nD:\nS: 250 queued\n");
    EXPECT_TRUE(probe.ConnectTo(peer.PortText()));
    client.Data();
    // WaitDone counts completed requests on the probe from the start: 2 is the connect plus DATA,
    // and 3 and 4 below follow from it.
    EXPECT_TRUE(probe.WaitDone(2));
    EXPECT_EQ(probe.done.back().rq, TSmtpRequest::smtpData);
    EXPECT_EQ(probe.done.back().code, 0);
    client.Abort();
    // An empty result from Finish means the peer's script was played through.
    EXPECT_THAT(peer.Finish(), IsEmpty());
    r.received = peer.Data();

    client.CalcMsgSize();
    EXPECT_TRUE(probe.WaitDone(3));
    EXPECT_EQ(probe.done.back().rq, TSmtpRequest::smtpCalcMsgSize);
    EXPECT_EQ(probe.done.back().code, 0);
    r.measured = client.MeasuredSize();

    TempDir dir;
    // SendToFile is refused unless the mode is smtpToStream, so the mode is switched for the file
    // and set back to the socket afterwards.
    client.SetSendMode(TSmtpSendMode::smtpToStream);
    client.SendToFile(dir.File("m.eml"));
    EXPECT_TRUE(probe.WaitDone(4));
    EXPECT_EQ(probe.done.back().rq, TSmtpRequest::smtpToFile);
    EXPECT_EQ(probe.done.back().code, 0);
    client.SetSendMode(TSmtpSendMode::smtpToSocket);
    r.file = FileBytes(dir.File("m.eml"));
    return r;
}

TEST(FullMessage, CountAndFileMatchWhatTheServerReceived) {
    TCustomSmtpClient client;
    ClientProbe probe(client);
    FeedBody(client, kBody);
    const ThreeWays r = RunThreeWays(client, probe);
    ASSERT_FALSE(r.received.empty());
    // On the wire each line that starts with a dot gains one more: ".starts" is sent as
    // "..starts", "..two" as "...two" and "." as "..".
    EXPECT_NE(r.received.find("\r\n..starts with a dot\r\n...two dots\r\n..\r\n"),
              std::string::npos);
    // The count includes those stuffed dots, because it must equal the bytes the server received.
    EXPECT_EQ(r.measured, static_cast<std::int64_t>(r.received.size()));
    EXPECT_EQ(r.file, Unstuffed(r.received));
    // The file holds the lines as FeedBody gave them, without the stuffed dots.
    EXPECT_NE(r.file.find("\r\n.starts with a dot\r\n..two dots\r\n.\r\n"), std::string::npos);
}

TEST(FullMessage, CountMatchesForAComposedMessageWithAnAttachment) {
    TempDir dir;
    const std::string attachment = dir.File("data.bin");
    {
        std::ofstream out(attachment, std::ios::binary);
        // A 5000-byte binary pattern becomes the attachment.
        for (int i = 0; i < 5000; ++i)
            out.put(static_cast<char>(i * 7));
    }
    TSmtpCli client;
    ClientProbe probe(client);
    client.SetOwnHeaders(true); // the date header would differ between the three runs
    client.SetMailMessage({"Hello,", ".a dotted line", "", "bye"});
    client.SetEmailFiles({attachment});
    // So would the random part of the boundary.
    smtp::SetMessageSourcesForTesting({nullptr, [](std::uint32_t) { return 7u; }, nullptr});
    const ThreeWays r = RunThreeWays(client, probe);
    smtp::SetMessageSourcesForTesting({});
    ASSERT_NE(r.received.find("filename=\"data.bin\""), std::string::npos);
    EXPECT_EQ(r.measured, static_cast<std::int64_t>(r.received.size()));
    EXPECT_EQ(r.file, Unstuffed(r.received));
}

TEST(FullMessage, MailChainSendsTheWholeEnvelopeAndMessage) {
    ScriptedPeer peer("S: 220 ready\nC: MAIL FROM:<from@x.org>\nS: 250 ok\n"
                      "C: RCPT TO:<a@x.org>\nS: 250 ok\nC: RCPT TO:<b@x.org>\nS: 250 ok\n"
                      "C: DATA\nS: 354 go\nD:\nS: 250 queued as 1\n");
    TCustomSmtpClient client;
    ClientProbe probe(client);
    FeedBody(client, {"Subject: chain", "", "body"});
    ASSERT_TRUE(probe.ConnectTo(peer.PortText()));
    client.SetFromName("From <from@x.org>");
    // The text splits into two recipients, and each one is sent as its own RCPT TO with only the
    // address between brackets.
    client.AddRecipients("A <a@x.org>; b@x.org", "", "");
    // Mail runs MAIL FROM, each RCPT TO and then DATA with the body as a single request, so only
    // one completion follows the connect.
    client.Mail();
    ASSERT_TRUE(probe.WaitDone(2));
    // The predicate never holds, so the loop just runs for the given time. The size check after it
    // shows that no late completion arrived.
    RunLoopUntil([] { return false; }, 50);
    ASSERT_EQ(probe.done.size(), 2u);
    EXPECT_EQ(probe.done[1].rq, TSmtpRequest::smtpMail);
    EXPECT_EQ(probe.done[1].code, 0);
    // LastResponse is the server's reply to the end of the message.
    EXPECT_EQ(client.LastResponse(), "250 queued as 1");
    client.Abort();
    EXPECT_THAT(peer.Finish(), IsEmpty());
    EXPECT_EQ(peer.Data(), "Subject: chain\r\n\r\nbody\r\n");
}

} // namespace
