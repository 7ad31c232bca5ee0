// SCRAM against two servers we did not write: Dovecot's submission service (relaying to the
// aiosmtpd sink, where the message must arrive) and exim with the Cyrus SASL SCRAM plugin
// behind its cyrus_sasl authenticator. Right, wrong and Cyrillic passwords; the servers check
// our proof and we check theirs.

#include "smtp/sync_client.h"
#include "support/dovecot_server.h"
#include "support/exim_server.h"
#include "support/real_server.h"

#include <gtest/gtest.h>
#include <string>

using namespace smtp;

namespace {

// Two users: one with an ASCII password and one whose password is not ASCII. Both are registered
// on every server, so each case can use either.
const std::string kUser = "ivan";
const std::string kPassword = "pencil-42";
const std::string kCyrillicUser = "olga";
const std::string kCyrillicPassword = "Пароль секрет";

// The envelope and header sender are built from the user name and a fixed domain. The Dovecot test
// later looks for that address in the sink's envelope.
void Configure(TSyncSmtpCli& c, const std::string& port, TSmtpAuthType type,
               const std::string& user, const std::string& password) {
    c.SetHost("127.0.0.1");
    c.SetPort(port);
    c.SetSignOn("client.test");
    c.SetAuthType(type);
    c.SetUsername(user);
    c.SetPassword(password);
    c.SetFromName(user + "@example.org");
    c.SetHdrFrom(user + "@example.org");
    c.SetRcptName({"rcpt@example.org"});
    c.SetMailMessage({"Hello over SCRAM."});
}

// `loggedIn` is the expected AuthSync result, and it also chooses between expecting 235 and 535.
struct ScramCase {
    const char* name;
    TSmtpAuthType type;
    std::string user, password;
    bool loggedIn;
};

// The wrong cases keep the user and change only the password, for example "pencil-43" against a
// stored "pencil-42".
const ScramCase kCases[] = {
    {"Sha256", TSmtpAuthType::smtpAuthScramSha256, kUser, kPassword, true},
    {"Sha1", TSmtpAuthType::smtpAuthScramSha1, kUser, kPassword, true},
    {"Sha256Cyrillic", TSmtpAuthType::smtpAuthScramSha256, kCyrillicUser, kCyrillicPassword, true},
    {"Sha1Cyrillic", TSmtpAuthType::smtpAuthScramSha1, kCyrillicUser, kCyrillicPassword, true},
    {"Sha256Wrong", TSmtpAuthType::smtpAuthScramSha256, kUser, "pencil-43", false},
    {"Sha1Wrong", TSmtpAuthType::smtpAuthScramSha1, kUser, "pencil-43", false},
    // The same letters in another normal form are the same password after SASLprep.
    {"Sha256CyrillicWrong", TSmtpAuthType::smtpAuthScramSha256, kCyrillicUser, "Пароль секрет!",
     false},
};

class ScramDovecot : public ::testing::TestWithParam<ScramCase> {};

TEST_P(ScramDovecot, LogsInAndRelaysOnlyWithTheRightPassword) {
    const ScramCase& c = GetParam();
    // The sink must exist before Dovecot, because Dovecot is given the sink's port to relay to.
    // Each test has its own sink, so the relayed message is number 1.
    testsupport::RealSmtpServer sink;
    testsupport::DovecotServer server({{kUser, kPassword}, {kCyrillicUser, kCyrillicPassword}},
                                      sink.Port());
    TSyncSmtpCli client;
    Configure(client, server.PortText(), c.type, c.user, c.password);
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    // On a mismatch, Dovecot's log is printed after the client's error.
    EXPECT_EQ(client.AuthSync(), c.loggedIn) << client.ErrorMessage() << "\n" << server.Log();
    // A refused login goes straight to QUIT. No mail is attempted, so the sink is not read.
    if (!c.loggedIn) {
        EXPECT_EQ(client.ReplyCode(), 535) << client.ErrorMessage();
        EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
        return;
    }
    EXPECT_EQ(client.ReplyCode(), 235);
    EXPECT_TRUE(client.MailFromSync() && client.RcptToSync() && client.DataSync())
        << client.ErrorMessage() << "\n"
        << server.Log();
    EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
    const std::string message = sink.Message(1);
    EXPECT_NE(message.find("Hello over SCRAM."), std::string::npos) << message;
    // The sink's envelope must carry the sender built by Configure, which shows the relay kept the
    // client's MAIL FROM.
    EXPECT_NE(sink.Envelope(1).find(c.user + "@example.org"), std::string::npos)
        << sink.Envelope(1);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ScramDovecot, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

const std::string kEximScram = "scram256:\n"
                               "  driver = cyrus_sasl\n"
                               "  public_name = SCRAM-SHA-256\n"
                               "  server_mech = SCRAM-SHA-256\n"
                               "  server_set_id = $auth1\n"
                               "scram1:\n"
                               "  driver = cyrus_sasl\n"
                               "  public_name = SCRAM-SHA-1\n"
                               "  server_mech = SCRAM-SHA-1\n"
                               "  server_set_id = $auth1\n";

class ScramEximCyrus : public ::testing::TestWithParam<ScramCase> {};

TEST_P(ScramEximCyrus, LogsInOnlyWithTheRightPassword) {
    const ScramCase& c = GetParam();
    // exim is given both SCRAM mechanisms from kEximScram and the same two users. The case's type
    // decides which mechanism the client uses.
    testsupport::EximServer server(kEximScram,
                                   {{kUser, kPassword}, {kCyrillicUser, kCyrillicPassword}});
    TSyncSmtpCli client;
    Configure(client, server.PortText(), c.type, c.user, c.password);
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    EXPECT_EQ(client.AuthSync(), c.loggedIn) << client.ErrorMessage() << "\n" << server.MainLog();
    // A single check covers both outcomes: 235 after a login and 535 after a refusal.
    EXPECT_EQ(client.ReplyCode(), c.loggedIn ? 235 : 535) << client.ErrorMessage();
    EXPECT_TRUE(client.QuitSync()) << client.ErrorMessage();
}

// Uses the same case table as the Dovecot suite, so both servers see identical users, passwords
// and mechanisms.
INSTANTIATE_TEST_SUITE_P(Mechanisms, ScramEximCyrus, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
