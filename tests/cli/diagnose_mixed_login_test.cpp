// smtptest-cli --diagnose against exim where one mechanism refuses the password and another takes
// it: exim's NTLM server turns a Cyrillic password into Unicode byte by byte, so NTLM is refused
// while PLAIN logs in. The report must blame the mechanism, not the password, and recommend PLAIN.

#include "cli/cli_runner.h"
#include "cli/schema_check.h"
#include "support/exim_server.h"
#include "support/secret_check.h"
#include "support/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUser = "ivan";
// Spliced raw into both exim authenticators below and handed to the CLI only through
// SMTPTEST_PASSWORD, never as an argument, so ExpectNoSecretForm can look for it in every output.
const std::string kPassword = "Пароль-секрет 1";

// Both authenticators accept the same user and password: spa looks the password up when $auth1 is
// ivan and fails otherwise, while plaintext compares $auth2 and $auth3 directly. Offering both
// makes the diagnosis try each mechanism in turn.
const std::string kEximNtlmAndPlain = "ntlm:\n"
                                      "  driver = spa\n"
                                      "  public_name = NTLM\n"
                                      "  server_password = ${if eq{$auth1}{ivan}{" +
                                      kPassword +
                                      "}fail}\n"
                                      "  server_set_id = $auth1\n"
                                      "plain:\n"
                                      "  driver = plaintext\n"
                                      "  public_name = PLAIN\n"
                                      "  server_prompts = :\n"
                                      "  server_condition = ${if and {{eq{$auth2}{ivan}}"
                                      "{eq{$auth3}{" +
                                      kPassword +
                                      "}}}}\n"
                                      "  server_set_id = $auth2\n";

TEST(DiagnoseMixedLogin, ARefusedMechanismBesideOneThatLogsInBlamesTheMechanism) {
    ASSERT_TRUE(testsupport::EximServer::Available())
        << "exim4-daemon-heavy and sasl2-bin, run as root";
    const auto& pki = testsupport::TestPki::Get();
    testsupport::EximServer exim(
        kEximNtlmAndPlain, {{kUser, kPassword}},
        testsupport::EximServer::Tls{pki.good.cert, pki.good.key, false, true});
    const std::string port = exim.PortText();
    // There is no --password here: the password comes from the environment, so a leak could only
    // come from the program's own output.
    const std::vector<std::string> args = {"--diagnose", "--server",  "127.0.0.1", "--port",
                                           port,         "--timeout", "5",         "--user",
                                           kUser,        "--cacert",  pki.caFile};
    const std::string fixPlain = "choose PLAIN";
    const std::string everyMechanism = "refused with every mechanism";

    const clitest::CliResult text =
        clitest::RunCli(args, {"SMTPTEST_PASSWORD=" + kPassword, "SSL_CERT_FILE=" + pki.caFile});
    // On failure the exim main log is printed too, since it records why each AUTH was refused.
    EXPECT_EQ(text.code, 0) << text.out << text.err << exim.MainLog();
    EXPECT_THAT(text.out, HasSubstr("  AUTH NTLM (starttls) refused (535"));
    EXPECT_THAT(text.out, HasSubstr("  AUTH PLAIN (starttls) logged in (235"));
    EXPECT_THAT(text.out, HasSubstr("[info] AUTH NTLM on port " + port + " is refused (535"));
    // The finding and its fix must sit on consecutive lines, with the fix indented under the NTLM
    // refusal.
    EXPECT_THAT(text.out, HasSubstr(") while PLAIN logs in\n      fix: " + fixPlain + "\n"));
    // That phrase belongs to the all-refused case, which would blame the password instead of the
    // mechanism.
    EXPECT_THAT(text.out, Not(HasSubstr(everyMechanism)));
    EXPECT_THAT(text.out, Not(HasSubstr("[error]")));
    // The window gets settings it can use: its certificate check (the system's authorities,
    // here the test authority through SSL_CERT_FILE) passes.
    EXPECT_THAT(text.out, HasSubstr("  window            server 127.0.0.1, port " + port +
                                    ", SSL ticked, authentication smtpAuthPlain\n"));
    // The suggested command line must carry the working settings: STARTTLS, the test CA, the user
    // and PLAIN.
    EXPECT_THAT(text.out, HasSubstr(" --starttls --cacert " + pki.caFile + " --user ivan" +
                                    " --auth plain --from "));
    testsupport::ExpectNoSecretForm(text.out, kUser, kPassword);

    std::vector<std::string> jsonArgs = args;
    jsonArgs.push_back("--json");
    // Same probe with --json, so the text and JSON reports are checked against one server state.
    const clitest::CliResult json = clitest::RunCli(
        jsonArgs, {"SMTPTEST_PASSWORD=" + kPassword, "SSL_CERT_FILE=" + pki.caFile});
    EXPECT_EQ(json.code, 0) << json.out << json.err;
    // An empty string from SchemaErrors means the document validated.
    EXPECT_EQ(clitest::SchemaErrors(json.out), "") << json.out;
    EXPECT_THAT(json.out, HasSubstr("\"id\": \"mechanism_refused\""));
    EXPECT_THAT(json.out, HasSubstr("\"fix\": \"" + fixPlain + "\""));
    // login_refused would be the password-blaming finding, which must not appear beside
    // mechanism_refused.
    EXPECT_THAT(json.out, Not(HasSubstr("\"id\": \"login_refused\"")));
    EXPECT_THAT(json.out, Not(HasSubstr(everyMechanism)));
    EXPECT_THAT(json.out, Not(HasSubstr("\"severity\": \"error\"")));
    EXPECT_THAT(json.out, HasSubstr("\"working\": true"));
    // The newline and four-space indent pin PLAIN to the field right before "window", so this is
    // the recommended mechanism and not a per-attempt entry.
    EXPECT_THAT(json.out, HasSubstr("\"mechanism\": \"PLAIN\",\n    \"window\""));
    EXPECT_THAT(json.out, HasSubstr("\"authentication\": \"smtpAuthPlain\""));
    testsupport::ExpectNoSecretForm(json.out, kUser, kPassword);
}

} // namespace
