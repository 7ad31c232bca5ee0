// The blocking layer over real sockets: results and texts of the blocking operations, the time
// limit, nested waits, the application ending, and the blocking file output.

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "smtp/sync_client.h"
#include "support/scripted_peer.h"
#include "support/sync_setup.h"
#include "support/temp_files.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace smtp;
using testsupport::ScriptedPeer;

namespace {

constexpr const char* kOpening = "S: 220 peer ready\n"
                                 "C: EHLO client.test\n"
                                 "S: 250-peer\n"
                                 "S: 250 SIZE 1000000\n";

// Tick count in milliseconds; the timing checks below compare its differences with 1000 for a
// one-second limit.
std::uint64_t Now() {
    return platform::TickCount64();
}

// Aims the client at the scripted peer and gives it a one-line body, so DATA always has something
// to send. Tests that need a larger body set it again afterwards, as the slow-link test does.
void Configure(TSyncSmtpCli& c, const ScriptedPeer& peer) {
    testsupport::AimAtPeer(c, peer);
    c.SetMailMessage({"Hello."});
}

// --- each blocking operation: true on success, false with the server's text on refusal -------

struct SyncCase {
    const char* name;
    // The blocking call under test; its bool result is compared with the result field.
    std::function<bool(TSyncSmtpCli&)> op;
    const char* script; // after the opening (connect + EHLO)
    // Expected return of op. Refusals carry the server's line verbatim in errorMessage, and
    // successes expect an empty text.
    bool result;
    const char* errorMessage;
};

class SyncOperations : public ::testing::TestWithParam<SyncCase> {};

// Each case starts from an accepted EHLO, so every operation runs in an ESMTP session. Whether the
// call succeeds or is refused, the client must return to smtpReady. An empty Finish result after
// Abort means the peer met every scripted line and nothing more.
TEST_P(SyncOperations, ResultAndErrorTextFollowTheReply) {
    const SyncCase& c = GetParam();
    ScriptedPeer peer(std::string(kOpening) + c.script);
    TSyncSmtpCli client;
    Configure(client, peer);
    ASSERT_TRUE(client.ConnectSync());
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    EXPECT_EQ(c.op(client), c.result);
    EXPECT_EQ(client.ErrorMessage(), c.errorMessage);
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    client.Abort();
    EXPECT_TRUE(peer.Finish().empty());
}

// The Quit script ends with X: because QUIT waits for the server's close. ServerClosesMidRequest
// gets a 500 text made by the client, not one the server sent. AuthWithoutType sends nothing, so
// its script is empty.
const SyncCase kSyncCases[] = {
    {"Helo", [](TSyncSmtpCli& c) { return c.HeloSync(); }, "C: HELO client.test\nS: 250 hello\n",
     true, ""},
    {"HeloRefused", [](TSyncSmtpCli& c) { return c.HeloSync(); },
     "C: HELO client.test\nS: 501 bad name\n", false, "501 bad name"},
    {"EhloRefused", [](TSyncSmtpCli& c) { return c.EhloSync(); },
     "C: EHLO client.test\nS: 502 no esmtp\n", false, "502 no esmtp"},
    {"Vrfy", [](TSyncSmtpCli& c) { return c.VrfySync(); },
     "C: VRFY rcpt@example.org\nS: 250 known\n", true, ""},
    {"VrfyRefused", [](TSyncSmtpCli& c) { return c.VrfySync(); },
     "C: VRFY rcpt@example.org\nS: 550 unknown\n", false, "550 unknown"},
    {"MailFrom", [](TSyncSmtpCli& c) { return c.MailFromSync(); },
     "C: MAIL FROM:<sender@example.org>\nS: 250 ok\n", true, ""},
    {"MailFromRefused", [](TSyncSmtpCli& c) { return c.MailFromSync(); },
     "C: MAIL FROM:<sender@example.org>\nS: 553 not yours\n", false, "553 not yours"},
    {"RcptTo", [](TSyncSmtpCli& c) { return c.RcptToSync(); },
     "C: RCPT TO:<rcpt@example.org>\nS: 250 ok\n", true, ""},
    {"RcptToRefused", [](TSyncSmtpCli& c) { return c.RcptToSync(); },
     "C: RCPT TO:<rcpt@example.org>\nS: 550 no such user\n", false, "550 no such user"},
    {"Data", [](TSyncSmtpCli& c) { return c.DataSync(); },
     "C: DATA\nS: 354 go\nD:\nS: 250 queued\n", true, ""},
    {"DataRefusedAtTheEnd", [](TSyncSmtpCli& c) { return c.DataSync(); },
     "C: DATA\nS: 354 go\nD:\nS: 554 spam\n", false, "554 spam"},
    {"Rset", [](TSyncSmtpCli& c) { return c.RsetSync(); }, "C: RSET\nS: 250 reset\n", true, ""},
    {"RsetRefused", [](TSyncSmtpCli& c) { return c.RsetSync(); }, "C: RSET\nS: 421 closing\n",
     false, "421 closing"},
    {"Quit", [](TSyncSmtpCli& c) { return c.QuitSync(); }, "C: QUIT\nS: 221 bye\nX:\n", true, ""},
    {"Mail", [](TSyncSmtpCli& c) { return c.MailSync(); },
     "C: MAIL FROM:<sender@example.org>\nS: 250 ok\nC: RCPT TO:<rcpt@example.org>\nS: 250 ok\n"
     "C: DATA\nS: 354 go\nD:\nS: 250 queued\n",
     true, ""},
    {"MailRefusedRecipient", [](TSyncSmtpCli& c) { return c.MailSync(); },
     "C: MAIL FROM:<sender@example.org>\nS: 250 ok\nC: RCPT TO:<rcpt@example.org>\n"
     "S: 550 no such user\n",
     false, "550 no such user"},
    {"ServerClosesMidRequest", [](TSyncSmtpCli& c) { return c.RsetSync(); }, "C: RSET\nX:\n", false,
     "500 Connection closed by the server"},
    // The session is ESMTP but no mechanism was chosen: a failure the client finds itself.
    {"AuthWithoutType", [](TSyncSmtpCli& c) { return c.AuthSync(); }, "", false,
     "500 No Authentication Type Selected."},
};

// The case name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Blocking, SyncOperations, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With this configuration OpenSync sends HELO after the greeting, and its success needs the full
// script played.
TEST(SyncOpen, RunsTheChainAndReportsItsFailure) {
    ScriptedPeer ok("S: 220 hi\nC: HELO client.test\nS: 250 hello\n");
    TSyncSmtpCli client;
    Configure(client, ok);
    EXPECT_TRUE(client.OpenSync()) << client.ErrorMessage();
    client.Abort();
    EXPECT_TRUE(ok.Finish().empty());

    // A 554 greeting fails the chain at its first step: the greeting's text becomes ErrorMessage
    // and the connection is dropped.
    ScriptedPeer refused("S: 554 go away\nX:\n");
    TSyncSmtpCli second;
    Configure(second, refused);
    EXPECT_FALSE(second.OpenSync());
    EXPECT_EQ(second.ErrorMessage(), "554 go away");
    EXPECT_FALSE(second.IsConnected());
}

TEST(SyncStart, AFailedStartIsFalseAndKeepsTheClientUsable) {
    TSyncSmtpCli client;
    // Not connected: the start raises, which is no result but false.
    EXPECT_FALSE(client.MailFromSync());
    EXPECT_FALSE(client.RsetSync());
    // Only the opening is scripted, so any command beyond EHLO would show up in Finish.
    ScriptedPeer peer{std::string(kOpening)};
    Configure(client, peer);
    ASSERT_TRUE(client.ConnectSync());
    // This second start is refused, yet the EHLO that follows still runs on the existing
    // connection.
    EXPECT_FALSE(client.ConnectSync()); // already connected
    EXPECT_TRUE(client.EhloSync());
    client.Abort();
    EXPECT_TRUE(peer.Finish().empty());
}

TEST(SyncConnect, RefusedConnectionIsFalseWithItsText) {
    TSyncSmtpCli client;
    client.SetHost("127.0.0.1");
    // Nothing listens on this port. The check looks only for the error number inside the text, not
    // for the whole message.
    client.SetPort(std::to_string(testsupport::UnusedPort()));
    EXPECT_FALSE(client.ConnectSync());
    EXPECT_NE(client.ErrorMessage().find("10061"), std::string::npos) << client.ErrorMessage();
    EXPECT_NE(client.RequestError(), 0);
}

// --- the time limit ------------------------------------------------------------------------

struct SilentCase {
    // Used only in trace output and as the generated test name.
    const char* name;
    const char* script;
    std::function<bool(TSyncSmtpCli&)> op;
    // A QUIT that the server answered has done its part: dropping the connection ends it well.
    bool requestFails = true;
};

class SilentServer : public ::testing::TestWithParam<SilentCase> {};

// The limit is one second, while each script pauses three seconds at the point where a reply is
// due. The call must end near the limit with the timeout text, reply code 426 and the connection
// dropped. Finish gets a wait longer than the peer's pause, and its result is not checked, because
// the client leaves mid-script.
TEST_P(SilentServer, GivesUpAfterTheTimeoutAndDropsTheConnection) {
    ScriptedPeer peer(GetParam().script);
    TSyncSmtpCli client;
    Configure(client, peer);
    client.SetTimeout(1);
    const auto start = Now();
    EXPECT_FALSE(GetParam().op(client));
    const auto elapsed = Now() - start;
    // For SetTimeout(1): at least 1000 ms, and under 2500 ms.
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, 2500u); // the limit and a margin for a loaded machine
    EXPECT_EQ(client.ErrorMessage(), kTimeoutText);
    EXPECT_EQ(client.ReplyCode(), 426);
    EXPECT_EQ(client.RequestError() != 0, GetParam().requestFails);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    peer.Finish(3000);
}

// NoGreeting times out inside ConnectSync and NoReply inside EhloSync. QuitNeverCloses has its
// reply but not the close, so only the request error differs.
const SilentCase kSilentCases[] = {
    {"NoGreeting", "W: 3000\n", [](TSyncSmtpCli& c) { return c.ConnectSync(); }},
    {"NoReply", "S: 220 hi\nC: EHLO client.test\nW: 3000\n",
     [](TSyncSmtpCli& c) { return c.ConnectSync() && c.EhloSync(); }},
    // QUIT answered but the connection kept open: the request waits for the close.
    {"QuitNeverCloses", "S: 220 hi\nC: QUIT\nS: 221 bye\nW: 3000\n",
     [](TSyncSmtpCli& c) { return c.ConnectSync() && c.QuitSync(); }, false},
};

INSTANTIATE_TEST_SUITE_P(Blocking, SilentServer, ::testing::ValuesIn(kSilentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyncTimeout, AnEndedRequestIsReportedEvenAfterTheDeadline) {
    // The refusal arrives together with the time limit running out: the reply wins.
    ScriptedPeer peer(std::string(kOpening) + "C: RSET\nW: 1000\nS: 451 later\n");
    TSyncSmtpCli client;
    Configure(client, peer);
    // The peer pauses exactly the one-second limit before replying, so the reply and the deadline
    // meet.
    client.SetTimeout(1);
    ASSERT_TRUE(client.ConnectSync());
    ASSERT_TRUE(client.EhloSync());
    const bool result = client.RsetSync();
    EXPECT_FALSE(result);
    // Either outcome is possible on a busy machine, but never a success nor a blend.
    if (client.IsConnected())
        EXPECT_EQ(client.ErrorMessage(), "451 later");
    else
        EXPECT_EQ(client.ErrorMessage(), kTimeoutText);
    client.Abort();
    peer.Finish(3000);
}

TEST(SyncTimeout, ASlowLinkDoesNotTimeOutWhileLinesFlow) {
    // About 400 KB read at 128 KB/s: the transfer takes far longer than the one-second limit,
    // but every line handed over moves the deadline.
    ScriptedPeer peer(std::string(kOpening) + "C: MAIL FROM:<sender@example.org>\nS: 250 ok\n"
                                              "C: RCPT TO:<rcpt@example.org>\nS: 250 ok\n"
                                              "C: DATA\nS: 354 go\nD: 131072\nS: 250 queued\n",
                      10000);
    TSyncSmtpCli client;
    Configure(client, peer);
    // 5000 lines of 78 characters plus CRLF make 400,000 bytes. At 131,072 bytes a second that is
    // about three seconds, three times the limit.
    client.SetMailMessage(std::vector<std::string>(5000, std::string(78, 'x')));
    client.SetTimeout(1);
    ASSERT_TRUE(client.ConnectSync());
    ASSERT_TRUE(client.EhloSync());
    const auto start = Now();
    EXPECT_TRUE(client.MailSync()) << client.ErrorMessage();
    // Guards against a test that passes only because the link was fast.
    EXPECT_GT(Now() - start, 1500u) << "the link was not slow enough to show anything";
    client.Abort();
    EXPECT_TRUE(peer.Finish().empty());
    // Rebuilds the body as sent, each line ended by CRLF, and compares it with the tail of what
    // the peer received, because headers come before it.
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += std::string(78, 'x') + "\r\n";
    const std::string data = peer.Data();
    ASSERT_GE(data.size(), body.size());
    EXPECT_EQ(data.substr(data.size() - body.size()), body);
}

// --- waits inside waits -----------------------------------------------------------------------

TEST(SyncNesting, ABlockingSessionInsideAHandlerRunsAndTheOuterWaitResumes) {
    // The 300 ms pause after the first continuation line keeps the outer EHLO wait open while the
    // handler runs.
    ScriptedPeer outerPeer("S: 220 outer\nC: EHLO client.test\nS: 250-first\nW: 300\n"
                           "S: 250 last\n");
    ScriptedPeer innerPeer("S: 220 inner\nC: EHLO client.test\nS: 250 ok\nC: QUIT\n"
                           "S: 221 bye\nX:\n");
    TSyncSmtpCli outer, inner;
    Configure(outer, outerPeer);
    Configure(inner, innerPeer);
    std::vector<std::string> order;
    // Starts true, so a handler that never ran fails the check below.
    bool reentered = true;
    std::uint64_t reenterMs = 0;
    outer.OnResponse = [&](TCustomSmtpClient*, const std::string& line) {
        if (line != "250-first")
            return;
        // The same client, called again from inside its own wait: busy, false at once.
        const auto t = Now();
        // With ||, reentered stays false only if all three calls return false.
        reentered = outer.RsetSync() || outer.EhloSync() || outer.ConnectSync();
        reenterMs = Now() - t;
        order.push_back("inner start");
        // The inner session runs to its QUIT inside the handler. The order check proves it
        // finished before the outer EHLO resumed.
        order.push_back(inner.ConnectSync() && inner.EhloSync() && inner.QuitSync()
                            ? "inner ok"
                            : "inner failed: " + inner.ErrorMessage());
    };
    ASSERT_TRUE(outer.ConnectSync());
    EXPECT_TRUE(outer.EhloSync()) << outer.ErrorMessage();
    order.push_back("outer done");
    EXPECT_EQ(order, (std::vector<std::string>{"inner start", "inner ok", "outer done"}));
    EXPECT_FALSE(reentered);
    // Under 50 ms shows the refused calls did not wait for anything.
    EXPECT_LT(reenterMs, 50u);
    // The outer EHLO completed on "250 last" after the nested session, so its ESMTP acceptance was
    // kept.
    EXPECT_TRUE(outer.EsmtpAccepted());
    // Cleared before Abort so no further line reaches a handler that captures this test's locals.
    outer.OnResponse = nullptr;
    outer.Abort();
    EXPECT_TRUE(outerPeer.Finish().empty());
    EXPECT_TRUE(innerPeer.Finish().empty());
}

TEST(SyncNesting, AbortFromAHandlerEndsTheOuterWaitAsAFailure) {
    constexpr std::uint64_t kPeerPauseMs = 3000;
    ScriptedPeer peer(
        "S: 220 hi\nC: EHLO client.test\nS: 250-first\nW: " + std::to_string(kPeerPauseMs) + "\n");
    TSyncSmtpCli client;
    Configure(client, peer);
    // Starts true, so the check below proves AbortSync ran and returned false.
    bool aborted = true;
    client.OnResponse = [&](TCustomSmtpClient*, const std::string& line) {
        if (line == "250-first")
            aborted = client.AbortSync();
    };
    ASSERT_TRUE(client.ConnectSync());
    const auto start = Now();
    EXPECT_FALSE(client.EhloSync());
    // The peer would stay silent for 3000 ms. Ending well before that shows the abort from the
    // handler ended the outer wait.
    EXPECT_LT(Now() - start, kPeerPauseMs); // ended by the abort, not by the peer
    EXPECT_FALSE(aborted);
    EXPECT_FALSE(client.IsConnected());
    client.OnResponse = nullptr;
    peer.Finish(4000);
}

// --- the application ending -----------------------------------------------------------------

class EndingApplication : public platform::DefaultApplication {
public:
    // Installs this object as the current application for its whole lifetime and removes it on
    // destruction.
    EndingApplication() { platform::Application::Install(this); }
    ~EndingApplication() override { platform::Application::Install(nullptr); }
    // Copying is deleted because a copy's destructor would uninstall the application while the
    // original still lives.
    EndingApplication(const EndingApplication&) = delete;
    EndingApplication& operator=(const EndingApplication&) = delete;
};

// Without a time limit, only the application ending or the component being terminated ends a
// wait: long before the peer's own pause would.
TEST(SyncTermination, AnEndingApplicationOrATerminatedComponentEndsTheWait) {
    for (const bool application : {true, false}) {
        SCOPED_TRACE(application ? "the application ends" : "the component is terminated");
        constexpr std::uint64_t kPeerPauseMs = 5000;
        ScriptedPeer peer("S: 220 hi\nC: EHLO client.test\nW: " + std::to_string(kPeerPauseMs) +
                          "\n");
        // The application exists only in the first pass; in the second, only the client's own
        // terminated flag ends the wait.
        std::optional<EndingApplication> app;
        if (application)
            app.emplace();
        TSyncSmtpCli client;
        Configure(client, peer);
        client.SetTimeout(0); // no limit: only the ending can stop the wait
        ASSERT_TRUE(client.ConnectSync());
        // After 200 ms, while EhloSync is waiting, the event loop fires this timer and sets the
        // ending flag for that pass.
        platform::EventLoop::Current().AddTimer(200, [&] {
            if (application)
                app->SetTerminating(true);
            else
                client.SetTerminated(true);
        });
        const auto start = Now();
        EXPECT_FALSE(client.EhloSync());
        EXPECT_LT(Now() - start, kPeerPauseMs);
        // An ended wait is reported exactly like an expired time limit: the timeout text and reply
        // code 426.
        EXPECT_EQ(client.ErrorMessage(), kTimeoutText);
        EXPECT_EQ(client.ReplyCode(), 426);
        EXPECT_FALSE(client.IsConnected());
        client.SetTerminated(false);
        // A wait longer than the peer's 5000 ms pause.
        peer.Finish(6000);
    }
}

// --- a client on a worker thread --------------------------------------------------------------

TEST(SyncMultiThreaded, AWorkerThreadRunsItsOwnSession) {
    ScriptedPeer peer(std::string(kOpening) + "C: QUIT\nS: 221 bye\nX:\n");
    std::string outcome;
    std::thread worker([&] {
        TSyncSmtpCli client;
        Configure(client, peer);
        // The client is built and used only on the worker thread.
        client.SetMultiThreaded(true);
        // Only the worker writes outcome, and join orders that write before the main thread reads
        // it.
        outcome = client.ConnectSync() && client.EhloSync() && client.QuitSync()
                      ? "ok"
                      : client.ErrorMessage();
    });
    worker.join();
    EXPECT_EQ(outcome, "ok");
    EXPECT_TRUE(peer.Finish().empty());
}

// --- the blocking file output ------------------------------------------------------------------

TEST(SyncSendToFile, WritesTheMessageAndRestoresTheSendMode) {
    testsupport::TempDir dir;
    const std::string path = dir.File("out.eml");
    TSyncSmtpCli client;
    client.SetHdrFrom("sender@example.org");
    client.SetMailMessage({"line one", ".dot line"});
    // Needs no server: the whole message is written to the file, and the socket send mode is set
    // again afterwards.
    EXPECT_TRUE(client.SendToFileSync(path)) << client.ErrorMessage();
    EXPECT_EQ(client.SendMode(), TSmtpSendMode::smtpToSocket);
    const std::string text = testsupport::FileBytes(path);
    // The blank line ends the headers. The line starting with a dot appears in the file unchanged.
    EXPECT_NE(text.find("\r\n\r\nline one\r\n.dot line\r\n"), std::string::npos) << text;
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
}

TEST(SyncSendToFile, BadNamesRaiseAndCreateNothing) {
    testsupport::TempDir dir;
    TSyncSmtpCli client;
    // A mode other than smtpToSocket, so the checks below can show that failed calls leave the
    // mode as it was.
    client.SetSendMode(TSmtpSendMode::smtpCopyToStream);
    try {
        client.SendToFileSync("");
        ADD_FAILURE() << "no error for an empty name";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "File name not specified");
    }
    EXPECT_THROW(client.SendToFileSync(dir.File("missing/folder/out.eml")), std::exception);
    // dir.File("") names the directory itself; an empty directory means neither failed call left a
    // partial file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("")));
    EXPECT_EQ(client.SendMode(), TSmtpSendMode::smtpCopyToStream);
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    // Still usable afterwards.
    EXPECT_TRUE(client.SendToFileSync(dir.File("ok.eml")));
}

} // namespace
