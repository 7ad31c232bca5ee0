// Replies that answer nothing the client sent: a server that writes its replies ahead of the
// commands (all in one segment, or the message's "250" together with the "354"), or that answers
// while the message data is still going out. The client writes one command at a time, so a reply
// it already held when it wrote a command, or the end of the data, was sent before the server
// could have read it; taking it as the answer would report a message as accepted that the server
// never judged. Nothing is sent after such a reply: a server never gets the end of the data.

#include "smtp/sync_client.h"
#include "support/scripted_peer.h"
#include "support/sync_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using namespace smtp;
using ::testing::Contains;

namespace {

constexpr const char* kBeforeCommand = "500 SMTP Protocol Error: reply before the command was sent";
constexpr const char* kBeforeEnd =
    "500 SMTP Protocol Error: reply before the end of the message data was sent";

struct OutOfStepCase {
    const char* name;
    std::string script;
    int bodyLines;        // of 100 bytes each
    const char* expected; // start of the failed step's ErrorMessage
};

// The session a sending program runs, step by step; returns the text of the first failure, or
// "" when every step passed (the message counts as sent).
std::string RunSession(TSyncSmtpCli& c) {
    for (bool (TSyncSmtpCli::*step)() :
         {&TSyncSmtpCli::ConnectSync, &TSyncSmtpCli::EhloSync, &TSyncSmtpCli::MailFromSync,
          &TSyncSmtpCli::RcptToSync, &TSyncSmtpCli::DataSync, &TSyncSmtpCli::QuitSync})
        if (!(c.*step)())
            return c.ErrorMessage().empty() ? "(failed without a text)" : c.ErrorMessage();
    return "";
}

const std::string kEnvelope = "S: 220 peer ready\n"
                              "C: EHLO client.test\n"
                              "S: 250 peer\n"
                              "C: MAIL FROM:<sender@example.org>\n"
                              "S: 250 ok\n"
                              "C: RCPT TO:<rcpt@example.org>\n";

class OutOfStepReply : public ::testing::TestWithParam<OutOfStepCase> {};

TEST_P(OutOfStepReply, FailsTheStepAndIsNeverTakenForItsAnswer) {
    const OutOfStepCase& c = GetParam();
    testsupport::ScriptedPeer peer(c.script);
    TSyncSmtpCli client;
    testsupport::AimAtPeer(client, peer);
    client.SetTimeout(5);
    std::vector<std::string> body;
    for (int i = 0; i < c.bodyLines; ++i)
        body.push_back(std::string(98, static_cast<char>('a' + i % 26)));
    client.SetMailMessage(body.empty() ? std::vector<std::string>{"Hello."} : body);
    const std::string failure = RunSession(client);
    EXPECT_THAT(failure, ::testing::StartsWith(c.expected));
    // The dialogue is out of step for good: nothing more goes to the server, the end of the
    // data least of all (the server would deliver a message reported as failed).
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    const std::vector<std::string> failures = peer.Finish();
    if (c.script.find("D:") != std::string::npos) {
        EXPECT_THAT(failures, Contains("message data did not end with '.'"));
    }
}

const OutOfStepCase kOutOfStepCases[] = {
    // Every reply in one segment, ahead of every command.
    {"AllRepliesAtOnce",
     "R: 220 peer ready\\r\\n250 peer\\r\\n250 ok\\r\\n250 ok\\r\\n354 go\\r\\n250 queued\\r\\n"
     "221 bye\\r\\n\n"
     "W: 3000\n",
     0, kBeforeCommand},
    // The envelope goes as it should; the message's "250" comes with the "354", before a byte of
    // the message was sent.
    {"QueuedWithTheGoAhead",
     kEnvelope + "S: 250 ok\nC: DATA\nR: 354 go\\r\\n250 queued\\r\\n\nD:\nW: 3000\n", 0,
     kBeforeEnd},
    // The same with a message long enough to be under way when the "250" is read.
    {"QueuedWhileTheMessageGoesOut",
     kEnvelope + "S: 250 ok\nC: DATA\nR: 354 go\\r\\n250 queued\\r\\n\nH: 300\nD:\nW: 3000\n",
     60000, kBeforeEnd},
    // A "250" after the first message line, while megabytes are still to come.
    {"AnsweredDuringTheMessage",
     kEnvelope + "S: 250 ok\nC: DATA\nS: 354 go\nC~ .*\nS: 250 queued\nH: 300\nD:\nW: 3000\n",
     60000, kBeforeEnd},
    // A "354" together with the recipient's "250": DATA finds it waiting.
    {"GoAheadBeforeData", kEnvelope + "R: 250 ok\\r\\n354 go\\r\\n\nW: 3000\n", 0, kBeforeCommand},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutOfStepReply, ::testing::ValuesIn(kOutOfStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that answers each command after reading it, with replies in pieces and over several
// lines, is in step however its bytes are cut.
TEST(OutOfStepReply, RepliesInPiecesAfterTheCommandsAreInStep) {
    testsupport::ScriptedPeer peer(
        "R: 220-peer\\r\\n22\nW: 50\nR: 0 ready\\r\\n\n"
        "C: EHLO client.test\nR: 250-peer\\r\\n250 SI\nW: 50\nR: ZE\\r\\n\n"
        "C: MAIL FROM:<sender@example.org>\nS: 250 ok\n"
        "C: RCPT TO:<rcpt@example.org>\nS: 250 ok\n"
        "C: DATA\nS: 354 go\nD:\nR: 250 que\nW: 50\nR: ued\\r\\n\n"
        "C: QUIT\nS: 221 bye\nX:\n");
    TSyncSmtpCli client;
    testsupport::AimAtPeer(client, peer);
    client.SetMailMessage({"Hello."});
    EXPECT_EQ(RunSession(client), "");
    EXPECT_TRUE(peer.Finish().empty());
}

} // namespace
