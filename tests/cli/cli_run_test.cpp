// The command-line program against real servers (aiosmtpd started per test): exit codes per
// failed step, the same log lines as the window, the trace without credentials, and the message
// as Python's email package reads it.

#include "cli/run_cli.h"
#include "integration/decoded_message.h"
#include "mime/encodings.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"
#include "support/test_certs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clitest::Args;
using clitest::CliResult;
using clitest::ExpectLogLine;
using clitest::RunCli;
using clitest::WithoutCr;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::LoopbackListener;

TEST(CliRun, SuccessPrintsTheWindowsLineAndTheServerGetsTheMessageAsTyped) {
    // The server requires this login; the program gets the password only from SMTPTEST_PASSWORD
    // below.
    testsupport::RealSmtpServer server("me", "s3cret");
    testsupport::TempDir dir;
    // The length of 10 is needed because the data starts with a NUL: built from the literal alone,
    // the string would stop there and be empty.
    std::string attachment = dir.Write("data.bin", std::string("\x00\x01\xff binary", 10));
    CliResult r = RunCli(Args(server, {"-u", "me", "--subject", "Проверка связи", "--body",
                                       "Привет,\nмир!", "--attach", attachment}),
                         {"SMTPTEST_PASSWORD=s3cret"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The success line names the server host and the recipient, as the window does.
    ExpectLogLine(r.out, "Отправка на 127.0.0.1 -> to@example.com выполнена");

    // 1.eml is the first message the server stored; decoding it checks that the Cyrillic subject,
    // the body and the binary attachment survive their MIME encoding.
    testsupport::Decoded d = testsupport::ParseWithPython(server.Folder() + "/1.eml");
    EXPECT_EQ(d["subject"], std::vector<std::string>{"Проверка связи"});
    ASSERT_EQ(d["body"].size(), 1u);
    // The decoded body gains a trailing newline, and WithoutCr drops the CRs that the parser
    // keeps.
    EXPECT_EQ(WithoutCr(d["body"][0]), "Привет,\nмир!\n");
    EXPECT_EQ(d["attachment-name"], std::vector<std::string>{"data.bin"});
    EXPECT_EQ(d["attachment-data"],
              std::vector<std::string>{std::string("\x00\x01\xff binary", 10)});
    EXPECT_TRUE(d["defect"].empty());
    // The envelope records the login that the server accepted, which shows that AUTH took place.
    EXPECT_THAT(server.Envelope(1), HasSubstr("\"login\": \"me\""));
}

// Each step that fails ends the program with its own code and the window's error line.
TEST(CliRun, EachFailedStepHasItsExitCodeAndTheWindowsLine) {
    // serverOptions make RealSmtpServer refuse one step; cliOptions are appended after the base
    // arguments from Args.
    struct Case {
        const char* what;
        std::vector<std::string> serverOptions;
        std::vector<std::string> cliOptions;
        int code;
        std::string line;
    };
    // The codes rise in session order from 4 for EHLO to 10 for QUIT; the connect step's 3 is
    // tested separately below.
    const Case cases[] = {
        {"EHLO",
         {"--refuse", "EHLO"},
         {},
         4,
         "Ошибка: Ошибка Ehlo: 502 5.5.1 EHLO refused by the test"},
        {"STARTTLS",
         {},
         {"--starttls"},
         5,
         "Ошибка: Ошибка StartTls: 500 STARTTLS is not available."},
        {"AUTH",
         {"--user", "me", "--password", "right"},
         {"-u", "me", "--password", "wrong", "-a", "plain"},
         6,
         "Ошибка: Ошибка AuthSync: 535 5.7.8 Authentication credentials invalid"},
        {"MAIL",
         {"--refuse", "MAIL"},
         {},
         7,
         "Ошибка: Ошибка MailFrom: 553 5.1.8 Sender refused by the test"},
        {"RCPT",
         {"--refuse-rcpt", "to@example.com"},
         {},
         8,
         "Ошибка: Ошибка RcptTo: 550 5.1.1 <to@example.com>: Recipient address rejected"},
        {"DATA",
         {"--refuse", "DATA"},
         {},
         9,
         "Ошибка: Ошибка Data: 554 5.6.0 Message refused by the test"},
        {"QUIT",
         {"--refuse", "QUIT"},
         {},
         10,
         "Ошибка: Ошибка Quit: 500 5.5.1 QUIT refused by the test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so a refusal set up for one case cannot leak into the next.
        testsupport::RealSmtpServer server(c.serverOptions);
        CliResult r = RunCli(Args(server, c.cliOptions));
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // Everything after the timestamp is compared, so the server's reply text must match
        // exactly.
        ExpectLogLine(r.out, c.line);
    }
}

TEST(CliRun, RefusedConnectionIsTheConnectStep) {
    // Nothing is expected to listen on this port, so the connection attempt itself fails and the
    // connect step's code 3 applies.
    const int port = testsupport::UnusedPort();
    CliResult r = RunCli({"-s", "127.0.0.1", "-p", std::to_string(port), "-f", "from@example.com",
                          "-t", "to@example.com"});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(" - Ошибка: Ошибка подключения: "));
    EXPECT_THAT(r.out, HasSubstr("(#10061)"));
}

TEST(CliRun, BadInputGivesAClearErrorAndNoConnection) {
    // Every case must be refused before any connection; the listener is checked once, after all
    // the cases.
    LoopbackListener listener;
    testsupport::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The last two cases name files in dir that are never written, so reading them fails with the
    // system's "No such file or directory" text.
    const Case cases[] = {
        {{"-s", "127.0.0.1", "-p", "abc", "-t", "to@example.com"},
         "Ошибка: 'abc' is not a valid integer value"},
        {{"-s", "127.0.0.1", "-p", listener.PortText(), "-a", "smtpAuthPlainX", "-t",
          "to@example.com"},
         "Ошибка: --auth: unknown type 'smtpAuthPlainX'; valid types: none, plain, login, "
         "cram-md5, cram-sha1, ntlm, auto, scram-sha-1, scram-sha-256, xoauth2, oauthbearer (or "
         "the window's names smtpAuthNone ... smtpAuthAutoSelect)"},
        {{"-s", "", "-p", listener.PortText(), "-t", "to@example.com"},
         "Ошибка: no server given: use --server HOST[:PORT]"},
        {{"-s", "127.0.0.1", "-p", listener.PortText(), "-f", "from@example.com", "-t",
          "to@example.com", "--attach", dir.File("none.pdf")},
         "Ошибка: cannot read attachment '" + dir.File("none.pdf") +
             "': No such file or directory"},
        {{"-s", "127.0.0.1", "-p", listener.PortText(), "-f", "from@example.com", "-t",
          "to@example.com", "--body", "@" + dir.File("none.txt")},
         "Ошибка: cannot read body file '" + dir.File("none.txt") + "': No such file or directory"},
    };
    for (const auto& c : cases) {
        CliResult r = RunCli(c.args);
        EXPECT_EQ(r.code, 2) << c.line;
        // Refused arguments go to standard error, the line first, then the pointer to --help.
        EXPECT_EQ(r.out, "");
        // Only the first line of standard error is compared: if there is no newline, npos + 1
        // wraps to zero and the empty text fails ExpectLogLine.
        ExpectLogLine(r.err.substr(0, r.err.find('\n') + 1), c.line);
        EXPECT_THAT(r.err, HasSubstr("--help"));
    }
    EXPECT_FALSE(listener.AnyoneConnected());
}

TEST(CliRun, TraceShowsTheDialogueWithoutCredentials) {
    const std::string password = "Pa55-word:secret";
    // PLAIN sends the credentials as one Base64 string, LOGIN sends the user and the password as
    // separate Base64 replies; the secrets below cover both forms.
    for (const char* mechanism : {"plain", "login"}) {
        SCOPED_TRACE(mechanism);
        testsupport::RealSmtpServer server("me@example.com", password);
        CliResult r = RunCli(Args(server, {"--trace", "-u", "me@example.com", "-a", mechanism}),
                             {"SMTPTEST_PASSWORD=" + password});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        // In the trace, "> " marks what the client sent and "< " marks the server's replies.
        EXPECT_THAT(r.err, HasSubstr("> EHLO brantelhost\n"));
        EXPECT_THAT(r.err, HasSubstr("< 250-testserver\n"));
        EXPECT_THAT(r.err, HasSubstr("> MAIL FROM:<from@example.com>"));
        EXPECT_THAT(r.err, HasSubstr("< 235 2.7.0 Authentication successful\n"));
        EXPECT_THAT(r.err, HasSubstr("> QUIT\n"));
        // Neither the password nor any Base64 form of it, alone or with the user names.
        const std::string secrets[] = {
            password,
            mime::Base64Encode(password),
            mime::Base64Encode(std::string("\0me@example.com\0", 16) + password),
            mime::Base64Encode("me@example.com"),
        };
        for (const auto& secret : secrets)
            EXPECT_THAT(r.err, Not(HasSubstr(secret))) << secret;
        // The masked form must appear, which shows that the AUTH exchange was traced and hidden
        // rather than left out.
        EXPECT_THAT(r.err, HasSubstr("****"));
    }
}

// The certificate is verified against the authority given with --cacert (the system's ones do not
// know the test authority) and the host; a server that fails it never sees the credentials.
TEST(CliRun, TlsIsVerifiedAndCredentialsGoOnlyToAVerifiedServer) {
    const auto& pki = testsupport::TestPki::Get();
    struct Case {
        const char* what;
        const testsupport::CertFiles* cert;
        bool implicit;
        bool trustTestCa;
        int code;
        std::string linePrefix;
    };
    // Only the two cases with the good certificate and a trusted authority succeed; the implicit
    // wrong-name case still exits with 5, though its line names the connect step.
    const Case cases[] = {
        {"STARTTLS", &pki.good, false, true, 0, "Отправка на 127.0.0.1"},
        {"implicit", &pki.good, true, true, 0, "Отправка на 127.0.0.1"},
        {"unknown authority", &pki.good, false, false, 5,
         "Ошибка: Ошибка StartTls: SSL handshake failed - "},
        {"self-signed", &pki.selfSigned, false, true, 5,
         "Ошибка: Ошибка StartTls: SSL handshake failed - "},
        {"wrong name", &pki.wrongName, false, true, 5,
         "Ошибка: Ошибка StartTls: SSL handshake failed - "},
        {"expired", &pki.expired, false, true, 5,
         "Ошибка: Ошибка StartTls: SSL handshake failed - "},
        {"implicit, wrong name", &pki.wrongName, true, true, 5,
         "Ошибка: Ошибка подключения: SSL handshake failed - "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
            c.cert->cert, c.cert->key, c.implicit, "me", "s3cret"});
        // --trace lets the failure cases check that no AUTH command was written.
        std::vector<std::string> cliOptions = {"-u", "me", "--trace",
                                               c.implicit ? "--tls-on-connect" : "--starttls"};
        if (c.trustTestCa) {
            cliOptions.push_back("--cacert");
            cliOptions.push_back(pki.caFile);
        }
        CliResult r = RunCli(Args(server, cliOptions), {"SMTPTEST_PASSWORD=s3cret"});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // A prefix match, because the text after "handshake failed - " comes from the TLS library.
        EXPECT_THAT(r.out, HasSubstr(" - " + c.linePrefix)) << r.out;
        if (c.code == 0) {
            EXPECT_THAT(r.err, HasSubstr("* SSL Connected OK with "));
            EXPECT_THAT(server.Message(1), HasSubstr("Hello,\r\nworld!"));
        } else {
            // No AUTH was sent, no message was stored and the server's auth log is empty: the
            // credentials never left the client.
            EXPECT_THAT(r.err, Not(HasSubstr("> AUTH")));
            EXPECT_EQ(server.Message(1), "");
            EXPECT_EQ(server.AuthLog(), "") << "credentials went to an unverified server";
        }
    }
}

TEST(CliRun, BodyFromStandardInput) {
    testsupport::RealSmtpServer server;
    // The input mixes CRLF and LF and has a line that starts with a dot, which SMTP requires the
    // client to double and the server to strip during DATA.
    CliResult r = RunCli(Args(server, {"--body", "-"}), {}, "line one\r\n.line two\n");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    testsupport::Decoded d = testsupport::ParseWithPython(server.Folder() + "/1.eml");
    ASSERT_EQ(d["body"].size(), 1u);
    // The dot must survive and both lines must end with LF once the CRs are removed.
    EXPECT_EQ(WithoutCr(d["body"][0]), "line one\n.line two\n");
}

} // namespace
