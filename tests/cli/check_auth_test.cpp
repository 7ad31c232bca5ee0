// --check-auth: log in and quit, sending nothing, against real servers (aiosmtpd with and without
// TLS, exim4 with its own and with Cyrus SASL's password check). The exit codes are those of a
// send; no server ever receives a message or sees MAIL FROM, RCPT TO or DATA; the password stays
// out of the trace.

#include "cli/run_cli.h"
#include "support/exim_server.h"
#include "support/real_server.h"
#include "support/secret_check.h"
#include "support/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using clitest::CliResult;
using clitest::LogText;
using clitest::RunCli;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::LoopbackListener;

// The login of every case; each server is set up to accept it with kPassword, so a refused login
// can come only from the password.
const std::string kUser = "ivan";
// Holds a colon and non-ASCII letters, so the login is tested with a password beyond plain ASCII;
// kEximOwn writes the same text into exim's condition, so the two must change together.
const std::string kPassword = "Secret-pw1:Пароль";
// The whole log line a successful check must print; failing cases are only required to lack its
// last word.
const std::string kSuccess = "Вход на 127.0.0.1 под именем ivan выполнен; письмо не отправлялось";

// The password never appears here: each run passes it as SMTPTEST_PASSWORD in the environment.
// --trace puts the exchange on standard error, where the checks look. Extra options go last, so
// {"-a", "plain"} ends the list with "--trace", "-a", "plain".
std::vector<std::string> CheckAuthArgs(const std::string& port, std::vector<std::string> more) {
    std::vector<std::string> args = {"-s",           "127.0.0.1", "-p",  port,
                                     "--check-auth", "-u",        kUser, "--trace"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Nothing of a message went out, and nothing of the password in any form.
void ExpectNoMailAndNoPassword(const CliResult& r) {
    // Traced commands the client sends start with "> ", so these catch any step of a message going
    // out.
    for (const char* command : {"> MAIL", "> RCPT", "> DATA"})
        EXPECT_THAT(r.err, Not(HasSubstr(command)));
    testsupport::ExpectNoSecretForm(r.err, kUser, kPassword);
}

TEST(CheckAuth, AiosmtpdLogsInAndNoMessageArrives) {
    const auto& pki = testsupport::TestPki::Get();
    using TlsOptions = testsupport::RealSmtpServer::TlsOptions;
    struct Case {
        const char* what;
        std::vector<std::string> cliOptions;
        std::string password;
        int code;
    };
    // Exit 6 is a refused password, whether the mechanism is named or chosen by auto; exit 5 is
    // --starttls against a server that does not offer STARTTLS.
    const Case cases[] = {
        {"plain", {"-a", "plain"}, kPassword, 0},
        {"login", {"-a", "login"}, kPassword, 0},
        {"cram-md5", {"-a", "cram-md5"}, kPassword, 0},
        {"auto", {}, kPassword, 0},
        {"wrong password", {"-a", "plain"}, "wrong", 6},
        {"wrong password, auto", {}, "wrong", 6},
        {"STARTTLS not offered", {"--starttls"}, kPassword, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server per case, so Envelope(1) and Message(1) can only be from this run.
        testsupport::RealSmtpServer server(kUser, kPassword);
        CliResult r = RunCli(CheckAuthArgs(server.PortText(), c.cliOptions),
                             {"SMTPTEST_PASSWORD=" + c.password});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (c.code == 0) {
            EXPECT_EQ(LogText(r.out), kSuccess);
            // 235 is the server accepting the login; QUIT shows the session was closed after it,
            // not dropped.
            EXPECT_THAT(r.err, HasSubstr("< 235 "));
            EXPECT_THAT(r.err, HasSubstr("> QUIT\n"));
        } else {
            EXPECT_THAT(LogText(r.out), Not(HasSubstr("выполнен")));
        }
        // Checked for failing cases too: no attempt may leave a message behind.
        EXPECT_EQ(server.Envelope(1), "");
        EXPECT_EQ(server.Message(1), "");
        ExpectNoMailAndNoPassword(r);
    }

    // Under TLS: STARTTLS, and TLS from the first byte.
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit TLS" : "STARTTLS");
        // A certificate from the test CA, with implicit choosing TLS from the first byte rather
        // than STARTTLS.
        testsupport::RealSmtpServer server(
            TlsOptions{pki.good.cert, pki.good.key, implicit, kUser, kPassword});
        CliResult r =
            RunCli(CheckAuthArgs(server.PortText(), {implicit ? "--tls-on-connect" : "--starttls",
                                                     "--cacert", pki.caFile, "-a", "plain"}),
                   {"SMTPTEST_PASSWORD=" + kPassword});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(LogText(r.out), kSuccess);
        // The server's own record that the login arrived over TLS.
        EXPECT_THAT(server.AuthLog(), HasSubstr("'ivan'"));
        EXPECT_EQ(server.Message(1), "");
        ExpectNoMailAndNoPassword(r);
    }
}

// exim's plaintext authenticator checks the password itself; the cyrus_sasl one asks Cyrus SASL's
// password database.
const std::string kEximOwn = "plain:\n"
                             "  driver = plaintext\n"
                             "  public_name = PLAIN\n"
                             "  server_prompts = :\n"
                             "  server_condition = ${if and{{eq{$auth2}{ivan}}"
                             "{eq{$auth3}{Secret-pw1:Пароль}}}}\n"
                             "  server_set_id = $auth2\n";
// Matched by -a login in the cases below, since this authenticator offers only LOGIN.
const std::string kEximCyrus = "login:\n"
                               "  driver = cyrus_sasl\n"
                               "  public_name = LOGIN\n"
                               "  server_mech = LOGIN\n"
                               "  server_realm = exim.test\n"
                               "  server_set_id = $auth1\n";

TEST(CheckAuth, EximLogsInAndNoMessageArrives) {
    struct Case {
        const char* what;
        const std::string* authenticators;
        std::vector<std::string> cliOptions;
        std::string password;
        int code;
    };
    const Case cases[] = {
        {"exim's own check", &kEximOwn, {"-a", "plain"}, kPassword, 0},
        {"exim's own check, wrong password", &kEximOwn, {"-a", "plain"}, "wrong", 6},
        {"Cyrus SASL", &kEximCyrus, {"-a", "login"}, kPassword, 0},
        {"Cyrus SASL, wrong password", &kEximCyrus, {"-a", "login"}, "wrong", 6},
        {"STARTTLS not offered", &kEximOwn, {"-a", "plain", "--starttls"}, kPassword, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The authenticator text becomes exim's configuration, with one account for kUser; a new
        // server per case keeps each main log to one run.
        testsupport::EximServer server(*c.authenticators, {{kUser, kPassword}});
        CliResult r = RunCli(CheckAuthArgs(server.PortText(), c.cliOptions),
                             {"SMTPTEST_PASSWORD=" + c.password});
        // The main log is printed with a failure, as it shows why exim refused.
        EXPECT_EQ(r.code, c.code) << r.out << r.err << server.MainLog();
        if (c.code == 0) {
            EXPECT_EQ(LogText(r.out), kSuccess);
        }
        ExpectNoMailAndNoPassword(r);
        // exim logs every message it takes in with "<=".
        EXPECT_THAT(server.MainLog(), Not(HasSubstr(" <= "))) << server.MainLog();
    }
}

// No addresses are given and none are needed; only the missing login is refused.
TEST(CheckAuth, NeedsALoginButNoAddresses) {
    LoopbackListener listener;
    CliResult r = RunCli({"-s", "127.0.0.1", "-p", listener.PortText(), "--check-auth"});
    // Exit 2 with an empty standard output, as for other refused arguments.
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(LogText(r.err), StartsWith("Ошибка: --check-auth needs a login: use --user NAME"));
    // The listener was never reached: the refusal comes before any connection.
    EXPECT_FALSE(listener.AnyoneConnected());
}

} // namespace
