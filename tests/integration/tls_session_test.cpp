// SMTP over TLS against aiosmtpd with Python's ssl, certificates from the test authority: the
// session the send procedure runs (EHLO, STARTTLS, EHLO, AUTH, message, QUIT), implicit TLS,
// certificates that must be refused before any credential leaves, and session resumption.

#include "smtp/tls_client.h"
#include "support/real_server.h"
#include "support/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using namespace smtp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RealSmtpServer;
using testsupport::TestPki;

namespace {

RealSmtpServer::TlsOptions ServerTls(const testsupport::CertFiles& cert, bool implicitTls) {
    // These are the certificate, the key, the mode (implicit TLS or STARTTLS) and the one account
    // the server accepts. The account matches the credentials Client sets.
    return {cert.cert, cert.key, implicitTls, "mailuser", "s3cret pass"};
}

// A client set up as the send procedure sets it up, against the server on `port`.
struct Client {
    // Peers are verified against the test authority's CA file. cli keeps a pointer to ctx, and
    // OnCommand captures this, so a Client must stay where it was built.
    Client(const RealSmtpServer& server, TSmtpSslType type, const std::string& host = "localhost") {
        ctx.SetSslOptions({net::TSslOption::sslOpt_NO_SSLv2});
        ctx.SetSslSessionCacheModes({net::TSslSessionCacheMode::sslSESS_CACHE_CLIENT});
        ctx.SetSslVersionMethod(net::TSslVersionMethod::sslV23_CLIENT);
        ctx.SetSslVerifyPeer(true);
        ctx.SetSslCAFile(TestPki::Get().caFile);
        cli.SetSslContext(&ctx);
        cli.SetSslType(type);
        cli.SetHost(host);
        cli.SetPort(server.PortText());
        cli.SetSignOn("brantelhost");
        cli.SetUsername("mailuser");
        cli.SetPassword("s3cret pass");
        cli.SetFromName("sender@example.org");
        cli.SetHdrFrom("sender@example.org");
        cli.SetHdrTo("rcpt@example.org");
        cli.SetHdrSubject("over TLS");
        cli.SetMailMessage({"Sent through TLS."});
        cli.AddRecipients("rcpt@example.org", "", "");
        cli.OnCommand = [this](TCustomSmtpClient*, const std::string& c) { commands.push_back(c); };
    }
    // The send procedure's steps after the connection: message and QUIT.
    bool Deliver() {
        // Stops at the first step that fails, leaving ErrorMessage for the caller's assertion.
        return cli.MailFromSync() && cli.RcptToSync() && cli.DataSync() && cli.QuitSync();
    }
    bool SentAuth() const {
        // rfind(..., 0) only tests for the prefix, so any AUTH command counts.
        for (const auto& c : commands)
            if (c.rfind("AUTH", 0) == 0)
                return true;
        return false;
    }
    TSslContext ctx;
    TSslSmtpCli cli;
    std::vector<std::string> commands;
};

TEST(TlsSession, StartTlsThenAuthenticatesAndDelivers) {
    for (TSmtpAuthType auth : {TSmtpAuthType::smtpAuthPlain, TSmtpAuthType::smtpAuthLogin,
                               TSmtpAuthType::smtpAuthCramMD5}) {
        // A fresh server per mechanism keeps Envelope(1) and Message(1) pointing at this round's
        // message.
        RealSmtpServer server(ServerTls(TestPki::Get().good, false));
        Client c(server, TSmtpSslType::smtpTlsExplicit);
        c.cli.SetAuthType(auth);
        ASSERT_TRUE(c.cli.ConnectSync()) << c.cli.ErrorMessage();
        ASSERT_TRUE(c.cli.EhloSync()) << c.cli.ErrorMessage();
        // STARTTLS must be offered before the upgrade and no longer in the EHLO that follows it.
        ASSERT_TRUE(c.cli.StartTlsOffered());
        ASSERT_TRUE(c.cli.RunSync([&] { c.cli.StartTls(); })) << c.cli.ErrorMessage();
        ASSERT_TRUE(c.cli.EhloSync()) << c.cli.ErrorMessage();
        EXPECT_FALSE(c.cli.StartTlsOffered());
        ASSERT_TRUE(c.cli.AuthSync()) << c.cli.ErrorMessage();
        ASSERT_TRUE(c.Deliver()) << c.cli.ErrorMessage();
        // The command log must start with EHLO and then STARTTLS; no credential goes out before
        // encryption.
        EXPECT_EQ(c.commands.front(), "EHLO brantelhost");
        EXPECT_EQ(c.commands[1], "STARTTLS");
        const std::string envelope = server.Envelope(1);
        EXPECT_THAT(envelope, HasSubstr("\"login\": \"mailuser\""));
        EXPECT_THAT(envelope, HasSubstr("\"tls_version\": \"TLSv1.3\""));
        EXPECT_THAT(envelope, HasSubstr("\"tls_server_name\": \"localhost\""));
        EXPECT_THAT(server.Message(1), HasSubstr("Sent through TLS."));
    }
}

TEST(TlsSession, ImplicitTlsFromTheFirstByte) {
    RealSmtpServer server(ServerTls(TestPki::Get().good, true));
    Client c(server, TSmtpSslType::smtpTlsImplicit);
    c.cli.SetAuthType(TSmtpAuthType::smtpAuthPlain);
    // Only OpenSync, MailSync and QuitSync are called, yet the log starts with EHLO and the
    // envelope shows the login, so those steps run inside them.
    ASSERT_TRUE(c.cli.OpenSync()) << c.cli.ErrorMessage();
    EXPECT_TRUE(c.cli.SslSocket()->SslEstablished());
    ASSERT_TRUE(c.cli.MailSync()) << c.cli.ErrorMessage();
    ASSERT_TRUE(c.cli.QuitSync()) << c.cli.ErrorMessage();
    EXPECT_EQ(c.commands.front(), "EHLO brantelhost");
    EXPECT_FALSE(std::count(c.commands.begin(), c.commands.end(), "STARTTLS"));
    EXPECT_THAT(server.Envelope(1), HasSubstr("\"login\": \"mailuser\""));
    EXPECT_THAT(server.Envelope(1), HasSubstr("\"tls_version\": \"TLSv1.3\""));
}

TEST(TlsSession, AddressLiteralIsCheckedWithoutServerName) {
    RealSmtpServer server(ServerTls(TestPki::Get().good, false));
    // With an address literal as host, no server name is sent; the certificate is still checked
    // and the server records null.
    Client c(server, TSmtpSslType::smtpTlsExplicit, "127.0.0.1");
    ASSERT_TRUE(c.cli.ConnectSync() && c.cli.EhloSync()) << c.cli.ErrorMessage();
    ASSERT_TRUE(c.cli.RunSync([&] { c.cli.StartTls(); })) << c.cli.ErrorMessage();
    ASSERT_TRUE(c.cli.EhloSync() && c.Deliver()) << c.cli.ErrorMessage();
    EXPECT_THAT(server.Envelope(1), HasSubstr("\"tls_server_name\": null"));
}

TEST(TlsSession, CertificatesThatDoNotVerifyFailBeforeAnyCredential) {
    const TestPki& pki = TestPki::Get();
    struct {
        const char* what;
        const testsupport::CertFiles* cert;
        const char* reason;
    } cases[] = {
        {"wrong name", &pki.wrongName, "hostname mismatch"},
        {"self-signed", &pki.selfSigned, "self-signed certificate"},
        {"expired", &pki.expired, "certificate has expired"},
    };
    for (const auto& k : cases) {
        for (bool implicitTls : {false, true}) {
            RealSmtpServer server(ServerTls(*k.cert, implicitTls));
            Client c(server,
                     implicitTls ? TSmtpSslType::smtpTlsImplicit : TSmtpSslType::smtpTlsExplicit);
            c.cli.SetAuthType(TSmtpAuthType::smtpAuthPlain);
            bool refused;
            // With implicit TLS, the handshake fails inside ConnectSync. With STARTTLS, the plain
            // connect and EHLO must succeed first, and then the upgrade fails.
            if (implicitTls) {
                refused = !c.cli.ConnectSync();
            } else {
                ASSERT_TRUE(c.cli.ConnectSync() && c.cli.EhloSync()) << k.what;
                refused = !c.cli.RunSync([&] { c.cli.StartTls(); });
            }
            EXPECT_TRUE(refused) << k.what;
            EXPECT_THAT(c.cli.ErrorMessage(), StartsWith("SSL handshake failed - ")) << k.what;
            EXPECT_THAT(c.cli.ErrorMessage(), HasSubstr(k.reason)) << k.what;
            EXPECT_FALSE(c.cli.IsConnected()) << k.what;
            // Nothing of the session can go on: AUTH would need a connection.
            EXPECT_FALSE(c.cli.AuthSync()) << k.what;
            EXPECT_FALSE(c.SentAuth()) << k.what;
            EXPECT_EQ(server.AuthLog(), "") << k.what;
        }
    }
}

TEST(TlsSession, SecondConnectionResumesTheSession) {
    RealSmtpServer server(ServerTls(TestPki::Get().good, false));
    // One context serves both rounds and holds the client session cache, so the second connection
    // can resume the first's session. It replaces the context each Client set up.
    TSslContext ctx;
    ctx.SetSslSessionCacheModes({net::TSslSessionCacheMode::sslSESS_CACHE_CLIENT});
    ctx.SetSslCAFile(TestPki::Get().caFile);
    for (int round = 0; round < 2; ++round) {
        Client c(server, TSmtpSslType::smtpTlsExplicit);
        c.cli.SetSslContext(&ctx);
        ASSERT_TRUE(c.cli.ConnectSync() && c.cli.EhloSync()) << c.cli.ErrorMessage();
        ASSERT_TRUE(c.cli.RunSync([&] { c.cli.StartTls(); })) << c.cli.ErrorMessage();
        ASSERT_TRUE(c.cli.EhloSync() && c.Deliver()) << c.cli.ErrorMessage();
        // Round 0 makes a full handshake and round 1 resumes; the server's envelope for message
        // round+1 must agree.
        EXPECT_EQ(c.cli.SslSocket()->SslSessionReused(), round == 1);
        EXPECT_THAT(server.Envelope(round + 1),
                    HasSubstr(round == 1 ? "\"tls_resumed\": true" : "\"tls_resumed\": false"));
    }
}

} // namespace
