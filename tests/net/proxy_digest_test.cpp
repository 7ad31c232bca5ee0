// Digest and NTLM towards an HTTP proxy: the credentials byte for byte (RFC 7616's own example
// among them), and the handshake with a proxy that keeps, announces the end of, or drops its
// connection after a 407, with the strongest scheme picked when the proxy names several.

#include "mime/encodings.h"
#include "net/http_connect_wire.h"
#include "net/proxy_digest.h"
#include "net/proxy_tunnel.h"
#include "net/wsocket.h"
#include "sasl/digests.h"
#include "sasl/ntlm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace net;
using namespace net::proxy;
using ::testing::HasSubstr;
using ::testing::Not;
using Action = ProxyTunnel::Step::Action;

namespace {

// The challenges of a 407 whose Proxy-Authenticate headers are `headers`.
std::vector<AuthChallenge> Challenges(const std::string& headers) {
    HttpReply r = ParseHttpReply("HTTP/1.1 407 Auth\r\n" + headers + "\r\n");
    EXPECT_EQ(r.result.kind, Reply::Done);
    return r.challenges;
}

DigestChallenge Pick(const std::string& headers) {
    DigestChallenge c;
    std::string why;
    EXPECT_TRUE(PickDigestChallenge(Challenges(headers), c, why)) << why;
    return c;
}

// RFC 7616, section 3.9.1: the same challenge with SHA-256 and with MD5.
const char* const kRfcNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const char* const kRfcOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
const char* const kRfcCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

std::string RfcChallenge(const char* algorithm) {
    return std::string("Proxy-Authenticate: Digest\r\n realm=\"http-auth@example.org\",\r\n"
                       " qop=\"auth, auth-int\",\r\n algorithm=") +
           algorithm + ",\r\n nonce=\"" + kRfcNonce + "\",\r\n opaque=\"" + kRfcOpaque + "\"\r\n";
}

TEST(ProxyDigest, Rfc7616ExampleForMd5AndSha256) {
    const struct {
        const char* algorithm;
        const char* response;
    } cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        // The example folds its header; a proxy's reply has it on one line.
        std::string header = RfcChallenge(c.algorithm);
        for (std::size_t at; (at = header.find("\r\n ")) != std::string::npos;)
            header.replace(at, 3, " ");
        const DigestChallenge ch = Pick(header);
        EXPECT_EQ(DigestCredentials(ch, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1,
                                    kRfcCnonce),
                  std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                              "uri=\"/dir/index.html\", algorithm=") +
                      c.algorithm + ", nonce=\"" + kRfcNonce + "\", nc=00000001, cnonce=\"" +
                      kRfcCnonce + "\", qop=auth, response=\"" + c.response + "\", opaque=\"" +
                      kRfcOpaque + "\"");
    }
}

// Values worked out independently (Python's hashlib) from the formulas of RFC 7616 and 2069.
TEST(ProxyDigest, OlderFormsSessionKeysAndUserHash) {
    const struct {
        const char* what;
        std::string header;
        std::string expected;
    } cases[] = {
        {"no qop (RFC 2069): neither nonce count nor client nonce",
         "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n",
         "Digest username=\"ann\", realm=\"r\", uri=\"mx.example:25\", nonce=\"n1\", "
         "response=\"8faabd97da1a79bfb40d1b8ca09b5c0b\""},
        {"MD5-sess: the session key takes in both nonces",
         "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", "
         "algorithm=MD5-sess, stale=false\r\n",
         "Digest username=\"ann\", realm=\"r\", uri=\"mx.example:25\", algorithm=MD5-sess, "
         "nonce=\"n1\", nc=00000002, cnonce=\"c0ffee\", qop=auth, "
         "response=\"233e245d82e52e222c66bb168a4b1100\""},
        {"SHA-256-sess with a hashed user name",
         "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=auth, "
         "algorithm=SHA-256-sess, userhash=true\r\n",
         "Digest username=\"860af1d0c03997c79a9685747ae15cf6e87eb7f7c768b9e34e079eb80dee5716\", "
         "realm=\"r\", uri=\"mx.example:25\", algorithm=SHA-256-sess, nonce=\"n1\", "
         "nc=00000002, cnonce=\"c0ffee\", qop=auth, "
         "response=\"cccd8f7c25166e3a80c7d2d0061ffe21f7dfb845b60e8cf561b26b5c564bf8fd\", "
         "userhash=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            DigestCredentials(Pick(c.header), "ann", "pw", "CONNECT", "mx.example:25", 2, "c0ffee"),
            c.expected);
    }
}

TEST(ProxyDigest, StrongestUsableChallengeIsPicked) {
    EXPECT_EQ(Pick("Proxy-Authenticate: Digest realm=\"r\", nonce=\"m\", algorithm=MD5\r\n"
                   "Proxy-Authenticate: Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256\r\n"
                   "Proxy-Authenticate: Digest realm=\"r\", nonce=\"u\", algorithm=UNKNOWN\r\n")
                  .nonce,
              "s");
    const struct {
        const char* what;
        std::string header;
        const char* why;
    } refused[] = {
        {"no nonce", "Proxy-Authenticate: Digest realm=\"r\"\r\n", "has no nonce"},
        {"unknown algorithm", "Proxy-Authenticate: Digest nonce=\"n\", algorithm=SHA-1\r\n",
         "algorithm SHA-1 is not supported"},
        {"only auth-int", "Proxy-Authenticate: Digest nonce=\"n\", qop=\"auth-int\"\r\n",
         "offers only qop auth-int"},
        {"no Digest at all", "Proxy-Authenticate: Basic realm=\"r\"\r\n", "no Digest challenge"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        DigestChallenge out;
        std::string why;
        EXPECT_FALSE(PickDigestChallenge(Challenges(c.header), out, why));
        EXPECT_THAT(why, HasSubstr(c.why));
    }
}

TEST(ProxyDigest, ClientNoncesAreFreshHexadecimal) {
    const std::string a = DigestClientNonce(), b = DigestClientNonce();
    EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(a, b);
}

// --- the tunnel, fed the way a proxy answers ------------------------------------------------

const char* const kPassword = "s3cret-Pw";

ProxyTunnelSettings Http(THttpTunnelAuthType auth, std::string user = "ann") {
    ProxyTunnelSettings s;
    s.kind = ProxyTunnelSettings::Http;
    s.host = "mx.example";
    s.port = 25;
    s.httpAuth = auth;
    s.user = std::move(user);
    s.password = kPassword;
    s.clientNonce = [] { return std::string("c0ffee"); };
    return s;
}

const std::string kConnect = "CONNECT mx.example:25 HTTP/1.1\r\nHost: mx.example:25\r\n";
const std::string kBody = "<html>denied</html>";

std::string Digest407(const std::string& nonce, const std::string& extra = "",
                      const std::string& connection = "") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\n"
           "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"" +
           nonce + "\", qop=\"auth\"" + extra + "\r\n" + connection +
           "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

std::string DigestConnect(const std::string& nonce, std::uint32_t nc) {
    DigestChallenge c;
    c.realm = "corp";
    c.nonce = nonce;
    c.qopAuth = true;
    return kConnect + "Proxy-Authorization: " +
           DigestCredentials(c, "ann", kPassword, "CONNECT", "mx.example:25", nc, "c0ffee") +
           "\r\n\r\n";
}

TEST(ProxyTunnelDigest, AnsweredOnTheKeptConnectionAfterTheBody) {
    ProxyTunnel t(Http(THttpTunnelAuthType::htatDigest));
    ProxyTunnel::Step s = t.Start();
    EXPECT_EQ(s.bytes, kConnect + "\r\n");
    // The 407's body arrives in two pieces: the next request waits for its end.
    const std::string reply = Digest407("n1");
    s = t.Received(reply.substr(0, reply.size() - 5));
    EXPECT_EQ(s.action, Action::Wait);
    EXPECT_EQ(s.bytes, "");
    s = t.Received(reply.substr(reply.size() - 5));
    EXPECT_EQ(s.action, Action::Wait);
    EXPECT_EQ(s.bytes, DigestConnect("n1", 1));
    EXPECT_THAT(s.bytes, HasSubstr("response=\"4d562d497d41ebf81c66d8ffd2ef7bec\""));
    s = t.Received("HTTP/1.1 200 Connection established\r\n\r\n220 hi\r\n");
    EXPECT_EQ(s.action, Action::Done);
    EXPECT_EQ(t.TakeLeftover(), "220 hi\r\n");
}

// A chunked body, whole or trickled a byte at a time, is read past to its trailer's end; one
// that passes the limit, or bytes the proxy sends past its reply, end the handshake.
TEST(ProxyTunnelDigest, ChunkedBodyIsReadPast) {
    const std::string head = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"corp\", "
                             "nonce=\"n1\", qop=auth\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body =
        "5;x=y\r\nhello\r\n1A\r\n" + std::string(26, 'b') + "\n0\r\nX-T: 1\r\n\r\n";
    for (std::size_t piece : {body.size(), std::size_t{1}}) {
        SCOPED_TRACE(piece);
        ProxyTunnel t(Http(THttpTunnelAuthType::htatDigest));
        t.Start();
        ProxyTunnel::Step s = t.Received(head);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            EXPECT_EQ(s.action, Action::Wait);
            EXPECT_EQ(s.bytes, "");
            s = t.Received(body.substr(at, piece));
        }
        EXPECT_EQ(s.action, Action::Wait);
        EXPECT_EQ(s.bytes, DigestConnect("n1", 1));
    }
    const struct {
        const char* what;
        std::string body;
        int code;
    } bad[] = {
        {"chunk beyond the limit", "100001\r\n", kHttpReplyTooLong},
        {"chunks beyond the limit", "80000\r\n" + std::string(0x80000, 'x') + "\r\n80001\r\n",
         kHttpReplyTooLong},
        {"size that is not hexadecimal", "zz\r\n", kHttpBadReply},
        {"bytes past the reply", "0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", kHttpBadReply},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        ProxyTunnel t(Http(THttpTunnelAuthType::htatDigest));
        t.Start();
        ProxyTunnel::Step s = t.Received(head + c.body);
        EXPECT_EQ(s.action, Action::Failed);
        EXPECT_EQ(s.code, c.code);
    }
}

// A 407 that ends the connection, and a kept connection that the proxy drops after all: the
// credentials go once more on a new connection; a second drop is the end.
TEST(ProxyTunnelDigest, NewConnectionWhenTheProxyClosesAfterA407) {
    {
        ProxyTunnel t(Http(THttpTunnelAuthType::htatDigest));
        t.Start();
        ProxyTunnel::Step s = t.Received(Digest407("n1", "", "Connection: close\r\n"));
        EXPECT_EQ(s.action, Action::Reconnect);
        EXPECT_EQ(s.bytes, DigestConnect("n1", 1));
        EXPECT_EQ(t.Received("HTTP/1.1 200 OK\r\n\r\n").action, Action::Done);
    }
    {
        ProxyTunnel t(Http(THttpTunnelAuthType::htatDigest));
        t.Start();
        ProxyTunnel::Step s = t.Received(Digest407("n1"));
        EXPECT_EQ(s.action, Action::Wait);
        s = t.Closed(0);
        EXPECT_EQ(s.action, Action::Reconnect);
        EXPECT_EQ(s.bytes, DigestConnect("n1", 2));
        s = t.Closed(0);
        EXPECT_EQ(s.action, Action::Failed);
        EXPECT_EQ(s.code, kHttpClosed);
    }
    {
        // A 1.0 reply keeps the connection only when it says so.
        ProxyTunnel t(Http(THttpTunnelAuthType::htatDigest));
        t.Start();
        std::string reply = Digest407("n1");
        reply.replace(0, 8, "HTTP/1.0");
        EXPECT_EQ(t.Received(reply).action, Action::Reconnect);
    }
}

TEST(ProxyTunnelDigest, StaleNonceRetriedOnceWrongPasswordRefused) {
    ProxyTunnel t(Http(THttpTunnelAuthType::htatDigest));
    t.Start();
    t.Received(Digest407("n1"));
    // The nonce expired: the same credentials with the new nonce, counted from 1 again.
    ProxyTunnel::Step s = t.Received(Digest407("n2", ", stale=true"));
    EXPECT_EQ(s.action, Action::Wait);
    EXPECT_EQ(s.bytes, DigestConnect("n2", 1));
    // A second stale answer is not believed: the credentials are refused.
    s = t.Received(Digest407("n3", ", stale=TRUE"));
    EXPECT_EQ(s.action, Action::Failed);
    EXPECT_EQ(s.code, 21407);
    EXPECT_EQ(s.text, "HTTP proxy refused the credentials: 407 Proxy Authentication Required");

    ProxyTunnel wrong(Http(THttpTunnelAuthType::htatDigest));
    wrong.Start();
    wrong.Received(Digest407("n1"));
    s = wrong.Received(Digest407("n2", ", stale=false"));
    EXPECT_EQ(s.action, Action::Failed);
    EXPECT_EQ(s.text, "HTTP proxy refused the credentials: 407 Proxy Authentication Required");
}

// htatDetect sends nothing before the 407 and then takes the strongest scheme offered; Basic
// credentials go only to a proxy that asks for Basic.
TEST(ProxyTunnelDetect, StrongestOfferedSchemeIsUsed) {
    const std::string digest =
        "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"n1\", qop=auth\r\n";
    const std::string basic = "Proxy-Authenticate: Basic realm=\"corp\"\r\n";
    const std::string ntlm = "Proxy-Authenticate: NTLM\r\n";
    const struct {
        const char* what;
        std::string offers;
        std::string authorization; // start of the Proxy-Authorization value sent next
    } cases[] = {
        {"Basic and Digest", basic + digest, "Digest username=\"ann\""},
        {"Digest, Basic and NTLM", digest + basic + ntlm, "NTLM TlRMTVNTUAAB"},
        {"Basic alone", basic, "Basic "},
        {"Digest with an unknown algorithm, and Basic",
         "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"n\", algorithm=X\r\n" + basic,
         "Basic "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyTunnel t(Http(THttpTunnelAuthType::htatDetect));
        EXPECT_EQ(t.Start().bytes, kConnect + "\r\n");
        ProxyTunnel::Step s =
            t.Received("HTTP/1.1 407 Auth\r\n" + c.offers + "Content-Length: 0\r\n\r\n");
        EXPECT_NE(s.action, Action::Failed) << s.text;
        EXPECT_THAT(s.bytes, HasSubstr("\r\nProxy-Authorization: " + c.authorization));
        if (c.authorization != "Basic ") {
            EXPECT_THAT(s.bytes, Not(HasSubstr("Basic")));
        }
    }
}

TEST(ProxyTunnelDetect, SchemeThatCannotBeUsedFailsWithoutCredentials) {
    const struct {
        const char* what;
        THttpTunnelAuthType type;
        std::string offers;
        const char* text;
    } cases[] = {
        {"Digest wanted, Basic offered", THttpTunnelAuthType::htatDigest,
         "Proxy-Authenticate: Basic realm=\"p\"\r\n",
         "HTTP proxy does not offer Digest authentication (it offers Basic)"},
        {"Digest wanted, offered with qop auth-int only", THttpTunnelAuthType::htatDigest,
         "Proxy-Authenticate: Digest nonce=\"n\", qop=\"auth-int\"\r\n",
         "HTTP proxy's Digest authentication cannot be answered: its Digest challenge offers "
         "only qop auth-int, not auth"},
        {"NTLM wanted, Digest offered", THttpTunnelAuthType::htatNtlm,
         "Proxy-Authenticate: Digest nonce=\"n\"\r\n",
         "HTTP proxy does not offer NTLM authentication (it offers Digest)"},
        {"detect, only Negotiate offered", THttpTunnelAuthType::htatDetect,
         "Proxy-Authenticate: Negotiate\r\n",
         "HTTP proxy requires authentication by Negotiate, which is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyTunnel t(Http(c.type));
        t.Start();
        ProxyTunnel::Step s = t.Received("HTTP/1.1 407 Auth\r\n" + c.offers + "\r\n");
        EXPECT_EQ(s.action, Action::Failed);
        EXPECT_EQ(s.code, 21407);
        EXPECT_EQ(s.text, c.text);
    }
}

// --- NTLM -------------------------------------------------------------------------------------

std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The published NTLMv2 example challenge (server challenge 0123456789abcdef).
const std::string kChallenge =
    Unhex("4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef"
          "00000000000000002400240044000000060170170000000f"
          "53006500720076006500720002000c0044006f006d00610069006e00"
          "01000c005300650072007600650072000000000000");

std::string Ntlm407(const std::string& connection = "Content-Length: 0\r\n") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
           mime::Base64Encode(kChallenge) + "\r\n" + connection + "\r\n";
}

std::uint32_t Le(std::string_view m, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(m[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string Field(std::string_view m, std::size_t at) {
    return std::string(m.substr(Le(m, at + 4, 4), Le(m, at, 2)));
}

std::string Utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

TEST(ProxyTunnelNtlm, NegotiateChallengeAuthenticateOnOneConnection) {
    ProxyTunnel t(Http(THttpTunnelAuthType::htatNtlm, "CORP\\ann"));
    ProxyTunnel::Step s = t.Start();
    EXPECT_EQ(s.bytes, kConnect + "Proxy-Authorization: NTLM " +
                           sasl::BuildNtlmNegotiate("", "", 3) + "\r\n\r\n");
    s = t.Received(Ntlm407());
    ASSERT_EQ(s.action, Action::Wait);
    const std::string prefix = kConnect + "Proxy-Authorization: NTLM ";
    ASSERT_EQ(s.bytes.substr(0, prefix.size()), prefix);
    const std::string m =
        mime::Base64Decode(s.bytes.substr(prefix.size(), s.bytes.size() - prefix.size() - 4));
    ASSERT_GE(m.size(), 64u);
    EXPECT_EQ(m.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
    // The domain goes apart from the user; the NTLMv2 proof is HMAC-MD5 over the server
    // challenge and the blob under the key of user, domain and password.
    EXPECT_EQ(Field(m, 28), Utf16("CORP"));
    EXPECT_EQ(Field(m, 36), Utf16("ann"));
    const std::string nt = Field(m, 20);
    ASSERT_GT(nt.size(), 24u);
    const sasl::NtlmHash key = sasl::NtlmV2Key("ann", "CORP", kPassword, 65001);
    const std::string keyText(key.begin(), key.end());
    const auto proof = sasl::HmacMd5(keyText, kChallenge.substr(24, 8) + nt.substr(16));
    EXPECT_EQ(nt.substr(0, 16), std::string(proof.begin(), proof.end()));
    EXPECT_EQ(t.Received("HTTP/1.1 200 OK\r\n\r\n").action, Action::Done);
}

TEST(ProxyTunnelNtlm, DetectStartsTheNegotiateOnTheKeptConnection) {
    ProxyTunnel t(Http(THttpTunnelAuthType::htatDetect, "ann"));
    t.Start();
    ProxyTunnel::Step s = t.Received("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n"
                                     "Proxy-Authenticate: Basic realm=\"x\"\r\n"
                                     "Content-Length: 3\r\n\r\nabc");
    EXPECT_EQ(s.action, Action::Wait);
    EXPECT_EQ(s.bytes, kConnect + "Proxy-Authorization: NTLM " +
                           sasl::BuildNtlmNegotiate("", "", 3) + "\r\n\r\n");
    s = t.Received(Ntlm407());
    EXPECT_EQ(s.action, Action::Wait);
    EXPECT_THAT(s.bytes, HasSubstr("Proxy-Authorization: NTLM TlRMTVNTUAAD"));
}

// NTLM is bound to its connection: a challenge on a connection that ends cannot be answered.
TEST(ProxyTunnelNtlm, FailuresSayWhy) {
    const struct {
        const char* what;
        std::string challengeReply;
        bool closeAfter; // the proxy closes once the authenticate message is sent
        std::string final;
        int code;
        const char* text;
    } cases[] = {
        {"challenge with Connection: close", Ntlm407("Connection: close\r\nContent-Length: 0\r\n"),
         false, "", 21407,
         "HTTP proxy closes the connection after its NTLM challenge, but NTLM authentication "
         "needs the connection kept open"},
        {"connection dropped after the challenge", Ntlm407(), true, "", kHttpClosed,
         "HTTP proxy closed the connection after its NTLM challenge, but NTLM authentication "
         "needs the connection kept open"},
        {"wrong password", Ntlm407(), false,
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
         "Connection: close\r\n\r\n",
         21407, "HTTP proxy refused the credentials: 407 Proxy Authentication Required"},
        {"challenge that cannot be read",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM AAAA\r\nContent-Length: 0\r\n\r\n", false,
         "", kHttpBadReply, "HTTP proxy sent an NTLM challenge that cannot be read"},
        {"no challenge", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n", false, "", 21407,
         "HTTP proxy answered the NTLM negotiate message without a challenge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyTunnel t(Http(THttpTunnelAuthType::htatNtlm));
        t.Start();
        ProxyTunnel::Step s = t.Received(c.challengeReply);
        if (s.action == Action::Wait)
            s = c.closeAfter ? t.Closed(0) : t.Received(c.final);
        EXPECT_EQ(s.action, Action::Failed);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.text, c.text);
        EXPECT_THAT(s.text, Not(HasSubstr(kPassword)));
    }
}

} // namespace
