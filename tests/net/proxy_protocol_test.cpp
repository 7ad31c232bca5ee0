// Proxy handshake wire formats: requests byte for byte, replies read from partial input, and
// every refusal with its own code.

#include "net/http_connect_wire.h"
#include "net/proxy_tunnel.h"
#include "net/socks_wire.h"
#include "net/wsocket.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace net;
using namespace net::proxy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

TEST(ProxyRequests, Socks4And4AName) {
    EXPECT_EQ(Socks4Connect(false, "10.1.2.3", 25, "joe").bytes,
              B({4, 1, 0, 25, 10, 1, 2, 3}) + "joe" + B({0}));
    // An IPv4 address goes the SOCKS4 way under 4A as well; a name follows the user code.
    EXPECT_EQ(Socks4Connect(true, "10.1.2.3", 587, "").bytes, B({4, 1, 2, 75, 10, 1, 2, 3, 0}));
    EXPECT_EQ(Socks4Connect(true, "mail.example", 25, "u").bytes,
              B({4, 1, 0, 25, 0, 0, 0, 1}) + "u" + B({0}) + "mail.example" + B({0}));
}

TEST(ProxyRequests, Socks5ConnectForEachAddressKind) {
    EXPECT_EQ(Socks5Connect("127.0.0.1", 2525).bytes, B({5, 1, 0, 1, 127, 0, 0, 1, 0x09, 0xDD}));
    EXPECT_EQ(Socks5Connect("::1", 25).bytes,
              B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 25}));
    EXPECT_EQ(Socks5Connect("mx.example", 25).bytes,
              B({5, 1, 0, 3, 10}) + "mx.example" + B({0, 25}));
    EXPECT_EQ(Socks5Greeting(false), B({5, 1, 0}));
    EXPECT_EQ(Socks5Greeting(true), B({5, 2, 0, 2}));
    EXPECT_EQ(Socks5UserPass("ann", "pw").bytes, B({1, 3}) + "ann" + B({2}) + "pw");
}

TEST(ProxyRequests, HttpConnectWithAndWithoutBasic) {
    EXPECT_EQ(HttpConnect("mail.example", 25, "").bytes,
              "CONNECT mail.example:25 HTTP/1.1\r\nHost: mail.example:25\r\n\r\n");
    EXPECT_EQ(HttpConnect("::1", 587, BasicCredentials("Aladdin", "open sesame")).bytes,
              "CONNECT [::1]:587 HTTP/1.1\r\nHost: [::1]:587\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// Targets and credentials that cannot be sent: a refusal with its own code, and no bytes.
TEST(ProxyRequests, UnsendableSettingsAreRefused) {
    const std::string longName(256, 'a');
    const struct {
        const char* what;
        Request r;
        int code;
        const char* text;
    } cases[] = {
        {"IPv6 for SOCKS4", Socks4Connect(false, "::1", 25, ""), kSocksBadTarget, "IPv4"},
        {"name for SOCKS4", Socks4Connect(false, "mx.example", 25, ""), kSocksBadTarget, "IPv4"},
        {"IPv6 for SOCKS4A", Socks4Connect(true, "::1", 25, ""), kSocksBadTarget, "IPv4"},
        {"long name SOCKS4A", Socks4Connect(true, longName, 25, ""), kSocksBadTarget, "255"},
        {"NUL in SOCKS4A name", Socks4Connect(true, std::string("a\0b", 3), 25, ""),
         kSocksBadTarget, "invalid host name"},
        {"NUL in user id", Socks4Connect(false, "1.2.3.4", 25, std::string("a\0b", 3)),
         kSocksBadSettings, "NUL"},
        {"long name SOCKS5", Socks5Connect(longName, 25), kSocksBadTarget, "255"},
        {"empty SOCKS5 user", Socks5UserPass("", "x"), kSocksBadSettings, "1 to 255"},
        {"long SOCKS5 password", Socks5UserPass("u", std::string(256, 'p')), kSocksBadSettings,
         "255"},
        {"CR LF in HTTP host", HttpConnect("a\r\nX-Evil: 1", 25, ""), kHttpBadTarget,
         "invalid host name"},
        {"space in HTTP host", HttpConnect("a b", 25, ""), kHttpBadTarget, "invalid host name"},
        {"line break in credentials", HttpConnect("a", 25, "Basic x\r\nX: y"), kHttpBadTarget,
         "line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.r.code, c.code);
        EXPECT_THAT(c.r.text, HasSubstr(c.text));
        EXPECT_TRUE(c.r.bytes.empty());
    }
    EXPECT_EQ(Socks5Connect(std::string(255, 'a'), 25).code, 0);
    EXPECT_TRUE(BasicCredentials("a:b", "c").empty());
}

using Parser = std::function<Reply(std::string_view)>;

Reply Socks5MethodNoAuth(std::string_view d) {
    std::uint8_t m = 0;
    return ParseSocks5Method(d, false, m);
}
Reply Socks5MethodUserPass(std::string_view d) {
    std::uint8_t m = 0;
    return ParseSocks5Method(d, true, m);
}
Reply HttpResult(std::string_view d) {
    return ParseHttpReply(d).result;
}

// A complete good reply is Done with its exact length; every shorter prefix needs more.
TEST(ProxyReplies, GoodRepliesNeedEveryByteAndNoMore) {
    const struct {
        const char* what;
        Parser parse;
        std::string reply;
    } cases[] = {
        {"SOCKS4 granted", ParseSocks4Reply, B({0, 90, 0, 25, 127, 0, 0, 1})},
        {"SOCKS4 granted, version echoed", ParseSocks4Reply, B({4, 90, 0, 0, 0, 0, 0, 0})},
        {"SOCKS5 no auth", Socks5MethodNoAuth, B({5, 0})},
        {"SOCKS5 user/pass chosen", Socks5MethodUserPass, B({5, 2})},
        {"RFC 1929 success", ParseSocks5AuthReply, B({1, 0})},
        {"SOCKS5 IPv4 bound", ParseSocks5Reply, B({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34})},
        {"SOCKS5 IPv6 bound", ParseSocks5Reply,
         B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 25})},
        {"SOCKS5 name bound", ParseSocks5Reply, B({5, 0, 0, 3, 4}) + "host" + B({0, 25})},
        {"HTTP 200", HttpResult, "HTTP/1.1 200 Connection established\r\n\r\n"},
        {"HTTP/1.0 200 with headers and bare LF", HttpResult,
         "HTTP/1.0 200 OK\nProxy-agent: x\n\n"},
        {"HTTP 100 then 200", HttpResult, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t n = 0; n < c.reply.size(); ++n)
            ASSERT_EQ(c.parse(std::string_view(c.reply).substr(0, n)).kind, Reply::NeedMore)
                << "prefix of " << n;
        // Bytes after the reply belong to the tunnel and are not counted.
        Reply r = c.parse(c.reply + "220 ready\r\n");
        EXPECT_EQ(r.kind, Reply::Done);
        EXPECT_EQ(r.used, c.reply.size());
    }
}

TEST(ProxyReplies, RefusalsAndGarbageEachHaveTheirCode) {
    const struct {
        const char* what;
        Parser parse;
        std::string reply;
        int code;
        const char* text;
    } cases[] = {
        {"SOCKS4 rejected", ParseSocks4Reply, B({0, 91}), kSocks4Rejected, "rejected"},
        {"SOCKS4 no identd", ParseSocks4Reply, B({0, 92}), kSocks4NoIdentd, "identd"},
        {"SOCKS4 user mismatch", ParseSocks4Reply, B({0, 93}), kSocks4UserMismatch, "user code"},
        {"SOCKS4 unknown code", ParseSocks4Reply, B({0, 17, 0, 0, 0, 0, 0, 0}), kSocksProtocolError,
         "unknown reply code 17"},
        {"SOCKS4 answered by HTTP", ParseSocks4Reply, "HTTP/1.0 400", kSocksVersionError,
         "version 72"},
        {"SOCKS5 method none acceptable", Socks5MethodUserPass, B({5, 0xFF}),
         kSocksNoAcceptableAuth, "none of the offered"},
        {"SOCKS5 method needs credentials", Socks5MethodNoAuth, B({5, 0xFF}),
         kSocksNoAcceptableAuth, "no user code is set"},
        {"SOCKS5 method not offered", Socks5MethodNoAuth, B({5, 2}), kSocksProtocolError,
         "not offered"},
        {"SOCKS5 method GSSAPI", Socks5MethodUserPass, B({5, 1}), kSocksProtocolError, "method 1"},
        {"SOCKS5 answered as SOCKS4", Socks5MethodNoAuth, B({0, 90}), kSocksVersionError,
         "version 0"},
        {"RFC 1929 refused", ParseSocks5AuthReply, B({1, 1}), kSocksAuthFailed,
         "authentication failed"},
        {"RFC 1929 wrong version", ParseSocks5AuthReply, B({7, 0}), kSocksVersionError,
         "version 7"},
        {"SOCKS5 bad address type", ParseSocks5Reply, B({5, 0, 0, 9, 0}), kSocksProtocolError,
         "address type 9"},
        {"SOCKS5 unknown reply code", ParseSocks5Reply, B({5, 9}), kSocksProtocolError,
         "unknown reply code 9"},
        {"HTTP garbage", HttpResult, "SSH-2.0-OpenSSH\r\n", kHttpBadReply, "not HTTP"},
        {"HTTP garbage without line end", HttpResult, "220 smtp", kHttpBadReply, "not HTTP"},
        {"HTTP bad status", HttpResult, "HTTP/1.1 2x0 OK\r\n\r\n", kHttpBadReply, "not HTTP"},
        {"HTTP status 999", HttpResult, "HTTP/1.1 999 What\r\n\r\n", kHttpBadReply, "999"},
        {"HTTP header without colon", HttpResult, "HTTP/1.1 200 OK\r\nbogus\r\n\r\n", kHttpBadReply,
         "malformed"},
        {"HTTP endless status line", HttpResult, "HTTP/1.1 200 " + std::string(9000, 'x'),
         kHttpReplyTooLong, "line longer"},
        {"HTTP endless header line", HttpResult, "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x'),
         kHttpReplyTooLong, "line longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = c.parse(c.reply);
        EXPECT_EQ(r.kind, Reply::Failed);
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.text, HasSubstr(c.text));
    }
    // All SOCKS5 reply codes of RFC 1928, each to its own code.
    for (int rep = 1; rep <= 8; ++rep) {
        Reply r = ParseSocks5Reply(B({5, rep}));
        EXPECT_EQ(r.code, 20003 + rep);
        EXPECT_EQ(r.text, "SOCKS5 proxy: " + Socks5ReplyText(rep));
    }
}

TEST(ProxyReplies, HeaderOfManyShortLinesIsBoundedToo) {
    std::string reply = "HTTP/1.1 200 OK\r\n";
    while (reply.size() <= kHttpMaxHeader)
        reply += "X-Filler: 0123456789012345678901234567890123456789\r\n";
    Reply r = ParseHttpReply(reply).result;
    EXPECT_EQ(r.kind, Reply::Failed);
    EXPECT_EQ(r.code, kHttpReplyTooLong);
}

TEST(ProxyReplies, Http407ListsTheOfferedSchemes) {
    HttpReply r =
        ParseHttpReply("HTTP/1.1 407 Proxy Authentication Required\r\n"
                       "Proxy-Authenticate: Digest realm=\"a, b\", nonce=\"x\", qop=auth\r\n"
                       "proxy-authenticate: NTLM\r\n"
                       "Proxy-Authenticate: Negotiate abc=, Basic realm=\"p\"\r\n"
                       "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(r.result.kind, Reply::Done);
    EXPECT_EQ(r.status, 407);
    EXPECT_EQ(r.reason, "Proxy Authentication Required");
    EXPECT_THAT(r.authSchemes, ElementsAre("Digest", "NTLM", "Negotiate", "Basic"));
}

// --- the handshake state machine, fed the way a proxy answers ---------------------------------

ProxyTunnelSettings Http(THttpTunnelAuthType auth, std::string user = "") {
    ProxyTunnelSettings s;
    s.kind = ProxyTunnelSettings::Http;
    s.host = "mx.example";
    s.port = 25;
    s.httpAuth = auth;
    s.user = std::move(user);
    s.password = "pw";
    return s;
}

const char* const k407 = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n";

TEST(ProxyTunnelSteps, DetectRetriesWithBasicOnANewConnection) {
    ProxyTunnel t(Http(THttpTunnelAuthType::htatDetect, "ann"));
    ProxyTunnel::Step s = t.Start();
    EXPECT_EQ(s.action, ProxyTunnel::Step::Wait);
    EXPECT_THAT(s.bytes, ::testing::Not(HasSubstr("Authorization")));
    s = t.Received(k407);
    ASSERT_EQ(s.action, ProxyTunnel::Step::Reconnect);
    EXPECT_THAT(s.bytes, HasSubstr("Proxy-Authorization: Basic YW5uOnB3\r\n"));
    EXPECT_EQ(t.AuthSchemes(), "Basic");
    // A second 407 means the credentials were refused; no third try.
    s = t.Received(k407);
    EXPECT_EQ(s.action, ProxyTunnel::Step::Failed);
    EXPECT_EQ(s.code, 21407);
    EXPECT_THAT(s.text, HasSubstr("refused the credentials"));
}

TEST(ProxyTunnelSteps, Http407OutcomesBySetting) {
    const std::string digestOnly = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=x\r\n"
                                   "Proxy-Authenticate: NTLM\r\n\r\n";
    const std::string digestNegotiate = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest "
                                        "realm=x\r\nProxy-Authenticate: Negotiate\r\n\r\n";
    const struct {
        const char* what;
        ProxyTunnelSettings set;
        std::string reply;
        const char* text;
    } cases[] = {
        {"detect without user", Http(THttpTunnelAuthType::htatDetect), k407, "no user code is set"},
        {"none", Http(THttpTunnelAuthType::htatNone, "ann"), k407, "switched off"},
        {"detect, only a Digest without nonce and Negotiate offered",
         Http(THttpTunnelAuthType::htatDetect, "ann"), digestNegotiate,
         "by Digest, Negotiate, which is not supported (its Digest challenge has no nonce)"},
        {"Digest chosen, challenge without nonce", Http(THttpTunnelAuthType::htatDigest, "ann"),
         digestOnly, "Digest authentication cannot be answered: its Digest challenge has no nonce"},
        {"NTLM chosen, Basic offered", Http(THttpTunnelAuthType::htatNtlm, "ann"), k407,
         "does not offer NTLM authentication (it offers Basic)"},
        {"Basic sent at once and refused", Http(THttpTunnelAuthType::htatBasic, "ann"), k407,
         "refused the credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyTunnel t(c.set);
        ProxyTunnel::Step s = t.Start();
        // Basic and the NTLM negotiate message go with the first request.
        EXPECT_EQ(s.bytes.find("Authorization") != std::string::npos,
                  c.set.httpAuth == THttpTunnelAuthType::htatBasic ||
                      c.set.httpAuth == THttpTunnelAuthType::htatNtlm);
        s = t.Received(c.reply);
        EXPECT_EQ(s.action, ProxyTunnel::Step::Failed);
        EXPECT_EQ(s.code, 21407);
        EXPECT_THAT(s.text, HasSubstr(c.text));
    }
}

// A proxy may trickle its reply: the outcome is the same as for the reply in one piece, and it
// comes as soon as the bytes decide it.
TEST(ProxyTunnelSteps, HttpReplyInOneBytePieces) {
    const struct {
        const char* what;
        std::string reply;
        ProxyTunnel::Step::Action action;
        int code;
        std::size_t decidedAfter; // bytes fed when the outcome came
    } cases[] = {
        {"tunnel open", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX: y\r\n\r\n220 hi\r\n",
         ProxyTunnel::Step::Done, 0, 50},
        {"bare line feeds", "HTTP/1.0 200 OK\n\n", ProxyTunnel::Step::Done, 0, 17},
        {"not HTTP", "SSH-2.0-x\r\n", ProxyTunnel::Step::Failed, kHttpBadReply, 1},
        {"bad status line", "HTTP/1.1 20 OK\r\n\r\n", ProxyTunnel::Step::Failed, kHttpBadReply, 16},
        {"refused", "HTTP/1.1 403 No\r\nVia: p\r\n\r\n", ProxyTunnel::Step::Failed, 21403, 27},
        {"endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(kHttpMaxLine, 'x'),
         ProxyTunnel::Step::Failed, kHttpReplyTooLong, 17 + kHttpMaxLine + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyTunnel t(Http(THttpTunnelAuthType::htatNone));
        t.Start();
        ProxyTunnel::Step s;
        std::size_t fed = 0;
        while (fed < c.reply.size()) {
            s = t.Received(c.reply.substr(fed++, 1));
            if (s.action != ProxyTunnel::Step::Wait)
                break;
        }
        EXPECT_EQ(s.action, c.action);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(fed, c.decidedAfter);
    }
}

TEST(ProxyTunnelSteps, Socks5WithCredentialsOneByteAtATime) {
    ProxyTunnelSettings set;
    set.kind = ProxyTunnelSettings::Socks5;
    set.host = "mx.example";
    set.port = 25;
    set.socksUserAuth = true;
    set.user = "ann";
    set.password = "pw";
    ProxyTunnel t(set);
    auto feed = [&](const std::string& bytes) {
        ProxyTunnel::Step s;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            s = t.Received(bytes.substr(i, 1));
            if (i + 1 < bytes.size()) {
                EXPECT_EQ(s.action, ProxyTunnel::Step::Wait);
            }
        }
        return s;
    };
    EXPECT_EQ(t.Start().bytes, B({5, 2, 0, 2}));
    EXPECT_EQ(feed(B({5, 2})).bytes, B({1, 3}) + "ann" + B({2}) + "pw");
    EXPECT_EQ(feed(B({1, 0})).bytes, Socks5Connect("mx.example", 25).bytes);
    ProxyTunnel::Step s = t.Received(B({5, 0, 0, 1, 1, 2, 3, 4, 0, 25}) + "220 hi\r\n");
    EXPECT_EQ(s.action, ProxyTunnel::Step::Done);
    EXPECT_EQ(t.TakeLeftover(), "220 hi\r\n");
}

TEST(ProxyTunnelSteps, ProxyThatSpeaksOutOfTurnOrClosesFails) {
    ProxyTunnelSettings set;
    set.kind = ProxyTunnelSettings::Socks5;
    set.host = "127.0.0.1";
    set.port = 25;
    {
        ProxyTunnel t(set);
        t.Start();
        // The method choice and a connect reply the proxy cannot have been asked for yet.
        ProxyTunnel::Step s = t.Received(B({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 25}));
        EXPECT_EQ(s.action, ProxyTunnel::Step::Failed);
        EXPECT_EQ(s.code, kSocksProtocolError);
    }
    {
        ProxyTunnel t(set);
        t.Start();
        ProxyTunnel::Step s = t.Closed(0);
        EXPECT_EQ(s.code, kSocksClosed);
        EXPECT_THAT(s.text, HasSubstr("closed the connection"));
    }
    {
        ProxyTunnel t(Http(THttpTunnelAuthType::htatNone));
        t.Start();
        t.Received("HTTP/1.1 200 OK\r\n");
        ProxyTunnel::Step s = t.Closed(wsa::WSAECONNRESET);
        EXPECT_EQ(s.code, kHttpClosed);
        EXPECT_THAT(s.text, HasSubstr("(" + WSocketErrorDesc(wsa::WSAECONNRESET) + ")"));
    }
}

} // namespace
