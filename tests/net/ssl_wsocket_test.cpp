/*
 * Exercises the TLS client socket against a scripted loopback peer. The cases cover certificate
 * verification by name and by address, the handshake summary text, line traffic with and without
 * coalescing, a TLS 1.2 renegotiation, clear text received before TLS starts, peers that never
 * speak TLS, a missing context, verify-peer overrides, the system trust store, session resumption,
 * the context's session cache and client certificates. TlsClient owns one context and one socket
 * and records every event the socket reports in its fields. Each test builds a peer script, drives
 * the client by running the event loop on the test thread until a recorded flag changes, and
 * usually ends by checking that the peer's Finish returns an empty result.
 */
#include "net/ssl_wsocket.h"
#include "support/scripted_peer.h"
#include "support/test_certs.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using net::ESslContextException;
using net::TSocketState;
using net::TSslCertificate;
using net::TSslContext;
using net::TSslVersionMethod;
using net::TSslWSocket;
using testsupport::RunLoopUntil;
using testsupport::ScriptedPeer;
using testsupport::TestPki;

namespace {

// Builds the script step that has the peer take this certificate and key for its TLS side, for
// example Tls(pki.good) gives "T: <cert> <key>\n". Tests pass "T!" instead of the default "T:"
// where the handshake is expected to fail.
std::string Tls(const testsupport::CertFiles& f, const char* step = "T:") {
    return std::string(step) + " " + f.cert + " " + f.key + "\n";
}

// A TLS socket in line mode driven on the test thread, recording what it reports.
struct TlsClient {
    // Declared before sock and therefore destroyed after it, because sock keeps a pointer to this
    // context from the constructor on.
    TSslContext ctx;
    TSslWSocket sock;
    std::vector<std::string> lines;
    // Stays empty until OnSslHandshakeDone fires, so has_value() is the signal Handshake waits
    // for; the value is 0 on success.
    std::optional<std::uint16_t> handshakeErr;
    std::string certSubject;
    int dataSent = 0;
    // connected is true only when OnSessionConnected reported error 0, while closed is set by any
    // closed event; Connect stops waiting on either.
    bool connected = false, closed = false;

    TlsClient() {
        // Trusting the test CA is what lets the good certificate verify in most cases; tests that
        // want another trust source override this.
        ctx.SetSslCAFile(TestPki::Get().caFile);
        sock.SetSslContext(&ctx);
        // In line mode each OnDataAvailable carries one line with its terminator, which is why
        // expectations read like "one\r\n".
        sock.SetLineMode(true);
        sock.OnSessionConnected = [this](net::TWSocket*, std::uint16_t e) { connected = e == 0; };
        sock.OnSessionClosed = [this](net::TWSocket*, std::uint16_t) { closed = true; };
        sock.OnDataAvailable = [this](net::TWSocket* s, std::uint16_t) {
            lines.push_back(s->ReceiveStr());
        };
        sock.OnDataSent = [this](net::TWSocket*, std::uint16_t) { ++dataSent; };
        sock.OnSslHandshakeDone = [this](TSslWSocket*, std::uint16_t err,
                                         const TSslCertificate& cert, bool&) {
            handshakeErr = err;
            certSubject = cert.SubjectCName();
        };
    }

    bool Connect(const ScriptedPeer& peer) {
        sock.SetAddr("127.0.0.1");
        sock.SetPort(peer.PortText());
        sock.Connect();
        // RunLoopUntil is false on timeout, so this is true only when the loop stopped and the
        // connection succeeded; a refused or closed attempt gives false.
        return RunLoopUntil([&] { return connected || closed; }) && connected;
    }

    // Connects and runs a handshake against `serverName`; true when it ended (either way).
    bool Handshake(const ScriptedPeer& peer, const std::string& serverName) {
        if (!Connect(peer))
            return false;
        // TLS is switched on only after TCP is up. The server name is set before the handshake
        // starts so it can go into the hello and be checked against the certificate.
        sock.SetSslEnable(true);
        sock.SetSslServerName(serverName);
        sock.StartSslHandshake();
        // True whenever the handshake ended, successfully or not; callers read handshakeErr to
        // tell which.
        return RunLoopUntil([&] { return handshakeErr.has_value(); });
    }
};

struct CertCase {
    const char* what;
    // Pointer to member picking which certificate set of the shared TestPki the peer serves.
    testsupport::CertFiles TestPki::*cert;
    const char* serverName;
    const char* failure; // empty: the handshake succeeds
};

class CertificateCheck : public ::testing::TestWithParam<CertCase> {};

TEST_P(CertificateCheck, VerifiesChainAndNameAndSendsSniForNamesOnly) {
    const CertCase& c = GetParam();
    const TestPki& pki = TestPki::Get();
    // A case succeeds exactly when its failure text is empty, tested by its first character being
    // zero.
    const bool ok = *c.failure == 0;
    // Only succeeding cases add a "hello" line, so the test can check that application data flows
    // after the handshake.
    ScriptedPeer peer(Tls(pki.*c.cert, ok ? "T:" : "T!") + (ok ? "S: hello\n" : ""));
    TlsClient client;
    ASSERT_TRUE(client.Handshake(peer, c.serverName));
    const std::string text = client.sock.SslHandshakeText();
    if (ok) {
        EXPECT_EQ(*client.handshakeErr, 0) << text;
        // Both succeeding cases use the good certificate, whose common name is "localhost" whether
        // the client asked by name or by address.
        EXPECT_EQ(client.certSubject, "localhost");
        EXPECT_TRUE(RunLoopUntil([&] { return !client.lines.empty(); }));
        client.sock.Close();
        EXPECT_TRUE(peer.Finish().empty());
        // RFC 6066: no server name indication for an address literal.
        const bool literal = std::string(c.serverName) == "127.0.0.1";
        EXPECT_EQ(peer.TlsServerName(), literal ? "" : c.serverName);
    } else {
        // Every verification failure shares this OpenSSL reason code; the specific reason is told
        // apart only by the fragment searched for in the text below.
        EXPECT_EQ(*client.handshakeErr, SSL_R_CERTIFICATE_VERIFY_FAILED);
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        EXPECT_NE(text.find(c.failure), std::string::npos) << text;
        // The socket drops a connection whose handshake failed.
        EXPECT_TRUE(RunLoopUntil([&] { return client.closed; }));
        EXPECT_TRUE(peer.Finish().empty());
    }
}

// Each case gives a label, the certificate set served, the name the client asks for and a fragment
// of the expected failure text; an empty fragment means success.
INSTANTIATE_TEST_SUITE_P(
    Tls, CertificateCheck,
    ::testing::Values(CertCase{"by name", &TestPki::good, "localhost", ""},
                      CertCase{"by address", &TestPki::good, "127.0.0.1", ""},
                      CertCase{"wrong name", &TestPki::wrongName, "localhost", "hostname mismatch"},
                      CertCase{"wrong name by address", &TestPki::wrongName, "127.0.0.1",
                               "IP address mismatch"},
                      CertCase{"name not in certificate", &TestPki::good, "mail.example.org",
                               "hostname mismatch"},
                      CertCase{"self-signed", &TestPki::selfSigned, "localhost", "self-signed"},
                      CertCase{"expired", &TestPki::expired, "localhost", "expired"}),
    [](const auto& info) {
        // gtest parameter names must be identifiers, so every non-alphanumeric character becomes
        // '_', turning "wrong name by address" into "wrong_name_by_address".
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(SslWSocket, HandshakeTextNamesVersionCipherAndItsParts) {
    // The patterns are full regular expressions, which is why dots and parentheses are escaped.
    struct {
        TSslVersionMethod method;
        const char* pattern;
    } cases[] = {
        {TSslVersionMethod::sslV23_CLIENT,
         "SSL Connected OK with TLSv1\\.3, cipher TLS_AES_256_GCM_SHA384, key exchange any, "
         "encryption AESGCM\\(256\\), message authentication AEAD"},
        {TSslVersionMethod::sslTLS_V1_2_CLIENT,
         "SSL Connected OK with TLSv1\\.2, cipher ECDHE-ECDSA-AES256-GCM-SHA384, key exchange "
         "ECDH, encryption AESGCM\\(256\\), message authentication AEAD"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(Tls(TestPki::Get().good));
        TlsClient client;
        // Set on the context before the handshake: sslV23_CLIENT negotiates the highest version
        // the peer offers, TLS 1.3 here, while sslTLS_V1_2_CLIENT pins 1.2 and so gets a 1.2
        // cipher suite name.
        client.ctx.SetSslVersionMethod(c.method);
        ASSERT_TRUE(client.Handshake(peer, "localhost"));
        // regex_match must match the whole text, so any extra or missing part of the summary fails
        // the test.
        EXPECT_TRUE(std::regex_match(client.sock.SslHandshakeText(), std::regex(c.pattern)))
            << client.sock.SslHandshakeText();
        client.sock.Close();
        EXPECT_TRUE(peer.Finish().empty());
    }
}

TEST(SslWSocket, LinesBothWaysDataSentAndCloseNotify) {
    ScriptedPeer peer(Tls(TestPki::Get().good) + "C: ping\nS: one\nS: two\n");
    TlsClient client;
    ASSERT_TRUE(client.Handshake(peer, "localhost"));
    ASSERT_EQ(*client.handshakeErr, 0);
    // The baseline keeps data-sent events raised during the handshake out of the comparison; only
    // the SendStr below must add at least one.
    const int sentBefore = client.dataSent;
    client.sock.SendStr("ping\r\n");
    ASSERT_TRUE(RunLoopUntil([&] { return client.lines.size() == 2; }));
    EXPECT_EQ(client.lines, (std::vector<std::string>{"one\r\n", "two\r\n"}));
    EXPECT_GT(client.dataSent, sentBefore);
    client.sock.Close();
    // Checked without running the loop: Close reports the closed event before it returns.
    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(peer.Finish().empty());
    // The peer received a TLS close_notify, so Close ends the TLS session before the TCP
    // connection.
    EXPECT_TRUE(peer.TlsCloseNotifyReceived());
}

// While coalescing, lines gather into full records; every line still gets its data-sent event
// in order, and nothing stays gathered once the writer stops or sends its last line plainly.
TEST(SslWSocket, CoalescedLinesArriveWholeWithOneDataSentEach) {
    // The first pass leaves coalescing on to the end, so the last line is released only because
    // the writer stops; the second pass turns it off for the last line.
    for (bool lastPlain : {false, true}) {
        SCOPED_TRACE(lastPlain ? "last line plain" : "writer stops");
        // Each line is 98 to 100 bytes with its CRLF, so 600 lines make about 59 KB, several times
        // the 16 KB limit of a TLS record.
        constexpr int kLines = 600; // several records' worth
        auto line = [](int i) { return "line " + std::to_string(i) + std::string(90, '-'); };
        std::string script = Tls(TestPki::Get().good);
        for (int i = 0; i < kLines; ++i)
            script += "C: " + line(i) + "\n";
        ScriptedPeer peer(script + "S: all here\n");
        TlsClient client;
        ASSERT_TRUE(client.Handshake(peer, "localhost"));
        ASSERT_EQ(*client.handshakeErr, 0);
        std::vector<int> events;
        int next = 0;
        // Switching coalescing off just before the last SendStr makes that line the plainly sent
        // one in the second pass.
        auto sendNext = [&] {
            if (lastPlain && next == kLines - 1)
                client.sock.SetCoalescing(false);
            client.sock.SendStr(line(next++) + "\r\n");
        };
        // Replaces the recording handler: each event logs the index of the line just sent and
        // sends the next, so exactly one line is outstanding at a time; after the last line the
        // writer sends nothing more.
        client.sock.OnDataSent = [&](net::TWSocket*, std::uint16_t) {
            events.push_back(next - 1);
            if (next < kLines)
                sendNext();
        };
        client.sock.SetCoalescing(true);
        sendNext();
        // The script has the peer answer only after it has read every line, so a line held back in
        // the socket would leave lines empty until the timeout.
        ASSERT_TRUE(RunLoopUntil([&] { return !client.lines.empty() || client.closed; }));
        EXPECT_EQ(client.lines, std::vector<std::string>{"all here\r\n"});
        std::vector<int> inOrder(kLines);
        for (int i = 0; i < kLines; ++i)
            inOrder[static_cast<std::size_t>(i)] = i;
        // The event list must be exactly 0 to 599: one data-sent event per line, none merged or
        // skipped, in sending order.
        EXPECT_EQ(events, inOrder);
        client.sock.Close();
        EXPECT_TRUE(peer.Finish().empty());
    }
}

// The peer asks for a TLS 1.2 renegotiation with a full handshake (its last message is the
// peer's) and reads nothing for a while, so the client's next SSL_write must wait for the peer's
// part of the handshake: megabytes stay queued in the socket.
// Nothing else comes from the application, so the socket itself must send them once it has read
// that part; the peer reads on and sees every byte.
TEST(SslWSocket, TextQueuedDuringARenegotiationGoesOutWhenItsHandshakeHasBeenRead) {
    ScriptedPeer peer(Tls(TestPki::Get().good) + "S: go\nN: full\nH: 500\nD:\nS: all here\n");
    TlsClient client;
    // Renegotiation exists only up to TLS 1.2, so the version is pinned for this test.
    client.ctx.SetSslVersionMethod(TSslVersionMethod::sslTLS_V1_2_CLIENT);
    ASSERT_TRUE(client.Handshake(peer, "localhost"));
    ASSERT_EQ(*client.handshakeErr, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !client.lines.empty(); }));
    // An always-false predicate makes RunLoopUntil simply run the loop for 150 ms; its result is
    // ignored on purpose.
    RunLoopUntil([] { return false; }, 150); // the hello request arrives and is answered
    std::string body;
    // Lines of 79 to 83 bytes, 100000 of them, about 8 MB, far more than the kernel buffers can
    // take while the peer is not reading.
    for (int i = 0; i < 100000; ++i)
        body += "line " + std::to_string(i) + " " + std::string(70, 'x') + "\r\n";
    // One SendStr hands the whole text to the socket; the application sends nothing afterwards, so
    // only the socket's own retry can move the rest.
    client.sock.SendStr(body + ".\r\n");
    // Without the socket's own retry the text never goes; the bound only leaves room for a slow
    // (sanitized, loaded) build.
    ASSERT_TRUE(RunLoopUntil([&] { return client.lines.size() == 2 || client.closed; }, 10000));
    EXPECT_EQ(client.lines, (std::vector<std::string>{"go\r\n", "all here\r\n"}));
    client.sock.Close();
    EXPECT_TRUE(peer.Finish().empty());
    // Compared with == inside EXPECT_TRUE so a failure prints the two sizes instead of megabytes
    // of text.
    EXPECT_TRUE(peer.Data() == body)
        << "the peer read " << peer.Data().size() << " of " << body.size() << " bytes";
}

TEST(SslWSocket, ClearTextReceivedBeforeTheHandshakeIsDiscarded) {
    // The greeting and a forged line arrive in one segment; only what TLS carries counts.
    ScriptedPeer peer("R: 220 go ahead\\r\\n250 forged\\r\\n\n" + Tls(TestPki::Get().good) +
                      "S: 250 real\n");
    TlsClient client;
    // Replaces the data handler so the handshake starts from inside the event for the first
    // clear-text line; the forged line that arrived in the same segment must then be dropped
    // rather than delivered.
    client.sock.OnDataAvailable = [&](net::TWSocket* s, std::uint16_t) {
        client.lines.push_back(s->ReceiveStr());
        if (client.lines.size() == 1) {
            client.sock.SetSslEnable(true);
            client.sock.SetSslServerName("localhost");
            client.sock.StartSslHandshake();
        }
    };
    ASSERT_TRUE(client.Connect(peer));
    ASSERT_TRUE(RunLoopUntil([&] { return client.lines.size() >= 2; }));
    // Exactly two lines: the clear greeting and the line carried by TLS, with the forged line
    // nowhere between them.
    EXPECT_EQ(client.lines, (std::vector<std::string>{"220 go ahead\r\n", "250 real\r\n"}));
    EXPECT_EQ(*client.handshakeErr, 0);
    client.sock.Close();
    EXPECT_TRUE(peer.Finish().empty());
}

TEST(SslWSocket, PeerThatIsNoTlsServerFailsWithItsReason) {
    // Each script plays a peer that never speaks TLS, with the exact handshake text and code the
    // client must report; the closing peer yields the socket's own kSslErrClosed rather than an
    // OpenSSL reason.
    struct {
        const char* script;
        const char* text;
        int code;
    } cases[] = {
        {"W: 50\nS: 220 plain text server\nW: 300\n", "Error, wrong SSL version",
         SSL_R_WRONG_VERSION_NUMBER},
        {"W: 50\nX:\n", "Error, connection closed unexpectedly", TSslWSocket::kSslErrClosed},
        {"W: 50\nS: HTTP/1.0 400 Bad request\nW: 300\n", "Error, wrong SSL version",
         SSL_R_WRONG_VERSION_NUMBER},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.script);
        TlsClient client;
        // Handshake returns true even for these failures, since it waits only for the handshake to
        // end.
        ASSERT_TRUE(client.Handshake(peer, "localhost"));
        EXPECT_EQ(*client.handshakeErr, c.code);
        EXPECT_EQ(client.sock.SslHandshakeText(), c.text);
        // Plain text the peer sent before the failure never reaches the application.
        EXPECT_TRUE(client.lines.empty());
        EXPECT_TRUE(RunLoopUntil([&] { return client.closed; }));
        peer.Finish();
    }
}

TEST(SslWSocket, HandshakeNeedsAContext) {
    ScriptedPeer peer("W: 100\n");
    TlsClient client;
    // Clears the context the TlsClient constructor installed, leaving the socket with none.
    client.sock.SetSslContext(nullptr);
    ASSERT_TRUE(client.Connect(peer));
    client.sock.SetSslEnable(true);
    try {
        // The missing context is detected synchronously, so StartSslHandshake throws instead of
        // reporting through OnSslHandshakeDone.
        client.sock.StartSslHandshake();
        FAIL() << "no exception";
    } catch (const ESslContextException& e) {
        EXPECT_STREQ(e.what(), "SSL requires a context object");
        EXPECT_EQ(e.ClassName(), "ESslContextException");
    }
    // Nothing may leave in clear text while TLS is wanted and not running.
    client.sock.SendStr("secret\r\n");
    client.sock.Close();
    peer.Finish();
    EXPECT_TRUE(peer.Received().empty());
}

TEST(SslWSocket, VerifyPeerHandlerHasTheLastWord) {
    const TestPki& pki = TestPki::Get();
    struct {
        const testsupport::CertFiles* cert;
        int verdict;
        bool succeeds;
    } cases[] = {{&pki.selfSigned, 1, true}, {&pki.good, 0, false}};
    for (const auto& c : cases) {
        ScriptedPeer peer(Tls(*c.cert, c.succeeds ? "T:" : "T!"));
        TlsClient client;
        int calls = 0;
        // ok is passed by reference and this handler sets it on every call; calls is checked only
        // as greater than zero.
        client.sock.OnSslVerifyPeer = [&](TSslWSocket*, int& ok, const TSslCertificate& cert) {
            ++calls;
            EXPECT_FALSE(cert.IsEmpty());
            ok = c.verdict;
        };
        ASSERT_TRUE(client.Handshake(peer, "localhost"));
        // The handler must have been consulted at least once in both cases.
        EXPECT_GT(calls, 0);
        EXPECT_EQ(*client.handshakeErr == 0, c.succeeds) << client.sock.SslHandshakeText();
        client.sock.Close();
        EXPECT_TRUE(peer.Finish().empty());
    }
}

TEST(SslWSocket, SystemAuthoritiesFollowSslCertFile) {
    // getenv's pointer may not survive a later setenv, so the old value is copied into saved for
    // the restore at the end.
    const char* old = std::getenv("SSL_CERT_FILE");
    const std::string saved = old ? old : "";
    // The first pass uses the environment as found, where the test CA is expected to be untrusted;
    // the second points SSL_CERT_FILE at the test CA.
    for (bool pointAtTestCa : {false, true}) {
        if (pointAtTestCa)
            ::setenv("SSL_CERT_FILE", TestPki::Get().caFile.c_str(), 1);
        ScriptedPeer peer(Tls(TestPki::Get().good, pointAtTestCa ? "T:" : "T!"));
        TlsClient client;
        client.ctx.SetSslCAFile(""); // the system's store
        ASSERT_TRUE(client.Handshake(peer, "localhost"));
        // Success must follow the variable exactly: failure in the first pass, success in the
        // second.
        EXPECT_EQ(*client.handshakeErr == 0, pointAtTestCa) << client.sock.SslHandshakeText();
        client.sock.Close();
        EXPECT_TRUE(peer.Finish().empty());
    }
    // Restores the variable, or removes it if it was unset, so later tests see the original
    // environment.
    if (old)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}

TEST(SslWSocket, SessionEventsLetAnApplicationResume) {
    // Survives both rounds: round 0 stores the first new session here, round 1 offers it back for
    // resumption.
    SSL_SESSION* kept = nullptr;
    for (int round = 0; round < 2; ++round) {
        // The session tickets come before the line, so reading the line processes them.
        ScriptedPeer peer(Tls(TestPki::Get().good) + "S: hello\n");
        TlsClient client;
        bool reusedSeen = false;
        // Offers kept, which is null in round 0; freeIt false because the test keeps ownership and
        // frees the session itself at the end.
        client.sock.OnSslCliGetSession = [&](TSslWSocket*, SSL_SESSION*& s, bool& freeIt) {
            s = kept;
            freeIt = false;
        };
        client.sock.OnSslCliNewSession = [&](TSslWSocket*, SSL_SESSION* s, bool reused,
                                             bool& incRef) {
            reusedSeen = reused;
            // Keeps only the first session; incRef true takes a reference so it outlives its
            // socket until SSL_SESSION_free below.
            if (!kept) {
                kept = s;
                incRef = true;
            }
        };
        ASSERT_TRUE(client.Handshake(peer, "localhost"));
        ASSERT_EQ(*client.handshakeErr, 0);
        ASSERT_TRUE(RunLoopUntil([&] { return !client.lines.empty(); }));
        // Resumption is expected only in round 1, and the socket, the new-session event and the
        // peer must all agree on that.
        EXPECT_EQ(client.sock.SslSessionReused(), round == 1);
        EXPECT_EQ(reusedSeen, round == 1);
        client.sock.Close();
        EXPECT_TRUE(peer.Finish().empty());
        EXPECT_EQ(peer.TlsResumed(), round == 1);
    }
    ASSERT_NE(kept, nullptr);
    SSL_SESSION_free(kept);
}

TEST(SslContext, ChangedSettingsForgetSessionsMadeUnderTheOldOnes) {
    // A resumed session skips verification, so one cached while it was off must not survive.
    TSslContext ctx;
    SSL_SESSION* session = SSL_SESSION_new();
    // Sessions are keyed by "host:port". The test frees its own reference right away and later
    // frees the one GetCachedSession returns, so each side holds its own reference.
    ctx.CacheSession("localhost:25", session);
    SSL_SESSION_free(session);
    ASSERT_EQ(ctx.CachedSessionCount(), 1u);
    SSL_SESSION* got = ctx.GetCachedSession("localhost:25");
    EXPECT_EQ(got, session);
    SSL_SESSION_free(got);
    // Another port is another key, so nothing is found.
    EXPECT_EQ(ctx.GetCachedSession("localhost:26"), nullptr);
    ctx.SetSslVerifyPeer(true);
    EXPECT_EQ(ctx.CachedSessionCount(), 0u);
}

TEST(SslWSocket, ClientCertificateOnRequest) {
    const TestPki& pki = TestPki::Get();
    // The "client-cert" option makes the peer ask the client for a certificate during the
    // handshake.
    ScriptedPeer peer("T: " + pki.good.cert + " " + pki.good.key + " client-cert\nS: hello\n");
    TlsClient client;
    // Supplies the client certificate and key only when the peer asks for them.
    client.sock.OnSslCliCertRequest = [&](TSslWSocket*, TSslCertificate& cert) {
        cert = TSslCertificate::LoadFromPemFile(pki.client.cert, pki.client.key);
    };
    ASSERT_TRUE(client.Handshake(peer, "localhost"));
    ASSERT_EQ(*client.handshakeErr, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !client.lines.empty(); }));
    client.sock.Close();
    EXPECT_TRUE(peer.Finish().empty());
    // The peer must have received the client certificate, shown by the subject it recorded.
    EXPECT_NE(peer.TlsClientCertSubject().find("CN=mail client"), std::string::npos)
        << peer.TlsClientCertSubject();
}

} // namespace
