// After a failed step the outcome line stays the window's, and standard error says what likely
// helps: each hint against a real server that causes it, then the option it names tried for
// real. No hint shows a credential.

#include "cli/run_cli.h"
#include "support/exim_server.h"
#include "support/oauth_server.h"
#include "support/real_server.h"
#include "support/secret_check.h"
#include "support/test_certs.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

namespace {

using clitest::CliResult;
using clitest::LogText;
using clitest::RunCli;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// kUser is also written literally inside the conditions of kEximPlain and kEximNtlmAndPlain, so if
// it changes here alone, exim refuses every login in the exim cases.
const std::string kUser = "ivan";
// Cyrillic: exim's NTLM turns it into Unicode byte by byte, so NTLM refuses what PLAIN accepts.
const std::string kPassword = "Пароль-секрет 1";

// An exim PLAIN authenticator that accepts only when the second and third fields of the client's
// response equal the user and kPassword; because kPassword is spliced in, the text is built at run
// time.
const std::string kEximPlain = "plain:\n"
                               "  driver = plaintext\n"
                               "  public_name = PLAIN\n"
                               "  server_prompts = :\n"
                               "  server_condition = ${if and {{eq{$auth2}{ivan}}"
                               "{eq{$auth3}{" +
                               kPassword +
                               "}}}}\n"
                               "  server_set_id = $auth2\n";
// Both authenticators check the same user and password, so when NTLM is refused and PLAIN works,
// the difference comes from the mechanism and not from the credentials; PLAIN is appended so that
// the server offers both.
const std::string kEximNtlmAndPlain = "ntlm:\n"
                                      "  driver = spa\n"
                                      "  public_name = NTLM\n"
                                      "  server_password = ${if eq{$auth1}{ivan}{" +
                                      kPassword +
                                      "}fail}\n"
                                      "  server_set_id = $auth1\n" +
                                      kEximPlain;

// Each hint is compared whole with standard error, so any wording change in the program must be
// made here too.
const std::string kStartTlsHint = "Hint: the server wants the session encrypted first: add "
                                  "--starttls";
const std::string kCaHint = "Hint: the server's certificate comes from an authority this system "
                            "does not trust: name a PEM file that holds it with --cacert FILE";
const std::string kTlsHelloHint = "Hint: the server sent no greeting; a port that waits for a TLS "
                                  "hello (usually 465) needs --tls-on-connect";

// The closing hint after every failure, naming the exact port that the case's server got; in the
// loop below it is always the last line of standard error.
std::string DiagnoseHint(const std::string& port) {
    return "Hint: --diagnose tells which settings work: smtptest-cli --diagnose --server "
           "127.0.0.1:" +
           port;
}

// A server for one case; it lives as long as the case runs.
struct Server {
    // Type-erased owner of whichever server class the case started; the server object stays alive
    // until this Server goes out of scope.
    std::shared_ptr<void> keep;
    std::string port;
};

// The port is read before `server` is moved into the shared_ptr<void>, because after the move
// `server` is empty.
template <typename T>
Server Hold(std::shared_ptr<T> server) {
    const std::string port = server->PortText();
    return {std::move(server), port};
}

TEST(CliHints, EachLikelyCauseIsNamedWithTheOptionThatHelps) {
    // When exim is missing the test fails rather than being skipped, and the message names what is
    // needed.
    ASSERT_TRUE(testsupport::EximServer::Available()) << "exim4-daemon-heavy, run as root";
    const auto& pki = testsupport::TestPki::Get();
    using testsupport::EximServer;
    using testsupport::RealSmtpServer;
    struct Case {
        const char* what;
        std::function<Server()> start;
        std::vector<std::string> options; // beside server, port, sender and recipient
        int code;
        std::string outcome;          // the start of the outcome line's text
        std::string hint;             // empty: no hint but the diagnosis's
        std::vector<std::string> fix; // the options that hint names: with them the send works
    };
    // Only the user goes on the command line; the password reaches the program through
    // SMTPTEST_PASSWORD in the environment.
    const std::vector<std::string> login = {"-u", kUser};
    // A case with an empty fix checks only the outcome and the hints, and gets no second run.
    const Case cases[] = {
        {"exim keeps AUTH back until STARTTLS",
         [&] {
             // The fix must include --cacert as well, because the certificate comes from the test
             // authority and --starttls alone would then fail verification.
             return Hold(std::make_shared<EximServer>(
                 kEximPlain, std::vector<std::pair<std::string, std::string>>{},
                 EximServer::Tls{pki.good.cert, pki.good.key, false, true}));
         },
         login,
         6,
         "Ошибка: Ошибка AuthSync: 500 Authentication Type could not be determined.",
         kStartTlsHint,
         {"--starttls", "--cacert", pki.caFile}},
        {"Node's smtp-server answers AUTH with 538",
         [] { return Hold(std::make_shared<testsupport::NodeOAuthServer>(kUser, "tok", true)); },
         login,
         6,
         "Ошибка: Ошибка AuthSync: 500 Authentication Type could not be determined.",
         kStartTlsHint,
         {}},
        {"a port that waits for a TLS hello",
         [&] {
             // An implicit-TLS server reached without --tls-on-connect: the client waits for a
             // greeting that never comes, so --timeout 2 keeps the case short and the failure
             // lands on the connect step.
             return Hold(std::make_shared<RealSmtpServer>(
                 RealSmtpServer::TlsOptions{pki.good.cert, pki.good.key, true, kUser, kPassword}));
         },
         {"--timeout", "2"},
         3,
         "Ошибка: Ошибка подключения: 426 Timeout",
         kTlsHelloHint,
         {"--tls-on-connect", "--cacert", pki.caFile}},
        {"a private authority, STARTTLS",
         [&] {
             // The client asks for STARTTLS but gives no --cacert, so verification fails; only a
             // prefix is compared because the text after "handshake failed - " comes from the TLS
             // library.
             return Hold(std::make_shared<RealSmtpServer>(
                 RealSmtpServer::TlsOptions{pki.good.cert, pki.good.key, false, kUser, kPassword}));
         },
         {"--starttls", "-u", kUser},
         5,
         "Ошибка: Ошибка StartTls: SSL handshake failed - ",
         kCaHint,
         {"--cacert", pki.caFile}},
        {"a private authority, implicit TLS",
         [&] {
             // With implicit TLS the handshake comes before the greeting, so the same refusal
             // shows as the connect step.
             return Hold(std::make_shared<RealSmtpServer>(
                 RealSmtpServer::TlsOptions{pki.good.cert, pki.good.key, true, kUser, kPassword}));
         },
         {"--tls-on-connect"},
         5,
         "Ошибка: Ошибка подключения: SSL handshake failed - ",
         kCaHint,
         {"--cacert", pki.caFile}},
        {"exim refuses NTLM and offers PLAIN",
         [] {
             return Hold(std::make_shared<EximServer>(
                 kEximNtlmAndPlain, std::vector<std::pair<std::string, std::string>>{}));
         },
         login,
         6,
         "Ошибка: Ошибка AuthSync: 535 Incorrect authentication data",
         "Hint: the server refused NTLM but also offers PLAIN: try --auth plain",
         {"--auth", "plain"}},
        {"a refused recipient: no likely cause known",
         [] {
             // With an empty hint, standard error must hold nothing but the diagnosis line.
             return Hold(std::make_shared<RealSmtpServer>(
                 std::vector<std::string>{"--refuse-rcpt", "to@example.com"}));
         },
         {},
         8,
         "Ошибка: Ошибка RcptTo: 550 5.1.1 <to@example.com>",
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The Server is a local of the iteration, so each case's server is released before the
        // next one starts.
        const Server server = c.start();
        const std::vector<std::string> base = {"-s", "127.0.0.1",        "-p", server.port,
                                               "-f", "from@example.com", "-t", "to@example.com"};
        const std::vector<std::string> env = {"SMTPTEST_PASSWORD=" + kPassword};
        // args stays mutable so that the fix is appended to the very arguments that failed, which
        // shows that the hint's options alone make the difference.
        std::vector<std::string> args = base;
        args.insert(args.end(), c.options.begin(), c.options.end());
        CliResult r = RunCli(args, env);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // A prefix match leaves room for text after the outcome, such as the TLS library's error.
        EXPECT_THAT(LogText(r.out), StartsWith(c.outcome)) << "the outcome line changed";
        const std::string hints =
            (c.hint.empty() ? "" : c.hint + "\n") + DiagnoseHint(server.port) + "\n";
        EXPECT_EQ(r.err, hints);
        // Both streams are checked together, because a credential in either one would show.
        testsupport::ExpectNoSecretForm(r.out + r.err, kUser, kPassword);
        if (c.fix.empty())
            continue;
        // What the hint names makes the send work.
        args.insert(args.end(), c.fix.begin(), c.fix.end());
        CliResult fixed = RunCli(args, env);
        EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
        // A successful send prints no hint and no diagnosis line, so standard error must be empty.
        EXPECT_EQ(fixed.err, "");
    }
}

// A usage error is no failed step: no hint, and nothing on standard output.
TEST(CliHints, NoHintForRefusedArguments) {
    CliResult r = RunCli({"-s", "127.0.0.1", "-t", "to@example.com"});
    // 2 is the code that cli_run_test.cpp also checks for refused arguments.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // Standard error may still hold the refusal itself; only a hint is ruled out.
    EXPECT_THAT(r.err, Not(HasSubstr("Hint:")));
}

} // namespace
