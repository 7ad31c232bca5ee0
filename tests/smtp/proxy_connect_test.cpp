// Connect through SOCKS and HTTP proxies, against a scripted proxy over real loopback sockets:
// the session starts only once the tunnel stands, and every refusal reaches the user as
// "500 Connect error - <the proxy's reason> (#<code>)" with nothing sent past the failing step.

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
using testsupport::ClientProbe;
using testsupport::RunLoopUntil;
using testsupport::ScriptedPeer;

namespace {

// Proxy settings for one case. The defaults are SOCKS5 towards mail.example with no user code, no
// password and HTTP authentication left to detection, so a case written as `{}` takes all of them.
struct ProxySetup {
    // Defaulted parameters let a case brace-initialize only the leading fields, for example
    // `{TSmtpProxyType::smtpSocks4A, "mail.example", "ann"}` leaves the password empty.
    ProxySetup(TSmtpProxyType t = TSmtpProxyType::smtpSocks5, std::string h = "mail.example",
               std::string u = "", std::string pw = "",
               THttpTunnelAuthType a = THttpTunnelAuthType::htatDetect)
        : type(t), host(std::move(h)), user(std::move(u)), password(std::move(pw)), httpAuth(a) {}
    TSmtpProxyType type;
    // An empty user and password means no credentials. The SOCKS5 greeting then offers only one
    // method, as the `\x05\x01\x00` script lines show, against `\x05\x02\x00\x02` when credentials
    // are set.
    std::string host, user, password;
    THttpTunnelAuthType httpAuth;
};

void Configure(TCustomSmtpClient& c, const ProxySetup& p, const std::string& proxyPort) {
    c.SetHost(p.host);
    c.SetPort("25");
    c.SetProxyType(p.type);
    c.SetProxyServer("127.0.0.1");
    c.SetProxyPort(proxyPort);
    c.SetProxyUserCode(p.user);
    c.SetProxyPassword(p.password);
    c.SetProxyHttpAuthType(p.httpAuth);
}

// The exact SOCKS5 connect request the scripted proxy must read for mail.example. The "\n" is an
// ordinary literal after the raw string, so the script line ends and further script lines can be
// appended directly.
const char* const kSocks5Connect = R"(B: \x05\x01\x00\x03\x0cmail.example\x00\x19)"
                                   "\n";
// The CONNECT request byte for byte. Its host and port follow from Configure's target,
// mail.example and "25".
const char* const kHttpConnect =
    R"(B: CONNECT mail.example:25 HTTP/1.1\r\nHost: mail.example:25\r\n\r\n)"
    "\n";

// One successful tunnel. `script` ends without a line break, so the greeting appended by the test
// joins the proxy's last reply line.
struct Tunnel {
    const char* what;
    ProxySetup setup;
    std::string script; // up to the proxy's last reply; the greeting follows
};

// The greeting may arrive in the same segment as the proxy's last reply: it is the first line of
// the session, not part of the handshake.
TEST(ProxyConnect, SessionStartsOnceTheTunnelStands) {
    // Cases cover SOCKS5 with and without login, SOCKS4, SOCKS4A, and HTTP with no authentication,
    // with Basic found out from a 407 after reconnecting, and with Basic sent at once.
    const Tunnel cases[] = {
        {"SOCKS5, name sent to the proxy",
         {},
         R"(B: \x05\x01\x00
            R: \x05\x00)"
         "\n" +
             std::string(kSocks5Connect) + R"(R: \x05\x00\x00\x01\x7f\x00\x00\x01\x00\x19)"},
        {"SOCKS5 with user and password, IPv6 target",
         {TSmtpProxyType::smtpSocks5, "::1", "ann", "pw"},
         R"(B: \x05\x02\x00\x02
            R: \x05\x02
            B: \x01\x03ann\x02pw
            R: \x01\x00
            B: \x05\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x19
            R: \x05\x00\x00\x03\x04host\x00\x19)"},
        {"SOCKS5 proxy that needs no credentials although they are set",
         {TSmtpProxyType::smtpSocks5, "mail.example", "ann", "pw"},
         R"(B: \x05\x02\x00\x02
            R: \x05\x00)"
         "\n" +
             std::string(kSocks5Connect) + R"(R: \x05\x00\x00\x01\x7f\x00\x00\x01\x00\x19)"},
        {"SOCKS4 with an address and the user id",
         {TSmtpProxyType::smtpSocks4, "127.0.0.1", "ann", "pw"},
         R"(B: \x04\x01\x00\x19\x7f\x00\x00\x01ann\x00
            R: \x00\x5a\x00\x00\x00\x00\x00\x00)"},
        {"SOCKS4A with a name",
         {TSmtpProxyType::smtpSocks4A, "mail.example", "ann"},
         R"(B: \x04\x01\x00\x19\x00\x00\x00\x01ann\x00mail.example\x00
            R: \x00\x5a\x00\x00\x00\x00\x00\x00)"},
        {"HTTP without authentication",
         {TSmtpProxyType::smtpHttpProxy},
         kHttpConnect + std::string(R"(R: HTTP/1.1 200 Connection established\r\n\r\n)")},
        {"HTTP Basic found out from the 407, on a new connection",
         {TSmtpProxyType::smtpHttpProxy, "mail.example", "ann", "pw"},
         kHttpConnect +
             std::string(
                 R"(R: HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="p"\r\nContent-Length: 0\r\n\r\n
            A:
            B: CONNECT mail.example:25 HTTP/1.1\r\nHost: mail.example:25\r\nProxy-Authorization: Basic YW5uOnB3\r\n\r\n
            R: HTTP/1.0 200 OK\r\n\r\n)")},
        {"HTTP Basic sent at once",
         {TSmtpProxyType::smtpHttpProxy, "mail.example", "ann", "pw",
          THttpTunnelAuthType::htatBasic},
         R"(B: CONNECT mail.example:25 HTTP/1.1\r\nHost: mail.example:25\r\nProxy-Authorization: Basic YW5uOnB3\r\n\r\n
            R: HTTP/1.1 200 OK\r\n\r\n)"},
    };
    // Each case runs on a fresh ClientDialogue and its own scripted peer, so no connection or
    // state carries from one case to the next.
    for (const Tunnel& c : cases) {
        SCOPED_TRACE(c.what);
        // The greeting text continues the script's last R: line. For "HTTP without authentication"
        // that line becomes `R: HTTP/1.1 200 Connection established\r\n\r\n220 through the
        // tunnel\r\n`, one segment holding both.
        ClientDialogue s(c.script + R"(220 through the tunnel\r\n
                                        C: QUIT
                                        S: 221 bye
                                        X:)");
        Configure(s.client, c.setup, s.peer.PortText());
        s.client.Connect();
        ASSERT_TRUE(s.probe.WaitDone());
        // Exactly one connected event with code 0, then one done event with code 0. A proxy reply
        // taken for the greeting, or a second connect attempt, would add or change events.
        EXPECT_THAT(s.probe.events, ElementsAre("connected 0", "done 0"));
        // Shows the greeting was read out of the bytes that followed the proxy's reply rather than
        // taken from the proxy's own reply line.
        EXPECT_EQ(s.client.LastResponse(), "220 through the tunnel");
        s.client.Quit();
        // Waits for the second done event, which belongs to Quit; the peer's script answers QUIT
        // with 221 and closes.
        ASSERT_TRUE(s.probe.WaitDone(2));
        EXPECT_EQ(s.probe.done.back().code, 0);
        EXPECT_THAT(s.peer.Finish(), IsEmpty());
    }
}

// One failing connect. `code` is the value the done event carries and also appears after "#" in
// ErrorMessage; `text` is the reason between "Connect error - " and that code.
struct Refusal {
    const char* what;
    ProxySetup setup;
    std::string script;
    std::uint16_t code;
    std::string text;
};

TEST(ProxyConnect, EachRefusalReportsTheProxysReasonAndCode) {
    // Filler for an F: script line, sent after an R: line that stops inside the X-Filler header
    // without a line end.
    const std::string endlessLine(900, 'x');
    const Refusal cases[] = {
        {"SOCKS5 credentials refused",
         {TSmtpProxyType::smtpSocks5, "mail.example", "ann", "bad"},
         R"(B: \x05\x02\x00\x02
            R: \x05\x02
            B: \x01\x03ann\x03bad
            R: \x01\x01)",
         20015,
         "SOCKS5 proxy: authentication failed (user code or password refused)"},
        {"SOCKS5 destination refused by the rules",
         {},
         R"(B: \x05\x01\x00
            R: \x05\x00)"
         "\n" +
             std::string(kSocks5Connect) + R"(R: \x05\x02\x00\x01\x00\x00\x00\x00\x00\x00)",
         20005,
         "SOCKS5 proxy: connection not allowed by ruleset"},
        {"SOCKS5 proxy wants credentials that are not set",
         {},
         R"(B: \x05\x01\x00
            R: \x05\xff)",
         20003,
         "SOCKS5 proxy requires authentication, but no user code is set"},
        {"SOCKS5 proxy closes after the greeting",
         {},
         R"(B: \x05\x01\x00
            X:)",
         20016,
         "SOCKS proxy closed the connection during the handshake"},
        {"SOCKS5 proxy closes after the login",
         {TSmtpProxyType::smtpSocks5, "mail.example", "ann", "pw"},
         R"(B: \x05\x02\x00\x02
            R: \x05\x02
            B: \x01\x03ann\x02pw
            X:)",
         20016,
         "SOCKS proxy closed the connection during the handshake"},
        {"SOCKS5 answered by something else",
         {},
         R"(B: \x05\x01\x00
            R: HTTP/1.0 400 Bad Request\r\n\r\n)",
         20002,
         "SOCKS5 proxy answered with version 72 instead of 5"},
        {"SOCKS4 request rejected",
         {TSmtpProxyType::smtpSocks4, "127.0.0.1"},
         R"(B: \x04\x01\x00\x19\x7f\x00\x00\x01\x00
            R: \x00\x5b\x00\x00\x00\x00\x00\x00)",
         20012,
         "SOCKS4 proxy: request rejected or failed"},
        {"SOCKS4A proxy closes before answering",
         {TSmtpProxyType::smtpSocks4A},
         R"(B: \x04\x01\x00\x19\x00\x00\x00\x01\x00mail.example\x00
            X:)",
         20016,
         "SOCKS proxy closed the connection during the handshake"},
        {"HTTP destination forbidden",
         {TSmtpProxyType::smtpHttpProxy},
         kHttpConnect + std::string(R"(R: HTTP/1.1 403 Access violation\r\n\r\n)"),
         21403,
         "HTTP proxy refused the tunnel: 403 Access violation"},
        {"HTTP credentials refused",
         {TSmtpProxyType::smtpHttpProxy, "mail.example", "ann", "pw",
          THttpTunnelAuthType::htatBasic},
         R"(B: CONNECT mail.example:25 HTTP/1.1\r\nHost: mail.example:25\r\nProxy-Authorization: Basic YW5uOnB3\r\n\r\n
            R: HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="p"\r\n\r\n)",
         21407,
         "HTTP proxy refused the credentials: 407 Proxy Authentication Required"},
        {"HTTP proxy offering only Negotiate",
         {TSmtpProxyType::smtpHttpProxy, "mail.example", "ann", "pw"},
         kHttpConnect +
             std::string(R"(R: HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\n\r\n)"),
         21407,
         "HTTP proxy requires authentication by Negotiate, which is not supported"},
        {"HTTP proxy closes before the reply ends",
         {TSmtpProxyType::smtpHttpProxy},
         kHttpConnect + std::string(R"(R: HTTP/1.1 200 OK\r\n
            X:)"),
         21001,
         "HTTP proxy closed the connection before the tunnel was open"},
        {"HTTP answered by an SMTP server",
         {TSmtpProxyType::smtpHttpProxy},
         kHttpConnect + std::string("S: 220 smtp ready"),
         21002,
         "HTTP proxy sent a reply that is not HTTP"},
        {"HTTP reply with an endless header line",
         {TSmtpProxyType::smtpHttpProxy},
         kHttpConnect + std::string(R"(R: HTTP/1.1 200 OK\r\nX-Filler: 
            F: )") +
             endlessLine,
         21003,
         "HTTP proxy sent a reply header line longer than 8192 bytes"},
    };
    // Each script ends at the step the proxy refuses, with no QUIT lines, because a refused
    // connect must not start the session.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        ClientDialogue s(c.script);
        Configure(s.client, c.setup, s.peer.PortText());
        s.client.Connect();
        ASSERT_TRUE(s.probe.WaitDone());
        // A refusal yields a single done event carrying the refusal code, with no connected event
        // before it.
        EXPECT_THAT(s.probe.events, ElementsAre("done " + std::to_string(c.code)));
        EXPECT_EQ(s.client.ErrorMessage(),
                  "500 Connect error - " + c.text + " (#" + std::to_string(c.code) + ")");
        // Whatever the proxy reports, the request error is 500, the client is disconnected and its
        // state returns to smtpReady, so it is ready for a new Connect.
        EXPECT_EQ(s.client.RequestError(), 500);
        EXPECT_FALSE(s.client.IsConnected());
        EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
        // The script ends at the failing step: anything the client sent after it fails here.
        EXPECT_THAT(s.peer.Finish(), IsEmpty());
    }
}

// Targets that the chosen proxy cannot be asked for fail before any connection: the proxy port
// has no listener, so a connection attempt would end with "Connection refused" instead.
TEST(ProxyConnect, UnsendableTargetFailsBeforeConnecting) {
    // Targets or credentials the chosen proxy kind cannot carry. The scripts are empty because no
    // proxy listens.
    const Refusal cases[] = {
        {"IPv6 through SOCKS4",
         {TSmtpProxyType::smtpSocks4, "::1"},
         "",
         20000,
         "SOCKS4 can only reach IPv4 addresses, not '::1'; use SOCKS4A or SOCKS5"},
        {"name longer than 255 bytes through SOCKS5",
         {TSmtpProxyType::smtpSocks5, std::string(256, 'm')},
         "",
         20000,
         "SOCKS5: host name longer than 255 bytes"},
        {"name longer than 255 bytes through SOCKS4A",
         {TSmtpProxyType::smtpSocks4A, std::string(300, 'm')},
         "",
         20000,
         "SOCKS4A: host name longer than 255 bytes"},
        {"SOCKS5 password longer than 255 bytes",
         {TSmtpProxyType::smtpSocks5, "mail.example", "ann", std::string(256, 'p')},
         "",
         20017,
         "SOCKS5: user code must have 1 to 255 bytes and password up to 255 bytes"},
        {"HTTP Basic user code with a colon",
         {TSmtpProxyType::smtpHttpProxy, "mail.example", "a:b", "pw",
          THttpTunnelAuthType::htatBasic},
         "",
         21000,
         "HTTP tunnel: a user code for Basic authentication cannot contain a colon"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        TCustomSmtpClient client;
        ClientProbe probe(client);
        // The proxy port has no listener, so only a check made before connecting can produce the
        // expected codes.
        Configure(client, c.setup, std::to_string(testsupport::UnusedPort()));
        client.Connect();
        ASSERT_TRUE(probe.WaitDone());
        // Only the first done event is checked, since no peer exists whose script could be
        // finished.
        EXPECT_EQ(probe.done[0].code, c.code);
        EXPECT_EQ(client.ErrorMessage(),
                  "500 Connect error - " + c.text + " (#" + std::to_string(c.code) + ")");
    }
}

TEST(ProxyConnect, AbortDuringTheHandshakeEndsTheConnect) {
    // The peer reads the SOCKS5 greeting and then waits 3000 ms without answering, holding the
    // handshake open.
    ClientDialogue s(R"(B: \x05\x01\x00
                         W: 3000)");
    Configure(s.client, {}, s.peer.PortText());
    s.client.Connect();
    // Waits until the greeting reached the peer, so Abort lands inside the handshake and not
    // before the connection exists.
    ASSERT_TRUE(RunLoopUntil([&] { return !s.peer.Received().empty(); }));
    s.client.Abort();
    ASSERT_TRUE(s.probe.WaitDone());
    // Abort reports a closed event with code 0, then ends the connect with done 10004.
    EXPECT_THAT(s.probe.events, ElementsAre("closed 0", "done 10004"));
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
}

// The socket's own proxy events: the error event with the offered schemes comes first, then the
// failed connection with the same code.
TEST(ProxySocket, HttpTunnelErrorThenConnectedWithItsCode) {
    // A 407 offering Negotiate first and a Digest challenge without a nonce, so neither scheme can
    // answer it.
    ScriptedPeer peer(
        kHttpConnect +
        std::string(
            R"(R: HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: Digest realm="x"\r\n\r\n)"));
    // Drives the socket directly, without an SMTP client, to see the order of its own proxy
    // events.
    net::TWSocket s;
    std::vector<std::string> events;
    s.OnHttpTunnelError = [&](net::TWSocket*, std::uint16_t code, const std::string& schemes,
                              const std::string& msg) {
        // Records the code, the offered schemes and the message, so the expected string checks all
        // three at once.
        events.push_back("tunnel " + std::to_string(code) + " [" + schemes + "] " + msg);
    };
    s.OnSessionConnected = [&](net::TWSocket*, std::uint16_t code) {
        events.push_back("connected " + std::to_string(code));
    };
    s.OnSessionClosed = [&](net::TWSocket*, std::uint16_t code) {
        events.push_back("closed " + std::to_string(code));
    };
    // The port is the service name "smtp", yet the proxy must read kHttpConnect, whose request
    // names port 25.
    s.SetHttpTunnelServer("localhost");
    s.SetHttpTunnelPort(peer.PortText());
    // Only a user code is set, enough for the socket to answer a challenge, so the refusal comes
    // from the offered schemes themselves.
    s.SetHttpTunnelUsercode("ann");
    s.SetAddr("mail.example");
    s.SetPort("smtp");
    s.Connect();
    // Two events are expected: the tunnel error, then the connected event carrying its code.
    ASSERT_TRUE(RunLoopUntil([&] { return events.size() >= 2; }));
    // The schemes appear joined by ", " in the order of the Proxy-Authenticate headers, and the
    // message names the Digest challenge's missing nonce.
    EXPECT_THAT(events,
                ElementsAre("tunnel 21407 [Negotiate, Digest] HTTP proxy requires "
                            "authentication by Negotiate, Digest, which is not supported (its "
                            "Digest challenge has no nonce)",
                            "connected 21407"));
    // After the failed tunnel the socket is closed, and the peer saw nothing past the CONNECT
    // request.
    EXPECT_EQ(s.State(), net::TSocketState::wsClosed);
    EXPECT_THAT(peer.Finish(), IsEmpty());
}

} // namespace
