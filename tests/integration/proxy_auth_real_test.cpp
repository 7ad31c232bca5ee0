// Logins at HTTP proxies that were not written here: Debian's Squid demanding Digest or Basic,
// and a test proxy that checks NTLM answers with python3-ntlm-auth. Right credentials carry a
// whole message to the real SMTP server; wrong ones end the connect with the proxy's refusal,
// no password in the text, and nothing reaches the server.

#include "integration/deliver_steps.h"
#include "platform/codepage.h"
#include "smtp/body.h"
#include "support/client_probe.h"
#include "support/ntlm_proxy.h"
#include "support/real_server.h"
#include "support/squid_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using net::THttpTunnelAuthType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::NtlmTestProxy;
using testsupport::SquidProxy;

namespace {

struct Login {
    const char* what;
    std::string user, password;
    THttpTunnelAuthType httpAuth;
};

const std::vector<std::string> kBody = {"Через прокси с паролем.", ".точка в начале", "", "end"};

// One SMTP server for a whole suite; messages are counted across its tests.
class ProxyAuthBase : public ::testing::Test {
protected:
    static void StartServer() {
        server_ = std::make_unique<testsupport::RealSmtpServer>();
        sent_ = 0;
    }
    static void StopServer() { server_.reset(); }

    void SetUp() override {
        // A proxy or server that could not start fails every test of the suite.
        ASSERT_EQ(startError_, "");
        savedCodePage_ = platform::LocalCodePage();
        platform::SetLocalCodePageForTesting(65001);
    }
    void TearDown() override { platform::SetLocalCodePageForTesting(savedCodePage_); }

    static void Configure(TSmtpCli& c, const Login& l, const std::string& proxyPort) {
        c.SetHost("127.0.0.1");
        c.SetPort(server_->PortText());
        c.SetProxyType(TSmtpProxyType::smtpHttpProxy);
        c.SetProxyServer("127.0.0.1");
        c.SetProxyPort(proxyPort);
        c.SetProxyUserCode(l.user);
        c.SetProxyPassword(l.password);
        c.SetProxyHttpAuthType(l.httpAuth);
    }

    // A whole message through the proxy, read back by the independent parser.
    void Deliver(const Login& l, const std::string& proxyPort) {
        SCOPED_TRACE(l.what);
        TSmtpCli c;
        Configure(c, l, proxyPort);
        testsupport::DeliverStepByStep(c, l.what, kBody, server_->Folder(), ++sent_);
    }

    // A connect that the proxy refuses: its reason and code, and no message at the server.
    void Refused(const Login& l, const std::string& proxyPort, std::uint16_t code,
                 const std::string& text) {
        SCOPED_TRACE(l.what);
        TSmtpCli c;
        Configure(c, l, proxyPort);
        testsupport::ClientProbe probe(c);
        c.Connect();
        ASSERT_TRUE(probe.WaitDone(1, 15000));
        EXPECT_EQ(probe.done[0].code, code);
        EXPECT_EQ(c.ErrorMessage(),
                  "500 Connect error - " + text + " (#" + std::to_string(code) + ")");
        EXPECT_THAT(c.ErrorMessage(), Not(HasSubstr(l.password)));
        EXPECT_FALSE(c.IsConnected());
        EXPECT_EQ(server_->Message(sent_ + 1), "");
    }

    // Runs `start`; what it throws is kept for SetUp to report.
    template <typename F>
    static void Starting(F start) {
        startError_.clear();
        try {
            start();
        } catch (const std::exception& e) {
            startError_ = e.what();
        }
    }

    static std::unique_ptr<testsupport::RealSmtpServer> server_;
    static int sent_;
    static std::string startError_;
    unsigned savedCodePage_ = 0;
};

std::unique_ptr<testsupport::RealSmtpServer> ProxyAuthBase::server_;
int ProxyAuthBase::sent_ = 0;
std::string ProxyAuthBase::startError_;

const std::string kRefused =
    "HTTP proxy refused the credentials: 407 Proxy Authentication Required";

// --- Squid: Digest and Basic ------------------------------------------------------------------

// Squid starts in a fraction of a second but needs seconds for a graceful stop; the suite
// shares two of them: one that keeps its connections, and one that ends each after its reply.
class SquidAuth : public ProxyAuthBase {
protected:
    static void SetUpTestSuite() {
        Starting([] {
            StartServer();
            SquidProxy::Options o;
            o.allowedPort = server_->Port();
            keeping_ = std::make_unique<SquidProxy>(o);
            o.persistentConnections = false;
            closing_ = std::make_unique<SquidProxy>(o);
            o.persistentConnections = true;
            o.digest = false;
            basicOnly_ = std::make_unique<SquidProxy>(o);
        });
    }
    static void TearDownTestSuite() {
        keeping_.reset();
        closing_.reset();
        basicOnly_.reset();
        StopServer();
    }

    static std::unique_ptr<SquidProxy> keeping_, closing_, basicOnly_;
};

std::unique_ptr<SquidProxy> SquidAuth::keeping_, SquidAuth::closing_, SquidAuth::basicOnly_;

TEST_F(SquidAuth, StartsQuickly) {
    RecordProperty("squid_startup_ms", std::to_string(keeping_->StartupMs()));
    std::printf("squid listened after %ld, %ld and %ld ms\n", keeping_->StartupMs(),
                closing_->StartupMs(), basicOnly_->StartupMs());
    EXPECT_GT(keeping_->Port(), 0);
}

TEST_F(SquidAuth, DigestRightAndWrongPassword) {
    const std::string user = SquidProxy::kDigestUser, pw = SquidProxy::kPassword;
    // Squid offers Basic first; each scheme knows only its own user, so a delivery by htatDetect
    // with the Digest user shows that Digest was taken.
    for (const auto* proxy : {keeping_.get(), closing_.get()}) {
        const std::string port = proxy->PortText();
        const bool keeps = proxy == keeping_.get();
        Deliver({keeps ? "Digest, kept connection" : "Digest, new connection after each 407", user,
                 pw, THttpTunnelAuthType::htatDigest},
                port);
        Deliver({keeps ? "detect picks Digest" : "detect picks Digest, new connections", user, pw,
                 THttpTunnelAuthType::htatDetect},
                port);
        Refused({"wrong Digest password", user, "wrong-" + pw, THttpTunnelAuthType::htatDigest},
                port, 21407, kRefused);
    }
    EXPECT_THAT(keeping_->AccessLog(), HasSubstr(" " + user + " "));
}

TEST_F(SquidAuth, BasicRightAndWrongPassword) {
    const std::string user = SquidProxy::kBasicUser, pw = SquidProxy::kPassword;
    Deliver({"Basic sent at once", user, pw, THttpTunnelAuthType::htatBasic}, keeping_->PortText());
    Deliver({"detect with Basic alone offered", user, pw, THttpTunnelAuthType::htatDetect},
            basicOnly_->PortText());
    Refused({"wrong Basic password", user, "wrong-" + pw, THttpTunnelAuthType::htatBasic},
            keeping_->PortText(), 21407, kRefused);
    Refused(
        {"Digest asked of a proxy offering Basic alone", user, pw, THttpTunnelAuthType::htatDigest},
        basicOnly_->PortText(), 21407,
        "HTTP proxy does not offer Digest authentication (it offers Basic)");
}

// --- NTLM, checked by python3-ntlm-auth -----------------------------------------------------

class NtlmProxyAuth : public ProxyAuthBase {
protected:
    static void SetUpTestSuite() { Starting(StartServer); }
    static void TearDownTestSuite() { StopServer(); }

    static NtlmTestProxy::Options Account() {
        NtlmTestProxy::Options o;
        o.user = "ntlmuser";
        o.password = "Ntlm-Pa55";
        o.domain = "CORP";
        return o;
    }
};

TEST_F(NtlmProxyAuth, RightAndWrongPassword) {
    NtlmTestProxy proxy(Account());
    Deliver({"NTLM", "CORP\\ntlmuser", "Ntlm-Pa55", THttpTunnelAuthType::htatNtlm},
            proxy.PortText());
    EXPECT_EQ(proxy.Log(), "NTLM 1\nNTLM 3\naccepted\n");
    Refused({"wrong NTLM password", "CORP\\ntlmuser", "Ntlm-Pa56", THttpTunnelAuthType::htatNtlm},
            proxy.PortText(), 21407, kRefused);
    EXPECT_THAT(proxy.Log(), HasSubstr("refused"));
}

TEST_F(NtlmProxyAuth, DetectPicksNtlmAndSendsNoBasic) {
    NtlmTestProxy::Options o = Account();
    o.alsoOffer = "Basic realm=\"corp\"";
    NtlmTestProxy proxy(o);
    Deliver({"detect picks NTLM", "CORP\\ntlmuser", "Ntlm-Pa55", THttpTunnelAuthType::htatDetect},
            proxy.PortText());
    EXPECT_EQ(proxy.Log(), "none\nNTLM 1\nNTLM 3\naccepted\n");
}

TEST_F(NtlmProxyAuth, ConnectionClosedAfterTheChallenge) {
    NtlmTestProxy::Options o = Account();
    o.closeAfterChallenge = true;
    NtlmTestProxy proxy(o);
    Refused({"closed after the challenge", "CORP\\ntlmuser", "Ntlm-Pa55",
             THttpTunnelAuthType::htatNtlm},
            proxy.PortText(), 21001,
            "HTTP proxy closed the connection after its NTLM challenge, but NTLM authentication "
            "needs the connection kept open");
}

} // namespace
