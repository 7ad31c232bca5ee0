// Error texts that quote a caller's value show its control characters escaped: a CR or LF in a
// host name or port must not break the text (and a log line built from it) into lines.

#include "net/http_connect_wire.h"
#include "net/socks_wire.h"
#include "net/wsocket.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using net::ESocketException;
using net::TWSocket;
using namespace net::proxy;

namespace {

// A refused request has no bytes, and its text quotes the host escaped: CR, LF and tab as \r, \n
// and \t, other control bytes as \x with uppercase hex, and a backslash doubled so escapes stay
// unambiguous.
TEST(CallerText, ProxyRequestRefusalsEscapeTheHost) {
    const struct {
        const char* what;
        Request r;
        const char* text;
    } cases[] = {
        {"HTTP", HttpConnect("mail\r\nX-Evil: 1", 25, ""),
         R"(HTTP tunnel: invalid host name 'mail\r\nX-Evil: 1')"},
        {"HTTP, escape and backslash", HttpConnect("a\x1b[2J\\b", 25, ""),
         R"(HTTP tunnel: invalid host name 'a\x1B[2J\\b')"},
        {"SOCKS4", Socks4Connect(false, "mail\r\n\t.test", 25, ""),
         R"(SOCKS4 can only reach IPv4 addresses, not 'mail\r\n\t.test'; use SOCKS4A or SOCKS5)"},
    };
    for (const auto& c : cases) {
        // Names the failing case in gtest's output.
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.r.bytes.empty());
        EXPECT_EQ(c.r.text, c.text);
    }
}

// Connect refuses settings it cannot use, naming them.
TEST(CallerText, SocketConnectRefusalsEscapeTheSetting) {
    // Each lambda spoils one setting on a socket that otherwise has a valid address and port.
    // Connect must then throw ESocketException whose message quotes the bad value escaped.
    const struct {
        const char* what;
        std::function<void(TWSocket&)> set;
        const char* text;
    } cases[] = {
        {"address", [](TWSocket& s) { s.SetAddr("10.0.0.1\r\n"); },
         R"(Connect: '10.0.0.1\r\n' is not a numeric address)"},
        {"port", [](TWSocket& s) { s.SetPort("smtp\r\nx"); },
         R"(Connect: invalid port or unknown service 'smtp\r\nx')"},
        {"protocol", [](TWSocket& s) { s.SetProto("tcp\n"); },
         R"(Connect: unsupported protocol 'tcp\n')"},
        {"local address", [](TWSocket& s) { s.SetLocalAddr("127.0.0.1\r"); },
         R"(Connect: invalid local address '127.0.0.1\r')"},
        {"local IPv6 address",
         [](TWSocket& s) {
             // An IPv6 remote address makes the IPv6 local address the setting Connect checks.
             s.SetAddr("::1");
             s.SetLocalAddr6("::1\x7f");
         },
         R"(Connect: invalid local address '::1\x7F')"},
        {"SOCKS level",
         [](TWSocket& s) {
             // Server and port are valid, so the SOCKS level is the only bad setting.
             s.SetSocksServer("127.0.0.1");
             s.SetSocksPort("1080");
             s.SetSocksLevel("5\r\n");
         },
         R"(Connect: unknown SOCKS level '5\r\n')"},
        {"proxy port",
         [](TWSocket& s) {
             s.SetHttpTunnelServer("127.0.0.1");
             s.SetHttpTunnelPort("8080\r\n");
         },
         R"(Connect: invalid proxy port '8080\r\n')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sock = std::make_unique<TWSocket>();
        sock->SetAddr("127.0.0.1");
        sock->SetPort("25");
        c.set(*sock);
        try {
            sock->Connect();
            // ADD_FAILURE rather than FAIL lets the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const ESocketException& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
        // Runs after every case, whether or not Connect threw.
        sock->Abort();
    }
}

} // namespace
