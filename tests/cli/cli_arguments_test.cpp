// The command line's arguments as a user types them: the sender a send needs, options that do not
// apply to the chosen mode, ports given twice, the usual short forms, and a bad --auth value.
// Every refusal is exit 2 on standard error, before anything connects.

#include "cli/run_cli.h"
#include "support/real_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using clitest::CliResult;
using clitest::LogText;
using clitest::RunCli;
using ::testing::HasSubstr;
using testsupport::LoopbackListener;

// With no --from, the login is the sender when it is an address; else the send is refused with
// the option that gives one.
TEST(CliSender, TheLoginStandsInWhenItIsAnAddressElseTheSendIsRefused) {
    testsupport::RealSmtpServer server("me@example.com", "s3cret");
    CliResult r = RunCli({"-s", "127.0.0.1", "-p", server.PortText(), "-t", "to@example.com", "-u",
                          "me@example.com"},
                         {"SMTPTEST_PASSWORD=s3cret"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(server.Envelope(1), HasSubstr("me@example.com"));
    EXPECT_THAT(server.Message(1), HasSubstr("From: me@example.com"));

    LoopbackListener listener;
    const std::string refusal = "Ошибка: no sender given: use --from ADDRESS (without it the "
                                "login is the sender, when it is an address)";
    for (const std::vector<std::string>& login :
         {std::vector<std::string>{}, {"-u", "me"}, {"-u", "@example.com"}, {"-u", "me@"}}) {
        std::vector<std::string> args = {"-s", "127.0.0.1",      "-p",         listener.PortText(),
                                         "-t", "to@example.com", "--password", "s3cret"};
        args.insert(args.end(), login.begin(), login.end());
        SCOPED_TRACE(login.empty() ? "no login" : login[1]);
        CliResult refused = RunCli(args);
        EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(LogText(refused.err).substr(0, refusal.size()), refusal);
    }
    EXPECT_FALSE(listener.AnyoneConnected());
}

// An option the chosen mode would ignore is refused, naming the option as typed; with --json,
// standard output stays empty (JSON only), the reason goes to standard error.
TEST(CliArguments, OptionsThatDoNotApplyAreRefusedNamed) {
    LoopbackListener listener;
    const std::string port = listener.PortText();
    const std::vector<std::string> send = {"-s", "127.0.0.1",    "-f", "a@example.com",
                                           "-t", "b@example.com"};
    const std::vector<std::string> diagnose = {"--diagnose", "--json", "-s",
                                               "127.0.0.1",  "-p",     port};
    struct Case {
        const std::vector<std::string>& base;
        std::vector<std::string> more;
        std::string error;
    };
    const Case cases[] = {
        {send, {"-p", port, "--json"}, "--json applies to --diagnose only"},
        {send, {"-p", port, "--allow-unverified"}, "--allow-unverified applies to --diagnose only"},
        {send, {"-p", port, "--allow-clear-auth"}, "--allow-clear-auth applies to --diagnose only"},
        {send,
         {"-s", "127.0.0.1:" + port, "-p", "587"},
         "--port 587 and the port in --server 127.0.0.1:" + port + " disagree"},
        {send, {"-p", "25," + port}, "--port: a send uses one port"},
        {send, {"-p", port, "--port=465"}, "--port: a send uses one port"},
        {send,
         {"-p", port, "-a", "cram"},
         "--auth: unknown type 'cram'; valid types: none, plain, login, cram-md5, cram-sha1, ntlm, "
         "auto, scram-sha-1, scram-sha-256, xoauth2, oauthbearer"},
        {diagnose, {"-t", "b@example.com"}, "-t does not apply to --diagnose"},
        {diagnose, {"--subject", "x"}, "--subject does not apply to --diagnose"},
        {diagnose, {"--body", "x"}, "--body does not apply to --diagnose"},
        {diagnose, {"--body-file", "/etc/hostname"}, "--body-file does not apply to --diagnose"},
        {diagnose, {"--attach", "/etc/hostname"}, "--attach does not apply to --diagnose"},
        {diagnose, {"--charset", "windows-1251"}, "--charset does not apply to --diagnose"},
        {diagnose, {"--check-auth"}, "--check-auth and --diagnose exclude each other"},
        {diagnose,
         {"-s", "127.0.0.1:1"},
         "--port " + port + " and the port in --server 127.0.0.1:1 disagree"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        SCOPED_TRACE(c.error);
        CliResult r = RunCli(args);
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "") << "standard output holds a refusal";
        EXPECT_THAT(LogText(r.err), HasSubstr(c.error));
        EXPECT_THAT(r.err, HasSubstr("--help"));
    }
    EXPECT_FALSE(listener.AnyoneConnected());
}

// -sHOST, -p587 and --option=value mean what the spaced forms mean; a list of ports serves the
// diagnosis, which probes each of them.
TEST(CliArguments, JoinedShortFormsAndAPortListForTheDiagnosis) {
    testsupport::RealSmtpServer server;
    CliResult r = RunCli({"-s127.0.0.1", "-p" + server.PortText(), "-fa@example.com",
                          "--to=b@example.com", "--subject=joined forms"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(server.Message(1), HasSubstr("Subject: joined forms"));
    EXPECT_THAT(server.Envelope(1), HasSubstr("b@example.com"));

    // The same port in --server and --port agrees.
    r = RunCli({"--server=127.0.0.1:" + server.PortText(), "--port", server.PortText(), "-f",
                "a@example.com", "-t", "b@example.com"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    LoopbackListener refusing(LoopbackListener::Kind::Refusing);
    r = RunCli({"--diagnose", "--json", "-s127.0.0.1", "--timeout", "5", "--port",
                server.PortText() + "," + refusing.PortText(), "-p" + server.PortText()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.front(), '{') << r.out;
    EXPECT_THAT(r.out, HasSubstr("\"port\": " + server.PortText()));
    EXPECT_THAT(r.out, HasSubstr("\"port\": " + refusing.PortText()));
}

} // namespace
