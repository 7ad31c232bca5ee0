// International server and proxy names: the program looks them up, hands them to proxies and
// checks certificates in their A-label form, and refuses a name that has none before connecting.

#include "cli/run_cli.h"
#include "support/loopback_listener.h"
#include "support/private_network.h"
#include "support/real_proxy.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using clitest::CliResult;
using clitest::LogText;
using clitest::RunCli;
using testing::HasSubstr;
using testing::Not;
using testsupport::PrivateNetwork;
using testsupport::RealProxy;
using testsupport::RealSmtpServer;
using testsupport::TestPki;

const std::string kHost = "смтп.пример.рф";
const std::string kAscii = "xn--l1agef.xn--e1afmkfd.xn--p1ai";
// Only the A-label is in the private world's hosts file: a lookup of the name as typed fails.
const std::string kProxyHost = "прокси.пример.рф";
const std::string kProxyAscii = "xn--h1adldfi.xn--e1afmkfd.xn--p1ai";
const std::string kHosts = "127.0.0.1 " + kAscii + "\n127.0.0.1 " + kProxyAscii + "\n";

std::vector<std::string> SendArgs(const std::string& host, const std::string& port,
                                  std::vector<std::string> more) {
    std::vector<std::string> args = {"--server",      host, "--port",        port,     "-f",
                                     "a@example.com", "-t", "b@example.com", "--body", "Привет"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string SniSeen(const RealSmtpServer& server) {
    return server.Envelope(1);
}

RealSmtpServer::TlsOptions Tls(const testsupport::CertFiles& files, bool implicit) {
    return RealSmtpServer::TlsOptions{files.cert, files.key, implicit, "", ""};
}

std::string Described(const std::string& typed, const std::string& ascii) {
    return typed + " (" + ascii + ")";
}

TEST(CliIdnWorld, AnInternationalServerNameIsLookedUpAndVerifiedAsItsALabel) {
    ASSERT_EQ(PrivateNetwork::Unavailable(), "");
    PrivateNetwork world(kHosts);
    const TestPki& pki = TestPki::Get();
    struct Case {
        const char* what;
        bool implicit;
    } const cases[] = {{"TLS from the first byte", true}, {"STARTTLS", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RealSmtpServer server(Tls(pki.idn, c.implicit));
        CliResult r = RunCli(
            SendArgs(kHost, server.PortText(),
                     {c.implicit ? "--tls-on-connect" : "--starttls", "--cacert", pki.caFile}));
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(LogText(r.out), "Отправка на " + kHost + " -> b@example.com выполнена");
        // The server read the A-label as the TLS server name; the certificate verified by it.
        EXPECT_THAT(SniSeen(server), HasSubstr("\"tls_server_name\": \"" + kAscii + "\""));
        EXPECT_THAT(server.Message(1), HasSubstr("Subject:"));
    }

    // A certificate for another name still fails: the A-label is checked, nothing looser.
    RealSmtpServer other(Tls(pki.wrongName, true));
    CliResult r =
        RunCli(SendArgs(kHost, other.PortText(), {"--tls-on-connect", "--cacert", pki.caFile}));
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_THAT(LogText(r.out), HasSubstr("Ошибка подключения: "));
    EXPECT_EQ(other.Message(1), "");

    // The diagnosis names the host both ways and checks the certificate for the A-label.
    RealSmtpServer diagnosed(Tls(pki.idn, true));
    r = RunCli({"--diagnose", "--server", kHost, "--port", diagnosed.PortText(), "--tls-on-connect",
                "--cacert", pki.caFile});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Diagnosis of " + Described(kHost, kAscii) + " ("));
    EXPECT_THAT(r.out, HasSubstr("CA file: yes; name " + kAscii + ": matches"));
}

TEST(CliIdnWorld, RealProxiesGetTheALabelAndReachTheServerByIt) {
    ASSERT_EQ(PrivateNetwork::Unavailable(), "");
    PrivateNetwork world(kHosts);
    ASSERT_EQ(RealProxy::Unavailable(RealProxy::Kind::Dante), "");
    ASSERT_EQ(RealProxy::Unavailable(RealProxy::Kind::Tinyproxy), "");
    const TestPki& pki = TestPki::Get();
    struct Case {
        const char* scheme;
        RealProxy::Kind kind;
        bool logsTarget; // danted logs addresses only, tinyproxy the request line
    } const cases[] = {{"socks5", RealProxy::Kind::Dante, false},
                       {"http", RealProxy::Kind::Tinyproxy, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        RealSmtpServer server(Tls(pki.idn, true));
        RealProxy proxy(c.kind, server.Port());
        CliResult r =
            RunCli(SendArgs(kHost, server.PortText(),
                            {"--tls-on-connect", "--cacert", pki.caFile, "-x",
                             std::string(c.scheme) + "://" + kProxyHost + ":" + proxy.PortText()}));
        // The proxy, named in Cyrillic, was found by its A-label; it looked the server's A-label
        // up in the private world (no hosts file has the names as typed), and the server saw it
        // as the TLS server name behind the tunnel.
        ASSERT_EQ(r.code, 0) << r.out << r.err << proxy.Log();
        if (c.logsTarget) {
            EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT " + kAscii + ":" + server.PortText()));
        }
        EXPECT_THAT(SniSeen(server), HasSubstr("\"tls_server_name\": \"" + kAscii + "\""));
    }

    // A proxy named in Cyrillic is looked up by its A-label, and named both ways when it cannot
    // be reached.
    testsupport::LoopbackListener closed(testsupport::LoopbackListener::Kind::Refusing);
    CliResult r =
        RunCli(SendArgs(kHost, "25", {"-x", "socks5://" + kProxyHost + ":" + closed.PortText()}));
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(LogText(r.out), "Ошибка: Ошибка подключения: proxy " + kProxyHost + ":" +
                                  closed.PortText() + " (" + kProxyAscii +
                                  ") cannot be reached: Connection refused");
}

// The exact bytes a proxy receives: a scripted proxy that refuses the tunnel once it has read the
// target.
TEST(CliIdnProxy, TheTargetGoesToTheProxyAsItsALabel) {
    const std::string name = "\\x20" + kAscii; // SOCKS5 sends the name's length first
    struct Case {
        const char* scheme;
        std::string script;
    } const cases[] = {
        {"socks5", "B: \\x05\\x01\\x00\n"
                   "R: \\x05\\x00\n"
                   "B: \\x05\\x01\\x00\\x03" +
                       name +
                       "\\x00\\x19\n"
                       "R: \\x05\\x05\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\n"
                       "X:\n"},
        {"socks4a", "B: \\x04\\x01\\x00\\x19\\x00\\x00\\x00\\x01\\x00" + kAscii +
                        "\\x00\n"
                        "R: \\x00\\x5b\\x00\\x00\\x00\\x00\\x00\\x00\n"
                        "X:\n"},
        {"http", "C: CONNECT " + kAscii +
                     ":25 HTTP/1.1\n"
                     "C: Host: " +
                     kAscii +
                     ":25\n"
                     "C~ ^$\n"
                     "S: HTTP/1.1 403 Forbidden\n"
                     "S: Content-Length: 0\n"
                     "S: \n"
                     "X:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        testsupport::ScriptedPeer proxy(c.script);
        CliResult r = RunCli(SendArgs(
            kHost, "25", {"-x", std::string(c.scheme) + "://127.0.0.1:" + proxy.PortText()}));
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_THAT(proxy.Finish(), testing::IsEmpty());
    }
}

TEST(CliIdn, InvalidNamesAreRefusedBeforeAnythingIsSent) {
    std::string longLabel;
    for (int i = 0; i < 40; ++i)
        longLabel += "ж";
    struct Case {
        std::string name, why;
    } const cases[] = {
        {"смтп..рф", "empty label"},
        {".пример.рф", "empty label"},
        {"смтп.пример.рф。。", "empty label"}, // ideographic full stops are dots too
        {"x\u2665y.рф", "disallowed"},
        {"-смтп.рф", "hyphen"},
        {"смтп--.рф", "hyphen"},
        {"почта.xn--zz", "punycode"},
        {"почта_1.рф", "'_' is not allowed"},
        {"a\u200db.рф", "context-j"},
        {"\xff\xfe.рф", "encoding"},
        {longLabel + ".рф", "63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As the server behind a proxy (which would otherwise get the name), and as the proxy.
        testsupport::LoopbackListener proxy;
        CliResult r =
            RunCli(SendArgs(c.name, "25", {"-x", "socks5://127.0.0.1:" + proxy.PortText()}));
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_THAT(LogText(r.out), HasSubstr("Ошибка подключения: "));
        EXPECT_THAT(LogText(r.out), HasSubstr("Invalid host name \"" + c.name + "\""));
        EXPECT_THAT(LogText(r.out), HasSubstr(c.why));
        EXPECT_FALSE(proxy.AnyoneConnected());

        testsupport::LoopbackListener server;
        r = RunCli(SendArgs("127.0.0.1", server.PortText(), {"-x", "http://" + c.name + ":3128"}));
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_THAT(LogText(r.out), HasSubstr("Proxy: Invalid host name \"" + c.name + "\""));
        EXPECT_FALSE(server.AnyoneConnected());
    }

    // The diagnosis connects through the same client: its probes are refused the same way.
    testsupport::LoopbackListener proxy;
    CliResult r = RunCli({"--diagnose", "--server", "смтп..рф", "--port", "25", "-x",
                          "socks5://127.0.0.1:" + proxy.PortText()});
    EXPECT_EQ(r.code, 11) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Invalid host name \"смтп..рф\": empty label"));
    EXPECT_FALSE(proxy.AnyoneConnected());
}

} // namespace
