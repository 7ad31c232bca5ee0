// The diagnosis through a SOCKS5 proxy (danted): every probe goes through it, and a port the
// proxy refuses is reported with the proxy's answer, not as the host's.

#include "diagnose_util.h"
#include "support/real_proxy.h"
#include "support/real_server.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

using diagnose::AuthAttempt;
using diagnose::ConnectOutcome;
using testsupport::RealProxy;

namespace {

TEST(DiagnoseProxy, ProbesAndLoginsGoThroughTheProxy) {
    ASSERT_EQ(RealProxy::Unavailable(RealProxy::Kind::Dante), "");
    const auto& pki = testsupport::TestPki::Get();
    testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
        pki.good.cert, pki.good.key, false, "ivan", "Secret-pw1"});
    RealProxy proxy(RealProxy::Kind::Dante, server.Port());
    diagnose::Options o =
        diagtest::WithLogin(diagtest::OptionsFor({server.Port(), proxy.BlockedPort()}));
    o.caFile = pki.caFile;
    o.proxyType = smtp::TSmtpProxyType::smtpSocks5;
    o.proxyHost = "127.0.0.1";
    o.proxyPort = proxy.PortText();
    diagtest::Diagnosed r(o);

    EXPECT_EQ(r.report.proxy, "socks5://127.0.0.1:" + proxy.PortText());
    EXPECT_NE(r.text.find("through socks5://127.0.0.1:" + proxy.PortText()), std::string::npos);
    const AuthAttempt* plain = r.Auth(server.Port(), "PLAIN");
    ASSERT_NE(plain, nullptr) << r.text;
    EXPECT_EQ(plain->outcome, AuthAttempt::Outcome::LoggedIn) << r.text;
    ASSERT_TRUE(r.report.recommended.found) << r.text;
    EXPECT_EQ(r.report.recommended.port, server.Port());

    // Nothing listens there: straight it would be refused; the proxy says no first.
    const diagnose::SessionInfo& blocked = r.Port(proxy.BlockedPort()).clear;
    EXPECT_EQ(blocked.connect, ConnectOutcome::Failed) << r.text;
    EXPECT_NE(blocked.connectError.find("#200"), std::string::npos) << blocked.connectError;
    EXPECT_NE(r.Finding("port_unreachable", proxy.BlockedPort()), nullptr) << r.text;
}

} // namespace
