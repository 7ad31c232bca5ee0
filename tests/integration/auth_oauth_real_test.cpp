// XOAUTH2 against an independent server: Node.js's smtp-server package, whose onAuth checks the
// user and the access token. A right token logs in and the message arrives; a wrong one gets
// the error document, which we answer, and the server's texts reach ErrorMessage.

#include "smtp/sync_client.h"
#include "support/oauth_server.h"

#include <gtest/gtest.h>
#include <string>

using namespace smtp;

namespace {

const std::string kUser = "ivan@example.org";
const std::string kToken = "ya29.a0AfH6SMBx-3k_Tq~9=";

struct OAuthCase {
    const char* name;
    std::string token;
    bool loggedIn;
};

const OAuthCase kCases[] = {
    {"RightToken", kToken, true},
    {"WrongToken", "ya29.expired", false},
};

class XOAuth2Node : public ::testing::TestWithParam<OAuthCase> {};

TEST_P(XOAuth2Node, LogsInOnlyWithTheRightToken) {
    const OAuthCase& c = GetParam();
    testsupport::NodeOAuthServer server(kUser, kToken);
    TSyncSmtpCli client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.PortText());
    client.SetSignOn("client.test");
    client.SetAuthType(TSmtpAuthType::smtpAuthXOAuth2);
    client.SetUsername(kUser);
    client.SetOAuthToken(c.token);
    client.SetFromName(kUser);
    client.SetHdrFrom(kUser);
    client.SetRcptName({"rcpt@example.org"});
    client.SetMailMessage({"Hello over OAuth."});
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    EXPECT_EQ(client.AuthSync(), c.loggedIn) << client.ErrorMessage();
    // The server saw exactly the user and token we hold.
    EXPECT_EQ(server.AuthLog(), "XOAUTH2 " + kUser + " " + c.token + "\n");
    if (c.loggedIn) {
        EXPECT_TRUE(client.MailFromSync() && client.RcptToSync() && client.DataSync())
            << client.ErrorMessage();
        EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
        EXPECT_NE(server.Message(1).find("Hello over OAuth."), std::string::npos)
            << server.Message(1);
        return;
    }
    EXPECT_EQ(client.ReplyCode(), 535);
    EXPECT_EQ(client.ErrorMessage(),
              "535 Error: Username and Password not accepted (the server's OAuth error: "
              R"({"status":"401","schemes":"bearer","scope":"https://mail.example.test/"}))");
    // The exchange ended properly: the session goes on.
    EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(Tokens, XOAuth2Node, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
