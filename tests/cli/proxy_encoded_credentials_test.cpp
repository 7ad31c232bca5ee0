// A proxy URL's user and password are percent-encoded (RFC 3986): '@', ':', '/' and '%' can only
// come that way. The program decodes them, so real proxies take the password the user meant, and
// refuses a malformed escape before anything connects.

#include "cli/cli_runner.h"
#include "support/loopback_listener.h"
#include "support/real_proxy.h"
#include "support/real_server.h"
#include "support/secret_check.h"
#include "support/squid_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using clitest::Args;
using clitest::CliResult;
using clitest::RunCli;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RealProxy;
using testsupport::SquidProxy;

// Every character that cannot stand bare in a URL's password; "%zz" after decoding shows that
// nothing is decoded twice (a second pass would refuse it).
const std::string kPassword = "p@ss:w/rd%zz";
const std::string kEncoded = "p%40ss%3Aw%2Frd%25zz";

void ExpectNoSecret(const CliResult& r) {
    testsupport::ExpectNoSecretForm(r.out + r.err, "", kPassword);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kEncoded)));
}

TEST(CliProxyCredentials, EncodedPasswordsReachSquidAndDanteDecoded) {
    ASSERT_EQ(RealProxy::Unavailable(RealProxy::Kind::DanteLogin), "");
    testsupport::RealSmtpServer server;
    // The client prefers Digest where both are offered, so Basic gets a Squid of its own.
    SquidProxy::Options squidOptions;
    squidOptions.allowedPort = server.Port();
    squidOptions.password = kPassword;
    squidOptions.basic = false;
    SquidProxy digest(squidOptions);
    squidOptions.basic = true;
    squidOptions.digest = false;
    SquidProxy basic(squidOptions);
    RealProxy dante(RealProxy::Kind::DanteLogin, server.Port(), kPassword);
    const std::string basicAt = "@127.0.0.1:" + basic.PortText();
    const std::string digestAt = "@127.0.0.1:" + digest.PortText();
    const std::string danteAt = "@127.0.0.1:" + dante.PortText();
    struct Case {
        const char* what;
        std::string url;
    };
    const Case cases[] = {
        {"Squid, Basic",
         "http://" + std::string(SquidProxy::kBasicUser) + ":" + kEncoded + basicAt},
        {"Squid, Digest",
         "http://" + std::string(SquidProxy::kDigestUser) + ":" + kEncoded + digestAt},
        {"Dante, SOCKS5", "socks5://" + std::string(RealProxy::kUser) + ":" + kEncoded + danteAt},
    };
    int delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliResult r = RunCli(Args(server, {"-x", c.url, "--subject", c.what}));
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        if (r.code == 0) {
            EXPECT_THAT(server.Message(++delivered), HasSubstr(c.what));
        }
        ExpectNoSecret(r);

        // A wrong password, encoded the same way, is refused by the proxy.
        std::string wrongUrl = c.url;
        wrongUrl.replace(wrongUrl.find(kEncoded), kEncoded.size(), "p%40ss%3Aw%2Frd%25zZ");
        CliResult wrong = RunCli(Args(server, {"-x", wrongUrl, "--subject", "refused"}));
        EXPECT_EQ(wrong.code, 3) << wrong.out << wrong.err;
        EXPECT_THAT(clitest::WithoutCr(wrong.out), HasSubstr(" - Ошибка: Ошибка подключения: "));
    }
    EXPECT_THAT(basic.AccessLog(), HasSubstr(" basicuser "));
    EXPECT_THAT(digest.AccessLog(), HasSubstr(" digestuser "));
    EXPECT_EQ(server.Message(delivered + 1), "") << "a refused password still got through";
}

// A '%' that starts no escape of two hexadecimal digits is a usage error naming the option, with
// the password masked; nothing connects, not even to the proxy.
TEST(CliProxyCredentials, AMalformedEscapeIsAUsageError) {
    testsupport::LoopbackListener proxy;
    const std::string at = "@127.0.0.1:" + proxy.PortText();
    const struct {
        std::string url;
        const char* part;
    } cases[] = {
        {"http://ann:pass%" + at, "password"},
        {"http://ann:pass%4" + at, "password"},
        {"socks5://ann:pa%zzss" + at, "password"},
        {"socks5://an%g1n:pass" + at, "user name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CliResult r = RunCli(
            {"-s", "127.0.0.1", "-f", "a@example.com", "-t", "b@example.com", "--proxy", c.url});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("--proxy"));
        EXPECT_THAT(r.err, HasSubstr(std::string("the ") + c.part + " holds a '%'"));
        EXPECT_THAT(r.err, Not(HasSubstr(":pass"))) << "the password is shown";
        EXPECT_THAT(r.err, Not(HasSubstr(":pa%zz")));
    }
    EXPECT_FALSE(proxy.AnyoneConnected());
}

} // namespace
