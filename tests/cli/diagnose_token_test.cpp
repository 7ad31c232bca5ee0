// smtptest-cli --diagnose with an OAuth access token, against Node's smtp-server (XOAUTH2 only):
// the token given on the command line or in SMTPTEST_OAUTH_TOKEN reaches the diagnosis, which
// logs in with it; the JSON document validates (the window has no item for XOAUTH2) and neither
// it nor the trace holds the token.

#include "cli/cli_runner.h"
#include "cli/schema_check.h"
#include "support/oauth_server.h"
#include "support/secret_check.h"
#include "support/temp_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clitest::SchemaErrors;

using ::testing::HasSubstr;

const std::string kUser = "ivan@example.org";
const std::string kToken = "ya29.a0AfH6SMBx-3k_Tq~9=";

using Ran = clitest::CliResult;
using clitest::RunCli;

struct TokenCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

const TokenCase kCases[] = {
    {"OnTheCommandLine", {"--auth", "xoauth2", "--oauth2-token", kToken}, {}},
    // Beside the password, for the password's mechanisms (which this server does not offer).
    {"InTheEnvironment", {}, {"SMTPTEST_OAUTH_TOKEN=" + kToken, "SMTPTEST_PASSWORD=Secret-pw1"}},
};

class DiagnoseToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DiagnoseToken, LogsInWithXOAuth2AndTheTokenShowsNowhere) {
    const TokenCase& c = GetParam();
    testsupport::NodeOAuthServer server(kUser, kToken);
    std::vector<std::string> args = {
        "--diagnose",      "--json",    "--trace", "--server", "127.0.0.1", "--port",
        server.PortText(), "--timeout", "5",       "--user",   kUser,       "--allow-clear-auth"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = RunCli(args, c.env);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(server.AuthLog(), "XOAUTH2 " + kUser + " " + kToken + "\n");
    EXPECT_EQ(SchemaErrors(r.out), "") << r.out;
    EXPECT_THAT(r.out, HasSubstr("\"mechanism\": \"XOAUTH2\""));
    EXPECT_THAT(r.out, HasSubstr("\"outcome\": \"logged_in\""));
    EXPECT_THAT(r.out, HasSubstr("\"authentication\": null"));
    EXPECT_THAT(r.out, HasSubstr("use the command line with --auth xoauth2"));
    testsupport::ExpectNoSecretForm(r.out, kUser, "", kToken);
    testsupport::ExpectNoSecretForm(r.err, kUser, "", kToken);
    EXPECT_THAT(r.err, HasSubstr("> AUTH XOAUTH2 ****"));
}

// A token the server refuses is reported as the token's fault: it expires or is revoked, and no
// password is involved.
TEST(DiagnoseTokenRefused, SaysTheTokenWasRefusedNotThePassword) {
    testsupport::NodeOAuthServer server(kUser, kToken);
    const Ran r = RunCli({"--diagnose", "--server", "127.0.0.1", "--port", server.PortText(),
                          "--timeout", "5", "--user", kUser, "--allow-clear-auth", "--auth",
                          "xoauth2", "--oauth2-token", "ya29.expired-one"});
    EXPECT_EQ(r.code, 11) << r.out << r.err;
    EXPECT_EQ(server.AuthLog(), "XOAUTH2 " + kUser + " ya29.expired-one\n");
    EXPECT_THAT(r.out, HasSubstr("[error] the server refuses the access token ("));
    EXPECT_THAT(r.out, HasSubstr("fix: get a new access token for this login"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("password?")));
    testsupport::ExpectNoSecretForm(r.out, kUser, "", "ya29.expired-one");
}

INSTANTIATE_TEST_SUITE_P(Given, DiagnoseToken, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
