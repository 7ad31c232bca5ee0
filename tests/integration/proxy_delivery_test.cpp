// Whole messages delivered through real proxies from Debian (danted, "ssh -D", tinyproxy) to a
// real SMTP server, read back with Python's email package; and each proxy's refusals reported
// with their code and text.

#include "integration/deliver_steps.h"
#include "platform/codepage.h"
#include "smtp/body.h"
#include "support/client_probe.h"
#include "support/real_proxy.h"
#include "support/real_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using net::THttpTunnelAuthType;
using ::testing::ElementsAre;
using testsupport::RealProxy;

namespace {

using Kind = RealProxy::Kind;

// One way to the SMTP server through a proxy: the label used in traces and subjects, the proxy
// type, the host the proxy is asked to reach, and optional credentials. Without credentials, user
// and password stay empty and the HTTP scheme is left to detection.
struct Route {
    Route(const char* w, TSmtpProxyType t, std::string h, std::string u = "", std::string pw = "",
          THttpTunnelAuthType a = THttpTunnelAuthType::htatDetect)
        : what(w), type(t), host(std::move(h)), user(std::move(u)), password(std::move(pw)),
          httpAuth(a) {}
    const char* what;
    TSmtpProxyType type;
    std::string host; // the SMTP server's address or name, as given to the proxy
    std::string user, password;
    THttpTunnelAuthType httpAuth;
};

// The body holds a line that begins with a dot, which SMTP's DATA phase must escape, and an empty
// line. With the Cyrillic subject, each delivery checks both through the proxy.
const std::string kSubject = "Через прокси — проверка";
const std::vector<std::string> kBody = {"Первая строка письма.", ".точка в начале строки", "",
                                        "last line"};

// Each test gets its own SMTP server and at most one proxy. sent_ counts this test's deliveries,
// so each Deliver checks the next message number at the server.
class RealProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The local code page is saved and set for the test; TearDown puts back the saved one, so
        // later tests see the process's own setting.
        savedCodePage_ = platform::LocalCodePage();
        platform::SetLocalCodePageForTesting(65001);
    }
    void TearDown() override { platform::SetLocalCodePageForTesting(savedCodePage_); }

    // Starts the proxy in front of the SMTP server, or skips the test when this machine cannot.
    bool Start(Kind kind) {
        // An empty reason means the proxy can run on this machine; a non-empty one is also the
        // text START_OR_FAIL reports.
        const std::string why = RealProxy::Unavailable(kind);
        if (!why.empty())
            return false;
        // The proxy learns the server's port when it starts; it also provides BlockedPort for the
        // refusal tests.
        proxy_ = std::make_unique<RealProxy>(kind, server_.Port());
        return true;
    }

    // The destination port is passed apart from the Route, so refusal tests can aim at a blocked
    // or unused port while deliveries use the server's.
    void Configure(TSmtpCli& c, const Route& r, std::uint16_t port) {
        c.SetHost(r.host);
        c.SetPort(std::to_string(port));
        c.SetProxyType(r.type);
        c.SetProxyServer("127.0.0.1");
        // proxy_ is set only by Start, so every test must pass START_OR_FAIL before anything
        // configures a client.
        c.SetProxyPort(proxy_->PortText());
        c.SetProxyUserCode(r.user);
        c.SetProxyPassword(r.password);
        c.SetProxyHttpAuthType(r.httpAuth);
    }

    // The session of the send procedure through the proxy; the server's copy is decoded by the
    // independent parser.
    void Deliver(const Route& r) {
        SCOPED_TRACE(r.what);
        TSmtpCli c;
        Configure(c, r, server_.Port());
        // sent_ is raised before the call: a test's first delivery checks message 1, its second
        // message 2, and so on. The route label in the subject tells the messages apart.
        testsupport::DeliverStepByStep(c, kSubject + " " + r.what, kBody, server_.Folder(),
                                       ++sent_);
    }

    // A connect that the proxy refuses: the user reads its reason and code.
    void Refused(const Route& r, std::uint16_t port, std::uint16_t code, const std::string& text) {
        SCOPED_TRACE(r.what);
        TSmtpCli c;
        Configure(c, r, port);
        // The probe is attached before Connect so it records the connect's completion; WaitDone
        // waits for one completed request, with 15000 as its limit.
        testsupport::ClientProbe probe(c);
        c.Connect();
        ASSERT_TRUE(probe.WaitDone(1, 15000));
        EXPECT_EQ(probe.done[0].code, code);
        // Example: code 20008 with "SOCKS5 proxy: connection refused" must read "500 Connect error
        // - SOCKS5 proxy: connection refused (#20008)".
        EXPECT_EQ(c.ErrorMessage(),
                  "500 Connect error - " + text + " (#" + std::to_string(code) + ")");
        // A refused connect must leave the client disconnected.
        EXPECT_FALSE(c.IsConnected());
    }

    unsigned savedCodePage_ = 0;
    // server_ is declared before proxy_, so it is built first and destroyed last; the proxy never
    // outlives the server it forwards to.
    testsupport::RealSmtpServer server_;
    std::unique_ptr<RealProxy> proxy_;
    int sent_ = 0;
};

// Fails the test rather than skipping it, with the reason as the message. FAIL returns from the
// test body, so nothing after the macro runs. do/while(0) makes the macro a single statement.
#define START_OR_FAIL(kind)                                                                        \
    do {                                                                                           \
        if (!Start(kind))                                                                          \
            FAIL() << RealProxy::Unavailable(kind);                                                \
    } while (0)

TEST_F(RealProxyTest, DanteSocks4AndSocks5) {
    START_OR_FAIL(Kind::Dante);
    Deliver({"SOCKS4", TSmtpProxyType::smtpSocks4, "127.0.0.1"});
    // "localhost" is sent as a name, so the proxy resolves it, not the client.
    Deliver({"SOCKS5, name looked up by the proxy", TSmtpProxyType::smtpSocks5, "localhost"});
    Deliver({"SOCKS5, address", TSmtpProxyType::smtpSocks5, "127.0.0.1"});

    // The same forbidden destination gives a different code and text under SOCKS5 than under
    // SOCKS4.
    const std::uint16_t blocked = proxy_->BlockedPort();
    Refused({"SOCKS5 to a destination its rules refuse", TSmtpProxyType::smtpSocks5, "127.0.0.1"},
            blocked, 20005, "SOCKS5 proxy: connection not allowed by ruleset");
    Refused({"SOCKS4 to a destination its rules refuse", TSmtpProxyType::smtpSocks4, "127.0.0.1"},
            blocked, 20012, "SOCKS4 proxy: request rejected or failed");
    // UnusedPort gives a port with no listener, so the refusal comes from the proxy's own failed
    // connection.
    Refused({"SOCKS5 to a port without a listener", TSmtpProxyType::smtpSocks5, "127.0.0.1"},
            testsupport::UnusedPort(), 20008, "SOCKS5 proxy: connection refused");
}

TEST_F(RealProxyTest, DanteSocks5Login) {
    START_OR_FAIL(Kind::DanteLogin);
    Deliver({"SOCKS5 with user and password", TSmtpProxyType::smtpSocks5, "127.0.0.1",
             RealProxy::kUser, RealProxy::kPassword});

    // The destination is the real server, so only the wrong password causes this refusal.
    Refused({"wrong password", TSmtpProxyType::smtpSocks5, "127.0.0.1", RealProxy::kUser, "wrong"},
            server_.Port(), 20015,
            "SOCKS5 proxy: authentication failed (user code or password refused)");
    // With no user set, the refusal text names the missing user code.
    Refused({"no credentials", TSmtpProxyType::smtpSocks5, "127.0.0.1"}, server_.Port(), 20003,
            "SOCKS5 proxy requires authentication, but no user code is set");
}

TEST_F(RealProxyTest, SshDynamicForwarding) {
    START_OR_FAIL(Kind::SshDynamic);
    // SOCKS4A passes the name on, so the proxy does the lookup.
    Deliver({"SOCKS4A, name looked up by the proxy", TSmtpProxyType::smtpSocks4A, "localhost"});
    Deliver({"SOCKS5, name looked up by the proxy", TSmtpProxyType::smtpSocks5, "localhost"});
    Deliver({"SOCKS4", TSmtpProxyType::smtpSocks4, "127.0.0.1"});

    // OpenSSH answers a connection it cannot open by closing the client's connection.
    Refused({"SOCKS5 to a port without a listener", TSmtpProxyType::smtpSocks5, "127.0.0.1"},
            testsupport::UnusedPort(), 20016,
            "SOCKS proxy closed the connection during the handshake");
}

TEST_F(RealProxyTest, TinyproxyConnect) {
    START_OR_FAIL(Kind::Tinyproxy);
    Deliver({"HTTP CONNECT", TSmtpProxyType::smtpHttpProxy, "127.0.0.1"});
    Deliver({"HTTP CONNECT to a name", TSmtpProxyType::smtpHttpProxy, "localhost"});

    // An unused port draws tinyproxy's 403 for a port it will not tunnel to, not a connection
    // failure.
    Refused({"a port the proxy does not tunnel to", TSmtpProxyType::smtpHttpProxy, "127.0.0.1"},
            testsupport::UnusedPort(), 21403,
            "HTTP proxy refused the tunnel: 403 Access violation");
}

TEST_F(RealProxyTest, TinyproxyBasic) {
    START_OR_FAIL(Kind::TinyproxyBasic);
    // The route's default htatDetect applies: the client learns Basic from the proxy's 407 and
    // then sends the credentials.
    Deliver({"Basic found out from the 407", TSmtpProxyType::smtpHttpProxy, "127.0.0.1",
             RealProxy::kUser, RealProxy::kPassword});
    // htatBasic sends the credentials with the first CONNECT.
    Deliver({"Basic sent at once", TSmtpProxyType::smtpHttpProxy, "127.0.0.1", RealProxy::kUser,
             RealProxy::kPassword, THttpTunnelAuthType::htatBasic});

    Refused(
        {"wrong password", TSmtpProxyType::smtpHttpProxy, "127.0.0.1", RealProxy::kUser, "wrong"},
        // tinyproxy refuses wrong credentials with 401 rather than 407.
        server_.Port(), 21401, "HTTP proxy refused the credentials: 401 Unauthorized");
    // The 407 is reported with the offered scheme in parentheses.
    Refused({"no credentials", TSmtpProxyType::smtpHttpProxy, "127.0.0.1"}, server_.Port(), 21407,
            "HTTP proxy requires authentication (Basic), but no user code is set");
    // Asking for Digest where only Basic is offered fails with the offered scheme named.
    Refused({"Digest asked for", TSmtpProxyType::smtpHttpProxy, "127.0.0.1", RealProxy::kUser,
             RealProxy::kPassword, THttpTunnelAuthType::htatDigest},
            server_.Port(), 21407,
            "HTTP proxy does not offer Digest authentication (it offers Basic)");
}

} // namespace
