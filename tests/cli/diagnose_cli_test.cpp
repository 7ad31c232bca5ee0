// smtptest-cli --diagnose against real servers: the report on standard output, its exit codes,
// and no form of the password in anything it prints.

#include "cli/cli_runner.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/secret_check.h"
#include "support/temp_files.h"
#include "support/test_certs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

const std::string kPassword = "Secret-pw1";

using Ran = clitest::CliResult;

// Runs the program without a terminal, the password in the environment.
Ran RunProgram(const std::vector<std::string>& args) {
    return clitest::RunCli(args, {"SMTPTEST_PASSWORD=" + kPassword});
}

std::vector<std::string> DiagnoseArgs(int port, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--diagnose",         "--server",  "127.0.0.1", "--port",
                                     std::to_string(port), "--timeout", "5"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

void ExpectNoPassword(const std::string& text, const std::string& login) {
    testsupport::ExpectNoSecretForm(text, login, kPassword);
}

TEST(DiagnoseCli, AWorkingServerGivesTheReportAndExitZero) {
    const auto& pki = testsupport::TestPki::Get();
    testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
        pki.good.cert, pki.good.key, false, "ivan", kPassword});
    const Ran r =
        RunProgram(DiagnoseArgs(server.Port(), {"--user", "ivan", "--cacert", pki.caFile}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string port = std::to_string(server.Port());
    EXPECT_THAT(r.out, HasSubstr("Diagnosis of 127.0.0.1"));
    EXPECT_THAT(r.out, HasSubstr("\nPort " + port + "\n"));
    EXPECT_THAT(r.out, HasSubstr("  STARTTLS          TLSv1.3"));
    EXPECT_THAT(r.out, HasSubstr("  AUTH PLAIN (starttls) logged in (235"));
    EXPECT_THAT(r.out, HasSubstr("\nFindings\n"));
    // Only the CA file verifies the certificate: the window, which trusts the system's
    // authorities, is given no settings it would fail with.
    EXPECT_THAT(r.out, HasSubstr("  window            no settings it can use (see the note)\n"));
    EXPECT_THAT(r.out,
                HasSubstr("  command line      smtptest-cli --server 127.0.0.1 --port " + port +
                          " --starttls --cacert " + pki.caFile + " --user ivan --auth plain"));
}

TEST(DiagnoseCli, NothingThatWorksGivesItsOwnExitCode) {
    const Ran r = RunProgram(DiagnoseArgs(testsupport::UnusedPort()));
    EXPECT_EQ(r.code, 11) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("refuses connections: nothing listens there"));
    EXPECT_THAT(r.out, HasSubstr("none: no combination worked"));
}

TEST(DiagnoseCli, HelpNamesTheModeAndItsExitCodes) {
    const Ran r = RunProgram({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("--diagnose"));
    EXPECT_THAT(r.out, HasSubstr("  11  no combination worked"));
}

// A login that works and one that does not, each with the trace on: no report line and no trace
// line holds the password or a Base64 form of it.
TEST(DiagnoseCli, NoOutputHoldsThePasswordInAnyForm) {
    const auto& pki = testsupport::TestPki::Get();
    for (const std::string login : {"ivan", "nobody"}) {
        testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
            pki.good.cert, pki.good.key, false, "ivan", kPassword});
        const Ran r = RunProgram(
            DiagnoseArgs(server.Port(), {"--user", login, "--cacert", pki.caFile, "--trace"}));
        EXPECT_EQ(r.code, login == "ivan" ? 0 : 11) << r.out << r.err;
        // The exchange did take place.
        EXPECT_THAT(r.err, HasSubstr("> AUTH PLAIN ****"));
        EXPECT_THAT(r.err, HasSubstr("> AUTH LOGIN"));
        EXPECT_THAT(server.AuthLog(), HasSubstr("PLAIN"));
        ExpectNoPassword(r.out, login);
        ExpectNoPassword(r.err, login);
    }
}

} // namespace
