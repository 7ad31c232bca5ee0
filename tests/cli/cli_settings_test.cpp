// The command-line program's settings that decide before or while connecting: TLS options that
// exclude each other, a missing password, every TLS failure under one exit code, trust taken
// from OpenSSL's environment variables, and the proxy's password and reachability.

#include "app/send_mail.h"
#include "cli/run_cli.h"
#include "support/real_proxy.h"
#include "support/real_server.h"
#include "support/test_certs.h"

#include <cstdlib>
#include <filesystem>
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

std::vector<std::string> ToServer(const std::string& port, std::vector<std::string> more) {
    std::vector<std::string> args = {"-s", "127.0.0.1",        "-p", port,
                                     "-f", "from@example.com", "-t", "to@example.com"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Settings that cannot work are refused with exit 2 before anything connects.
TEST(CliSettings, ConflictingTlsModesAndAMissingPasswordConnectNowhere) {
    LoopbackListener listener;
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string noPassword = "Ошибка: no password given: set SMTPTEST_PASSWORD, use "
                                   "--password, or run on a terminal to be asked";
    const Case cases[] = {
        {{"--starttls", "--tls-on-connect"},
         "Ошибка: --starttls and --tls-on-connect exclude each other: STARTTLS upgrades a "
         "clear-text session, --tls-on-connect speaks TLS from the first byte"},
        {{"--tlsc", "--tls"},
         "Ошибка: --starttls and --tls-on-connect exclude each other: STARTTLS upgrades a "
         "clear-text session, --tls-on-connect speaks TLS from the first byte"},
        {{"-u", "me"}, noPassword},
        {{"-u", "me", "-a", "plain"}, noPassword},
        {{"-u", "me", "-a", "login", "--starttls"}, noPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CliResult r = RunCli(ToServer(listener.PortText(), c.args));
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(LogText(r.err.substr(0, r.err.find('\n') + 1)), c.line);
        EXPECT_THAT(r.err, HasSubstr("--help"));
    }
    EXPECT_FALSE(listener.AnyoneConnected());
}

// An empty password asked for on purpose is sent: a server account with an empty password lets
// the program in.
TEST(CliSettings, AnExplicitEmptyPasswordIsSent) {
    testsupport::RealSmtpServer server("me", "");
    CliResult r =
        RunCli(ToServer(server.PortText(), {"-u", "me", "-a", "plain", "--password", ""}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(server.AuthLog(), HasSubstr("b'me'"));
}

// Implicit TLS fails its handshake inside the connection step; it is still a TLS failure (5), and
// the credentials never leave.
TEST(CliSettings, EveryImplicitTlsFailureIsExitFive) {
    const auto& pki = testsupport::TestPki::Get();
    struct Case {
        const char* what;
        const testsupport::CertFiles* cert;
        bool trustTestCa;
    };
    const Case cases[] = {
        {"unknown authority", &pki.good, false},
        {"self-signed", &pki.selfSigned, true},
        {"wrong name", &pki.wrongName, true},
        {"expired", &pki.expired, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
            c.cert->cert, c.cert->key, true, "me", "s3cret"});
        std::vector<std::string> more = {"--tls-on-connect", "-u", "me"};
        if (c.trustTestCa)
            more.insert(more.end(), {"--cacert", pki.caFile});
        CliResult r = RunCli(ToServer(server.PortText(), more), {"SMTPTEST_PASSWORD=s3cret"});
        EXPECT_EQ(r.code, 5) << r.out << r.err;
        EXPECT_THAT(LogText(r.out),
                    StartsWith("Ошибка: Ошибка подключения: SSL handshake failed - "));
        EXPECT_EQ(server.AuthLog(), "");
    }
}

// Without --cacert the system's trust applies, and OpenSSL lets SSL_CERT_FILE and SSL_CERT_DIR
// replace it: a private authority becomes trusted without any option.
TEST(CliSettings, TrustFollowsSslCertFileAndSslCertDir) {
    const auto& pki = testsupport::TestPki::Get();
    testsupport::TempDir hashed;
    std::filesystem::copy_file(pki.caFile, hashed.File("test-ca.pem"));
    const std::string rehash = "openssl rehash '" + hashed.File("") + "'";
    ASSERT_EQ(std::system(rehash.c_str()), 0);
    struct Case {
        const char* what;
        std::vector<std::string> env;
        int code;
    };
    const Case cases[] = {
        {"system trust only", {}, 5},
        {"SSL_CERT_FILE", {"SSL_CERT_FILE=" + pki.caFile}, 0},
        {"SSL_CERT_DIR", {"SSL_CERT_DIR=" + hashed.File("")}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RealSmtpServer server(
            testsupport::RealSmtpServer::TlsOptions{pki.good.cert, pki.good.key, false, "", ""});
        CliResult r = RunCli(ToServer(server.PortText(), {"--starttls"}), c.env);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_EQ(server.Message(1).empty(), c.code != 0);
    }
}

// The window's own call, in this process: the same trust through SSL_CERT_FILE.
TEST(CliSettings, TheWindowsSendTrustsSslCertFile) {
    const auto& pki = testsupport::TestPki::Get();
    testsupport::RealSmtpServer server(
        testsupport::RealSmtpServer::TlsOptions{pki.good.cert, pki.good.key, false, "", ""});
    auto send = [&] {
        ::SendMail("127.0.0.1", server.Port(), true, "", "", "from@example.com", "to@example.com",
                   "Test", "Hello", smtp::TSmtpAuthType::smtpAuthNone);
    };
    const char* saved = std::getenv("SSL_CERT_FILE");
    const std::string before = saved ? saved : "";
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_THROW(send(), sendmail::SendError);
    ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    EXPECT_NO_THROW(send());
    if (saved)
        ::setenv("SSL_CERT_FILE", before.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    EXPECT_THAT(server.Message(1), HasSubstr("Hello"));
}

// The proxy's password comes from SMTPTEST_PROXY_PASSWORD when the command line gives none; one
// given on the command line wins.
TEST(CliSettings, ProxyPasswordFromTheEnvironment) {
    testsupport::RealSmtpServer server;
    testsupport::RealProxy proxy(testsupport::RealProxy::Kind::DanteLogin, server.Port());
    const std::string user = testsupport::RealProxy::kUser;
    const std::string url = "socks5://" + user + "@127.0.0.1:" + proxy.PortText();
    const std::string fromEnv =
        std::string("SMTPTEST_PROXY_PASSWORD=") + testsupport::RealProxy::kPassword;
    struct Case {
        const char* what;
        std::vector<std::string> proxyArgs;
        std::vector<std::string> env;
        int code;
    };
    const Case cases[] = {
        {"environment", {"-x", url}, {fromEnv}, 0},
        {"none", {"-x", url}, {}, 3},
        {"command line wins", {"-x", url, "--proxy-user", user + ":wrong"}, {fromEnv}, 3},
    };
    int delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliResult r = RunCli(ToServer(server.PortText(), c.proxyArgs), c.env);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (c.code == 0)
            EXPECT_THAT(server.Message(++delivered), HasSubstr("Hello"));
        else
            EXPECT_THAT(LogText(r.out), HasSubstr("SOCKS"));
    }
    EXPECT_EQ(server.Message(delivered + 1), "");
}

// A proxy that cannot be reached is named as such; a proxy that answers keeps its own text.
TEST(CliSettings, AnUnreachableProxyIsNamed) {
    testsupport::RealSmtpServer server;
    const std::string closed = std::to_string(testsupport::UnusedPort());
    struct Case {
        std::string proxy;
        std::string line;
    };
    const Case cases[] = {
        {"socks5://127.0.0.1:" + closed, "Ошибка: Ошибка подключения: proxy 127.0.0.1:" + closed +
                                             " cannot be reached: Connection refused"},
        {"http://127.0.0.1:" + closed, "Ошибка: Ошибка подключения: proxy 127.0.0.1:" + closed +
                                           " cannot be reached: Connection refused"},
        {"socks4://[::1]:" + closed, "Ошибка: Ошибка подключения: proxy [::1]:" + closed +
                                         " cannot be reached: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        CliResult r = RunCli(ToServer(server.PortText(), {"-x", c.proxy}));
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_EQ(LogText(r.out), c.line);
    }

    // Reached, but the target behind it is not there: the proxy's answer, not "cannot be reached".
    testsupport::RealProxy dante(testsupport::RealProxy::Kind::Dante, server.Port());
    CliResult r = RunCli(ToServer(closed, {"-x", "socks5://127.0.0.1:" + dante.PortText()}));
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_THAT(LogText(r.out), StartsWith("Ошибка: Ошибка подключения: "));
    EXPECT_THAT(LogText(r.out), HasSubstr("SOCKS5"));
    EXPECT_THAT(LogText(r.out), Not(HasSubstr("cannot be reached")));
}

} // namespace
