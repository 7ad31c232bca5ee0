// Digest towards an HTTP proxy over real loopback sockets, against a scripted proxy: the answer
// goes on the connection the proxy keeps, and once more on a new connection when the proxy drops
// the kept one after all; the session starts only once the tunnel stands.

#include "smtp/client_core.h"
#include "support/client_dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using namespace smtp;
using net::THttpTunnelAuthType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ClientDialogue;

namespace {

const char* const kRequest = R"(C: CONNECT mail.example:25 HTTP/1.1
                                C: Host: mail.example:25
)";
const char* const k407 =
    R"(R: HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm="p", nonce="n1", qop="auth"\r\nContent-Length: 6\r\n\r\ndenied
)";

std::string DigestLine(const char* nc) {
    return std::string(
               R"(C~ Proxy-Authorization: Digest username="ann", realm="p", uri="mail\.example:25", nonce="n1", nc=)") +
           nc + R"(, cnonce="[0-9a-f]{32}", qop=auth, response="[0-9a-f]{32}"
                                C:
)";
}

TEST(ProxyDigestConnect, KeptConnectionAndOneNewConnectionWhenItIsDropped) {
    const struct {
        const char* what;
        std::string script; // up to the tunnel's 200
    } cases[] = {
        {"answer on the kept connection",
         kRequest + std::string("C:\n") + k407 + kRequest + DigestLine("00000001")},
        {"kept connection dropped when the answer came: once more on a new one",
         kRequest + std::string("C:\n") + k407 + kRequest + DigestLine("00000001") + "A:\n" +
             kRequest + DigestLine("00000002")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientDialogue s(c.script +
                         R"(R: HTTP/1.1 200 Connection established\r\n\r\n220 through the tunnel\r\n
                                       C: QUIT
                                       S: 221 bye
                                       X:)");
        s.client.SetHost("mail.example");
        s.client.SetPort("25");
        s.client.SetProxyType(TSmtpProxyType::smtpHttpProxy);
        s.client.SetProxyServer("127.0.0.1");
        s.client.SetProxyPort(s.peer.PortText());
        s.client.SetProxyUserCode("ann");
        s.client.SetProxyPassword("pw");
        s.client.SetProxyHttpAuthType(THttpTunnelAuthType::htatDigest);
        s.client.Connect();
        ASSERT_TRUE(s.probe.WaitDone());
        EXPECT_THAT(s.probe.events, ElementsAre("connected 0", "done 0"));
        EXPECT_EQ(s.client.LastResponse(), "220 through the tunnel");
        s.client.Quit();
        ASSERT_TRUE(s.probe.WaitDone(2));
        EXPECT_THAT(s.peer.Finish(), IsEmpty());
    }
}

} // namespace
