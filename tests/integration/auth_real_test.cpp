// AUTH against servers we did not write: aiosmtpd with the test server's own credential checks
// (PLAIN, LOGIN, CRAM-MD5, CRAM-SHA1), and the two NTLM servers that Debian packages: exim4's
// spa authenticator and the Cyrus SASL NTLM plugin behind exim's cyrus_sasl authenticator.

#include "smtp/sync_client.h"
#include "support/exim_server.h"
#include "support/real_server.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>
#include <string>

using namespace smtp;

namespace {

// A login whose sender address differs from it, and a password that is not ASCII.
const std::string kUser = "ivan";
const std::string kSender = "ivan@example.org";
// The password is passed both to the server and to the client. The wrong-password test below
// changes only its last character, so any refusal has to come from the credential check itself.
const std::string kCyrillicPassword = "Пароль-секрет 1";

// Fills in everything one full session needs: host, port, greeting name, mechanism, credentials,
// envelope sender, header From, one recipient and a one-line body. Each test then varies only the
// port, the mechanism and the password. MAIL FROM and header From both use the sender address, not
// the login.
void Configure(TSyncSmtpCli& c, const std::string& port, TSmtpAuthType type,
               const std::string& password) {
    c.SetHost("127.0.0.1");
    c.SetPort(port);
    c.SetSignOn("client.test");
    c.SetAuthType(type);
    c.SetUsername(kUser);
    c.SetPassword(password);
    c.SetFromName(kSender);
    c.SetHdrFrom(kSender);
    c.SetRcptName({"rcpt@example.org"});
    c.SetMailMessage({"Hello."});
}

// One parameter row. `name` becomes the test-name suffix through the lambda in
// INSTANTIATE_TEST_SUITE_P, and `type` is the mechanism the client is told to use.
struct AiosmtpdCase {
    const char* name;
    TSmtpAuthType type;
};

class AuthAiosmtpd : public ::testing::TestWithParam<AiosmtpdCase> {};

// Connect and EHLO are ASSERTs because AUTH cannot run without them. AUTH and the mail steps are
// EXPECTs, so a failure there still reaches QUIT and the envelope checks.
TEST_P(AuthAiosmtpd, LogsInAndSendsAsAnotherSenderAddress) {
    testsupport::RealSmtpServer server(kUser, kCyrillicPassword);
    TSyncSmtpCli client;
    Configure(client, server.PortText(), GetParam().type, kCyrillicPassword);
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    EXPECT_TRUE(client.AuthSync()) << client.ErrorMessage();
    EXPECT_TRUE(client.MailFromSync() && client.RcptToSync() && client.DataSync())
        << client.ErrorMessage();
    EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
    // The server's first message gets its envelope in 1.json inside its folder. The checks search
    // for the exact key-value text, so they also depend on the ": " spacing.
    const std::string envelope = testsupport::FileBytes(server.Folder() + "/1.json");
    EXPECT_NE(envelope.find("\"login\": \"ivan\""), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"mail_from\": \"ivan@example.org\""), std::string::npos) << envelope;
}

TEST_P(AuthAiosmtpd, AWrongPasswordIsRefused) {
    testsupport::RealSmtpServer server(kUser, kCyrillicPassword);
    TSyncSmtpCli client;
    Configure(client, server.PortText(), GetParam().type, "Пароль-секрет 2");
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    EXPECT_FALSE(client.AuthSync());
    // A refused AUTH must leave the 535 reply code and also a nonzero request error on the client.
    EXPECT_EQ(client.ReplyCode(), 535) << client.ErrorMessage();
    EXPECT_NE(client.RequestError(), 0);
    // The session goes on, unauthenticated.
    EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
}

// AutoSelect leaves the choice among the advertised mechanisms to the client, and it must still
// end in a successful login.
const AiosmtpdCase kAiosmtpdCases[] = {
    {"Plain", TSmtpAuthType::smtpAuthPlain},
    {"Login", TSmtpAuthType::smtpAuthLogin},
    {"CramMd5", TSmtpAuthType::smtpAuthCramMD5},
    {"CramSha1", TSmtpAuthType::smtpAuthCramSha1},
    {"AutoSelect", TSmtpAuthType::smtpAuthAutoSelect},
};

// Each instance is named after its case, for example
// Mechanisms/AuthAiosmtpd.AWrongPasswordIsRefused/CramSha1.
INSTANTIATE_TEST_SUITE_P(Mechanisms, AuthAiosmtpd, ::testing::ValuesIn(kAiosmtpdCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- NTLM against exim ---------------------------------------------------------------------------

// exim's own NTLM server (the spa authenticator).
const std::string kEximSpa = "ntlm:\n"
                             "  driver = spa\n"
                             "  public_name = NTLM\n"
                             "  server_password = ${if eq{$auth1}{ivan}{Secret-pw1}fail}\n"
                             "  server_set_id = $auth1\n";

// The Cyrus SASL NTLM plugin, checking against a password database made for the test.
const std::string kEximCyrus = "ntlm:\n"
                               "  driver = cyrus_sasl\n"
                               "  public_name = NTLM\n"
                               "  server_mech = NTLM\n"
                               "  server_set_id = $auth1\n";

// `authenticators` points at one of the exim configuration snippets above. `loggedIn` is the
// expected AuthSync result and also chooses between expecting 235 and 535.
struct NtlmCase {
    const char* name;
    const std::string* authenticators;
    TSmtpAuthType type;
    const char* password;
    bool loggedIn;
};

class AuthNtlmServers : public ::testing::TestWithParam<NtlmCase> {};

TEST_P(AuthNtlmServers, AGoodPasswordLogsInAndAWrongOneIsRefused) {
    // Missing packages make the test fail rather than skip, so an environment without them cannot
    // pass silently.
    if (!testsupport::EximServer::Available())
        FAIL() << "exim4-daemon-heavy and sasl2-bin (run as root) are needed";
    const NtlmCase& c = GetParam();
    // The single user gets the same password that the spa snippet compares against, so a good case
    // works with either authenticator.
    testsupport::EximServer server(*c.authenticators, {{kUser, "Secret-pw1"}});
    TSyncSmtpCli client;
    Configure(client, server.PortText(), c.type, c.password);
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    // On a mismatch, exim's main log is printed after the client's error.
    EXPECT_EQ(client.AuthSync(), c.loggedIn) << client.ErrorMessage() << "\n" << server.MainLog();
    if (c.loggedIn) {
        EXPECT_EQ(client.ReplyCode(), 235);
    } else {
        EXPECT_EQ(client.ReplyCode(), 535) << client.ErrorMessage();
    }
    EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
}

// Each server gets a good case, an auto-selected case and a wrong-password case. The wrong
// password differs from the stored one only in its last digit.
const NtlmCase kNtlmCases[] = {
    {"EximGood", &kEximSpa, TSmtpAuthType::smtpAuthNtlm, "Secret-pw1", true},
    {"EximAutoSelect", &kEximSpa, TSmtpAuthType::smtpAuthAutoSelect, "Secret-pw1", true},
    {"EximWrong", &kEximSpa, TSmtpAuthType::smtpAuthNtlm, "Secret-pw2", false},
    {"CyrusGood", &kEximCyrus, TSmtpAuthType::smtpAuthNtlm, "Secret-pw1", true},
    {"CyrusAutoSelect", &kEximCyrus, TSmtpAuthType::smtpAuthAutoSelect, "Secret-pw1", true},
    {"CyrusWrong", &kEximCyrus, TSmtpAuthType::smtpAuthNtlm, "Secret-pw2", false},
};

INSTANTIATE_TEST_SUITE_P(Exim, AuthNtlmServers, ::testing::ValuesIn(kNtlmCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
