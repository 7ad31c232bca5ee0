// A blocking call refused before anything goes out (bad caller input, no connection, a call
// from inside the client's own wait) returns false with an ErrorMessage that names the reason,
// sends nothing, and leaves the session as it was: the next request reports its own outcome.

#include "smtp/sync_client.h"
#include "support/scripted_peer.h"
#include "support/sync_setup.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace smtp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ScriptedPeer;

namespace {

constexpr const char* kOpening = "S: 220 peer ready\n"
                                 "C: EHLO client.test\n"
                                 "S: 250-peer\n"
                                 "S: 250 HELP\n";

void Configure(TSyncSmtpCli& c, const ScriptedPeer& peer) {
    testsupport::AimAtPeer(c, peer);
    c.SetMailMessage({"Hello."});
}

struct RefusalCase {
    const char* name;
    std::function<void(TSyncSmtpCli&)> set; // the bad input, made after the opening
    std::function<bool(TSyncSmtpCli&)> op;
    const char* reason; // what ErrorMessage must name
};

class SyncRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SyncRefusal, FalseWithTheReasonNothingSentAndTheSessionGoesOn) {
    const RefusalCase& c = GetParam();
    // After the refusal the session goes on; the server's refusal of the next request is what
    // that request reports, not the earlier refusal.
    ScriptedPeer peer(std::string(kOpening) + "C: RSET\nS: 451 try later\n");
    TSyncSmtpCli client;
    Configure(client, peer);
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    c.set(client);

    EXPECT_FALSE(c.op(client));
    EXPECT_THAT(client.ErrorMessage(), StartsWith("500 "));
    EXPECT_THAT(client.ErrorMessage(), HasSubstr(c.reason));
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    EXPECT_TRUE(client.IsConnected());

    Configure(client, peer);
    EXPECT_FALSE(client.RsetSync());
    EXPECT_EQ(client.ErrorMessage(), "451 try later");
    client.Abort();
    EXPECT_TRUE(peer.Finish().empty());
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"EHLO client.test", "RSET"}));
}

const RefusalCase kRefusalCases[] = {
    {"LineBreakInSender",
     [](TSyncSmtpCli& c) { c.SetFromName("a@example.org>\r\nRCPT TO:<evil@example.org"); },
     [](TSyncSmtpCli& c) { return c.MailFromSync(); }, "FromName must not contain CR or LF"},
    {"LineBreakInRecipient",
     [](TSyncSmtpCli& c) {
         c.SetRcptName({"ok@example.org", "b@example.org>\nRSET"});
     },
     [](TSyncSmtpCli& c) { return c.RcptToSync(); }, "RcptName[1] must not contain CR or LF"},
    {"NoRecipient", [](TSyncSmtpCli& c) { c.SetRcptName({}); },
     [](TSyncSmtpCli& c) { return c.RcptToSync(); }, "RcptName list is empty"},
    {"LineBreakInSignOnForEhlo", [](TSyncSmtpCli& c) { c.SetSignOn("host\r\nQUIT"); },
     [](TSyncSmtpCli& c) { return c.EhloSync(); }, "SignOn must not contain CR or LF"},
    {"LineBreakInSignOnForHelo", [](TSyncSmtpCli& c) { c.SetSignOn("host\nQUIT"); },
     [](TSyncSmtpCli& c) { return c.HeloSync(); }, "SignOn must not contain CR or LF"},
    {"LineBreakInVrfyAddress", [](TSyncSmtpCli& c) { c.SetHdrTo("a@example.org\r\nQUIT"); },
     [](TSyncSmtpCli& c) { return c.VrfySync(); }, "HdrTo must not contain CR or LF"},
    {"MailWithoutRecipient", [](TSyncSmtpCli& c) { c.SetRcptName({}); },
     [](TSyncSmtpCli& c) { return c.MailSync(); }, "RcptName list is empty"},
    {"LineBreakInOwnCommand", [](TSyncSmtpCli&) {},
     [](TSyncSmtpCli& c) {
         return c.RunSync(
             [&c] { c.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP\r\nQUIT", {250}); });
     },
     "Command line must not contain CR or LF"},
    // Whatever an operation refuses a value with reaches the caller as it was raised.
    {"AnyRaisedRefusal", [](TSyncSmtpCli&) {},
     [](TSyncSmtpCli& c) {
         return c.RunSync([] { throw SmtpException("Password must not contain NUL"); });
     },
     "SmtpException: Password must not contain NUL"},
    {"ConnectWhileConnected", [](TSyncSmtpCli&) {}, [](TSyncSmtpCli& c) { return c.ConnectSync(); },
     "already connected"},
};

INSTANTIATE_TEST_SUITE_P(Blocking, SyncRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyncRefusedCall, CommandsWithoutAConnectionSayWhy) {
    TSyncSmtpCli client;
    const std::function<bool()> ops[] = {
        [&] { return client.HeloSync(); },     [&] { return client.EhloSync(); },
        [&] { return client.MailFromSync(); }, [&] { return client.RcptToSync(); },
        [&] { return client.DataSync(); },     [&] { return client.RsetSync(); },
        [&] { return client.VrfySync(); },
    };
    client.SetRcptName({"rcpt@example.org"});
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        client.SetMailMessage({"Hello."});
        EXPECT_FALSE(ops[i]()) << i;
        EXPECT_THAT(client.ErrorMessage(), HasSubstr("not connected")) << i;
    }
}

// A call from a handler inside the client's own wait is refused as busy; the request under way
// still reports its own outcome.
TEST(SyncRefusedCall, ACallFromInsideTheOwnWaitIsBusyAndTheRequestKeepsItsText) {
    struct {
        const char* finalLine;
        bool result;
        const char* errorMessage;
    } cases[] = {{"250 ok", true, ""}, {"550 no", false, "550 no"}};
    for (const auto& c : cases) {
        ScriptedPeer peer(std::string("S: 220 hi\nC: EHLO client.test\nS: ") + c.finalLine[0] +
                          c.finalLine[1] + c.finalLine[2] + "-first\nS: " + c.finalLine + "\n");
        TSyncSmtpCli client;
        Configure(client, peer);
        bool nested = true;
        std::string nestedText;
        client.OnResponse = [&](TCustomSmtpClient*, const std::string& line) {
            if (line.find("-first") == std::string::npos)
                return;
            nested = client.RsetSync();
            nestedText = client.ErrorMessage();
        };
        ASSERT_TRUE(client.ConnectSync());
        EXPECT_EQ(client.EhloSync(), c.result) << c.finalLine;
        EXPECT_FALSE(nested);
        EXPECT_EQ(nestedText, kBusyText);
        EXPECT_EQ(client.ErrorMessage(), c.errorMessage) << c.finalLine;
        client.OnResponse = nullptr;
        client.Abort();
        EXPECT_TRUE(peer.Finish().empty());
    }
}

} // namespace
