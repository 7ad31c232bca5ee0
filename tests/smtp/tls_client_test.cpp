// SMTP over TLS against a scripted peer that switches to TLS with certificates made at test
// time: STARTTLS and its refusals, the handshake outcome, implicit TLS, and the chain.

#include "smtp/tls_client.h"
#include "support/client_dialogue.h"
#include "support/test_certs.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using namespace smtp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::kGreeting;
using testsupport::TestPki;

namespace {

// The EHLO step whose last reply line offers STARTTLS, which most upgrade scenarios use as the
// step just before STARTTLS.
constexpr const char* kEhloTls = "C: EHLO client.test\nS: 250-peer\nS: 250 STARTTLS\n";

// Builds a script step that names a certificate file and key file for the peer's switch to TLS;
// the failing-handshake cases pass "T!" instead of the default "T:".
std::string Tls(const testsupport::CertFiles& f, const char* step = "T:") {
    return std::string(step) + " " + f.cert + " " + f.key + "\n";
}

// Trusts the test CA and keeps client sessions for resumption. A base of Session, so that it is
// built before the client that points at it and outlives it.
struct ClientContext {
    ClientContext() {
        ctx.SetSslCAFile(TestPki::Get().caFile);
        // Client-side caching is what lets the second connection of the resumption test find a
        // session; that test expects exactly one cached session at the end.
        ctx.SetSslSessionCacheModes({net::TSslSessionCacheMode::sslSESS_CACHE_CLIENT});
    }
    TSslContext ctx;
};

// Aimed at "localhost", the name in the good certificate.
struct Session : ClientContext, testsupport::BasicClientDialogue<TSslSmtpCli> {
    // Passing false leaves the client with no TLS context, which the no-context cases need; the
    // port comes from the peer's own port text, so each Session talks only to its own scripted
    // peer.
    explicit Session(const std::string& script, bool withContext = true)
        : BasicClientDialogue(script) {
        client.SetHost("localhost");
        client.SetPort(peer.PortText());
        if (withContext)
            client.SetSslContext(&ctx);
    }
    // Runs `op` and waits for its request to end, and a little for a second end that must not
    // come; the request's code.
    int Run(const std::function<void()>& op) {
        // The done entry this op must produce is one past those already recorded, so entries from
        // earlier requests cannot satisfy the wait.
        const std::size_t n = probe.done.size() + 1;
        op();
        // -1 means the request never ended within the wait, and -2 means a further end came in the
        // short follow-up window; neither is an SMTP code, so tests comparing against 0 or 500
        // fail on them.
        if (!probe.WaitDone(n))
            return -1;
        return probe.NoMoreDone(n, 30) ? probe.done.back().code : -2;
    }
    // Short-circuits, so Ehlo is never issued unless Connect's request ended with code 0.
    bool ConnectAndEhlo() {
        return Run([&] { client.Connect(); }) == 0 && Run([&] { client.Ehlo(); }) == 0;
    }
};

// Each case builds a fresh Session whose EHLO reply carries the tested line before a closing "250
// HELP". STARTTLS counts as offered only when the keyword stands alone, in any letter case, with
// nothing but trailing blanks after it.
TEST(StartTls, ExtensionDetectedOnlyAsTheWholeKeyword) {
    struct {
        const char* line;
        bool offered;
    } cases[] = {
        {"250-STARTTLS", true},    {"250-starttls", true},   {"250-STARTTLS  \t", true},
        {"250-STARTTLS X", false}, {"250-XSTARTTLS", false}, {"250-STARTTLSX", false},
        {"250-8BITMIME", false},
    };
    for (const auto& c : cases) {
        Session s(std::string(kGreeting) + "C: EHLO client.test\nS: " + c.line + "\nS: 250 HELP\n");
        ASSERT_TRUE(s.ConnectAndEhlo()) << c.line;
        EXPECT_EQ(s.client.StartTlsOffered(), c.offered) << c.line;
        EXPECT_THAT(s.End(), IsEmpty());
    }
    // The last line of a reply counts as well.
    Session s(std::string(kGreeting) + "C: EHLO client.test\nS: 250-peer\nS: 250 STARTTLS\n");
    ASSERT_TRUE(s.ConnectAndEhlo());
    EXPECT_TRUE(s.client.StartTlsOffered());
    EXPECT_THAT(s.End(), IsEmpty());
}

// Each case breaks a precondition of StartTls: no EHLO yet, STARTTLS not advertised, or a
// connection already under implicit TLS. The client answers by itself with 500 and a fixed text,
// returns to smtpReady, stays connected, and never sends STARTTLS.
TEST(StartTls, RefusedChecksSendNothingAndKeepTheConnection) {
    const std::string plainEhlo = "C: EHLO client.test\nS: 250-peer\nS: 250-XSTARTTLS\nS: 250 OK\n";
    struct {
        const char* what;
        std::string script;
        bool ehlo;
        TSmtpSslType type;
        const char* text;
    } cases[] = {
        {"no EHLO yet", kGreeting, false, TSmtpSslType::smtpTlsExplicit,
         "500 ESMTP not supported."},
        {"not offered", kGreeting + plainEhlo, true, TSmtpSslType::smtpTlsExplicit,
         "500 STARTTLS is not available."},
        {"implicit TLS", Tls(TestPki::Get().good) + kGreeting + kEhloTls, true,
         TSmtpSslType::smtpTlsImplicit,
         "500 STARTTLS is not supported with a implicite SSL connection"},
    };
    // In the implicit case the peer starts TLS before the greeting, so Connect already runs the
    // handshake, and StartTls is refused afterwards.
    for (const auto& c : cases) {
        Session s(c.script);
        s.client.SetSslType(c.type);
        ASSERT_EQ(s.Run([&] { s.client.Connect(); }), 0) << c.what;
        if (c.ehlo) {
            ASSERT_EQ(s.Run([&] { s.client.Ehlo(); }), 0) << c.what;
        }
        // No server reply is read here, yet the refusal text also becomes LastResponse, as if the
        // server had sent it.
        EXPECT_EQ(s.Run([&] { s.client.StartTls(); }), 500) << c.what;
        EXPECT_EQ(s.client.ErrorMessage(), c.text) << c.what;
        EXPECT_EQ(s.client.LastResponse(), c.text) << c.what;
        EXPECT_EQ(s.client.RequestError(), 500);
        EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
        EXPECT_TRUE(s.client.IsConnected()) << c.what;
        EXPECT_THAT(s.probe.commands, Not(Contains("STARTTLS"))) << c.what;
        EXPECT_THAT(s.End(), IsEmpty()) << c.what;
    }
}

// A 454 reply does not drop the connection; the socket stays in clear text and a following MAIL
// FROM still goes through on it.
TEST(StartTls, TemporaryRefusalLeavesAUsableClearTextSession) {
    Session s(std::string(kGreeting) + kEhloTls +
              "C: STARTTLS\nS: 454 TLS not available due to temporary reason\n"
              "C: MAIL FROM:<a@example.org>\nS: 250 ok\n");
    s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    s.client.SetFromName("a@example.org");
    ASSERT_TRUE(s.ConnectAndEhlo());
    EXPECT_EQ(s.Run([&] { s.client.StartTls(); }), 454);
    EXPECT_EQ(s.client.ErrorMessage(), "454 TLS not available due to temporary reason");
    EXPECT_TRUE(s.client.IsConnected());
    // SslEnable stays false, so the client did not switch the socket to TLS after a reply other
    // than 220.
    EXPECT_FALSE(s.client.SslSocket()->SslEnable());
    EXPECT_EQ(s.Run([&] { s.client.MailFrom(); }), 0);
    EXPECT_THAT(s.End(), IsEmpty());
}

// After the upgrade, the EHLO sent over TLS replaces the advertised extensions: STARTTLS is no
// longer offered, and the auth types are those of the reply received after the handshake.
TEST(StartTls, UpgradesAndTheNextEhloDecidesTheExtensionsAnew) {
    Session s(std::string(kGreeting) + kEhloTls + "C: STARTTLS\nS: 220 go ahead\n" +
              Tls(TestPki::Get().good) +
              "C: EHLO client.test\nS: 250-peer\nS: 250 AUTH PLAIN LOGIN\n"
              "C: MAIL FROM:<a@example.org>\nS: 250 ok\n");
    s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    s.client.SetFromName("a@example.org");
    ASSERT_TRUE(s.ConnectAndEhlo());
    ASSERT_TRUE(s.client.StartTlsOffered());
    EXPECT_EQ(s.Run([&] { s.client.StartTls(); }), 0);
    // ActiveRequest still reports smtpStartTls after that request has ended.
    EXPECT_EQ(s.client.ActiveRequest(), TSmtpRequest::smtpStartTls);
    EXPECT_THAT(s.probe.display, Contains("Starting SSL handshake"));
    EXPECT_THAT(s.probe.display, Contains(::testing::StartsWith("SSL Connected OK with TLSv1.3")));
    // EsmtpAccepted still holds from the EHLO before STARTTLS.
    EXPECT_TRUE(s.client.EsmtpAccepted());
    EXPECT_EQ(s.Run([&] { s.client.Ehlo(); }), 0);
    EXPECT_FALSE(s.client.StartTlsOffered());
    EXPECT_THAT(s.client.AdvertisedAuthTypes(), ElementsAre("PLAIN", "LOGIN"));
    EXPECT_EQ(s.Run([&] { s.client.MailFrom(); }), 0);
    // The peer saw "localhost" as the TLS server name, so the host set in Session is sent as SNI.
    EXPECT_EQ(s.peer.TlsServerName(), "localhost");
    EXPECT_THAT(s.End(), IsEmpty());
}

// The R: step writes the 220 and the forged lines in a single write. The client must discard
// anything buffered after the 220 before the handshake, so that only replies read over TLS count.
TEST(StartTls, ClearTextInjectedAfterTheReplyIsNeverRead) {
    // A man in the middle appends a forged EHLO reply to the 220 in the same segment.
    Session s(std::string(kGreeting) + kEhloTls +
              "C: STARTTLS\nR: 220 go ahead\\r\\n250-forged\\r\\n250 AUTH PLAIN\\r\\n\n" +
              Tls(TestPki::Get().good) + "C: EHLO client.test\nS: 250-real\nS: 250 AUTH LOGIN\n");
    s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    ASSERT_TRUE(s.ConnectAndEhlo());
    EXPECT_EQ(s.Run([&] { s.client.StartTls(); }), 0);
    EXPECT_EQ(s.Run([&] { s.client.Ehlo(); }), 0);
    // The forged lines never reach the responses, and the auth types come only from the reply
    // received over TLS.
    EXPECT_THAT(s.probe.responses, Not(Contains("250-forged")));
    EXPECT_THAT(s.probe.responses, Contains("250-real"));
    EXPECT_THAT(s.client.AdvertisedAuthTypes(), ElementsAre("LOGIN"));
    EXPECT_THAT(s.End(), IsEmpty());
}

// Every case fails after the 220: certificate checks, a peer that closes, or a peer that answers
// in clear text. Each must end with 500, an error text prefixed "SSL handshake failed - " that
// also appears on the display, and a closed connection.
TEST(StartTls, HandshakeFailuresDropTheConnectionAndSendNothingMore) {
    const TestPki& pki = TestPki::Get();
    struct {
        const char* what;
        std::string server;
        const char* text;            // the part after "SSL handshake failed - "
        bool peerReadsHello = false; // a plain-text server reads the handshake as lines
    } cases[] = {
        {"wrong name", Tls(pki.wrongName, "T!"), "hostname mismatch"},
        {"self-signed", Tls(pki.selfSigned, "T!"), "self-signed certificate"},
        {"expired", Tls(pki.expired, "T!"), "certificate has expired"},
        {"closed during the handshake", "W: 50\nX:\n", "Error, connection closed unexpectedly"},
        {"plain text", "W: 100\nS: 250 hello\nW: 200\n", "Error, wrong SSL version", true},
    };
    for (const auto& c : cases) {
        Session s(std::string(kGreeting) + kEhloTls + "C: STARTTLS\nS: 220 go ahead\n" + c.server);
        s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
        s.client.SetUsername("user");
        s.client.SetPassword("secret");
        ASSERT_TRUE(s.ConnectAndEhlo()) << c.what;
        EXPECT_EQ(s.Run([&] { s.client.StartTls(); }), 500) << c.what;
        EXPECT_THAT(s.client.ErrorMessage(), ::testing::StartsWith("SSL handshake failed - "));
        EXPECT_THAT(s.client.ErrorMessage(), ::testing::HasSubstr(c.text)) << c.what;
        EXPECT_THAT(s.probe.display, Contains(s.client.ErrorMessage()));
        EXPECT_EQ(s.client.RequestError(), 500);
        EXPECT_FALSE(s.client.IsConnected()) << c.what;
        // Finish runs for every case. The plain-text case skips the checks that follow, because
        // that peer takes the client's handshake bytes as received lines and its script then
        // records unexpected input.
        const auto failures = s.peer.Finish();
        if (c.peerReadsHello)
            continue;
        EXPECT_THAT(failures, IsEmpty()) << c.what;
        // After STARTTLS the peer receives no further command, so the username and password are
        // never sent after the failure.
        EXPECT_THAT(s.peer.Received(), ElementsAre("EHLO client.test", "STARTTLS")) << c.what;
    }
}

// Setting disconnect in OnSslHandshakeDone turns a handshake that succeeded (err 0) into a
// failure. The request ends with 500, the error keeps the success text after the failure prefix,
// and the socket reports "closed 0".
TEST(StartTls, HandshakeHandlerCanRefuseAGoodCertificate) {
    Session s(std::string(kGreeting) + kEhloTls + "C: STARTTLS\nS: 220 go ahead\n" +
              Tls(TestPki::Get().good));
    s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    std::string seenCert;
    s.client.OnSslHandshakeDone = [&](TCustomSmtpClient*, std::uint16_t err,
                                      const TSslCertificate& cert, bool& disconnect) {
        EXPECT_EQ(err, 0);
        seenCert = cert.SubjectCName();
        disconnect = true;
    };
    ASSERT_TRUE(s.ConnectAndEhlo());
    EXPECT_EQ(s.Run([&] { s.client.StartTls(); }), 500);
    EXPECT_EQ(seenCert, "localhost");
    EXPECT_THAT(s.client.ErrorMessage(),
                ::testing::StartsWith("SSL handshake failed - SSL Connected OK with "));
    EXPECT_FALSE(s.client.IsConnected());
    EXPECT_THAT(s.probe.events, Contains("closed 0"));
    s.peer.Finish();
}

// Without a context the client still sends STARTTLS and reads the 220, and only then fails when it
// starts TLS. The ESslContextException text becomes both LastResponse and ErrorMessage, and the
// connection is closed.
TEST(StartTls, WithoutAContextTheConnectionIsAbortedAfterThe220) {
    Session s(std::string(kGreeting) + kEhloTls + "C: STARTTLS\nS: 220 go ahead\nW: 300\n",
              /*withContext=*/false);
    s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    ASSERT_TRUE(s.ConnectAndEhlo());
    EXPECT_EQ(s.Run([&] { s.client.StartTls(); }), 500);
    EXPECT_EQ(s.client.LastResponse(), "ESslContextException SSL requires a context object");
    EXPECT_EQ(s.client.ErrorMessage(), "ESslContextException SSL requires a context object");
    EXPECT_EQ(s.client.RequestError(), 500);
    EXPECT_FALSE(s.client.IsConnected());
    EXPECT_THAT(s.probe.events, Contains("closed 0"));
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
}

// With implicit TLS the peer's first step is the TLS switch. Open then greets with HELO and never
// sends STARTTLS, so HELO is the only command on the wire.
TEST(ImplicitTls, OpenRunsTheHandshakeBeforeTheGreeting) {
    Session s(Tls(TestPki::Get().good) + kGreeting + "C: HELO client.test\nS: 250 hello\n");
    s.client.SetSslType(TSmtpSslType::smtpTlsImplicit);
    EXPECT_EQ(s.Run([&] { s.client.Open(); }), 0);
    // Open's chain ends as a single request, reported as smtpOpen.
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpOpen);
    EXPECT_THAT(s.probe.commands, ElementsAre("HELO client.test"));
    EXPECT_THAT(s.probe.display, Contains("! Starting SSL handshake"));
    EXPECT_THAT(s.probe.responses, ElementsAre("220 peer ready", "250 hello"));
    EXPECT_TRUE(s.client.SslSocket()->SslEstablished());
    EXPECT_THAT(s.End(), IsEmpty());
}

// Under implicit TLS a handshake failure ends the Connect request itself with 500, leaves the
// client disconnected and puts it back in smtpReady. The no-context text starts "SSL Handshake
// failed " with a capital H and no dash, unlike the verification failure.
TEST(ImplicitTls, FailuresEndTheConnectRequest) {
    struct {
        const char* what;
        std::string script;
        bool context;
        const char* error;
    } cases[] = {
        {"no context", "W: 300\n", false,
         "SSL Handshake failed ESslContextException SSL requires a context object"},
        {"wrong name", Tls(TestPki::Get().wrongName, "T!"), true,
         "SSL handshake failed - error:0A000086:SSL routines::certificate verify failed "
         "(hostname mismatch)"},
    };
    for (const auto& c : cases) {
        Session s(c.script, c.context);
        s.client.SetSslType(TSmtpSslType::smtpTlsImplicit);
        EXPECT_EQ(s.Run([&] { s.client.Connect(); }), 500) << c.what;
        EXPECT_EQ(s.client.ErrorMessage(), c.error);
        EXPECT_FALSE(s.client.IsConnected());
        EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
        EXPECT_THAT(s.peer.Finish(), IsEmpty()) << c.what;
    }
}

// With explicit TLS, Open sends EHLO, STARTTLS and EHLO again over TLS. AUTH follows only when an
// auth type is set; a username and password alone do not cause it.
TEST(ExplicitTls, OpenChainSendsEhloStartTlsEhloThenAuth) {
    const std::string upToTls = std::string(kGreeting) + kEhloTls +
                                "C: STARTTLS\nS: 220 go ahead\n" + Tls(TestPki::Get().good) +
                                "C: EHLO client.test\nS: 250-peer\nS: 250 AUTH PLAIN\n";
    for (bool auth : {false, true}) {
        Session s(upToTls + (auth ? "C: AUTH PLAIN AHVzZXIAc2VjcmV0\nS: 235 ok\n" : ""));
        s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
        if (auth)
            s.client.SetAuthType(TSmtpAuthType::smtpAuthPlain);
        s.client.SetUsername("user");
        s.client.SetPassword("secret");
        EXPECT_EQ(s.Run([&] { s.client.Open(); }), 0);
        EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpOpen);
        std::vector<std::string> expected{"EHLO client.test", "STARTTLS", "EHLO client.test"};
        if (auth)
            expected.push_back("AUTH PLAIN AHVzZXIAc2VjcmV0");
        EXPECT_EQ(s.peer.Received(), expected);
        EXPECT_THAT(s.End(), IsEmpty());
    }
}

// RunSync wraps an asynchronous request and blocks until it ends. The second StartTls fails
// because the EHLO sent over TLS ("250 peer") no longer advertises STARTTLS.
TEST(ExplicitTls, BlockingCallerRunsStartTlsBetweenTwoEhlos) {
    Session s(std::string(kGreeting) + kEhloTls + "C: STARTTLS\nS: 220 go ahead\n" +
              Tls(TestPki::Get().good) + "C: EHLO client.test\nS: 250 peer\n");
    s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    EXPECT_TRUE(s.client.ConnectSync());
    EXPECT_TRUE(s.client.EhloSync());
    EXPECT_TRUE(s.client.RunSync([&] { s.client.StartTls(); }));
    EXPECT_TRUE(s.client.EhloSync());
    EXPECT_TRUE(s.client.SslSocket()->SslEstablished());
    // A refused check ends the request before StartTls returns; the blocking call sees it.
    EXPECT_FALSE(s.client.RunSync([&] { s.client.StartTls(); }));
    EXPECT_EQ(s.client.ErrorMessage(), "500 STARTTLS is not available.");
    EXPECT_THAT(s.End(), IsEmpty());
}

// Each case makes STARTTLS fail inside Open, which ends with that failure's code: 500 when
// STARTTLS is not offered or the certificate is bad, 454 when the server refuses. No AUTH command
// is sent in any case.
TEST(ExplicitTls, OpenChainEndsWhenStartTlsFailsAndNeverAuthenticates) {
    struct {
        const char* what;
        std::string afterEhlo;
        int code;
    } cases[] = {
        {"not offered", "C: EHLO client.test\nS: 250 AUTH PLAIN\n", 500},
        {"refused", std::string(kEhloTls) + "C: STARTTLS\nS: 454 not now\n", 454},
        {"bad certificate",
         std::string(kEhloTls) + "C: STARTTLS\nS: 220 go\n" + Tls(TestPki::Get().selfSigned, "T!"),
         500},
    };
    for (const auto& c : cases) {
        Session s(kGreeting + c.afterEhlo);
        s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
        s.client.SetAuthType(TSmtpAuthType::smtpAuthPlain);
        s.client.SetUsername("user");
        s.client.SetPassword("secret");
        EXPECT_EQ(s.Run([&] { s.client.Open(); }), c.code) << c.what;
        EXPECT_THAT(s.probe.commands, Not(Contains(::testing::StartsWith("AUTH")))) << c.what;
        EXPECT_THAT(s.End(), IsEmpty()) << c.what;
    }
}

// Posting the message from QuitRequestMessage runs a Quit request, reported as smtpQuit; the peer
// then closes after its 221.
TEST(ExplicitTls, QuitRequestMessageRunsQuit) {
    Session s(std::string(kGreeting) + "C: QUIT\nS: 221 bye\nX:\n");
    ASSERT_EQ(s.Run([&] { s.client.Connect(); }), 0);
    EXPECT_EQ(s.Run([&] { s.client.PostMessage(s.client.QuitRequestMessage()); }), 0);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpQuit);
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
}

// The peer script holds the same session twice, with "A:" between them, and one client runs both
// rounds. Only the second round reports a reused session, the peer confirms the resumption, and
// the context ends up with a single cached session.
TEST(ExplicitTls, SecondConnectionToTheSameHostAndPortResumes) {
    const std::string session = std::string(kGreeting) + kEhloTls + "C: STARTTLS\nS: 220 go\n" +
                                Tls(TestPki::Get().good) + "C: EHLO client.test\nS: 250 peer\n";
    Session s(session + "A:\n" + session);
    s.client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    std::vector<bool> resumed, reportedReused;
    // Only the presence of a false entry is checked: the first, full handshake must report a new
    // session, and the entries of the resumed round are not pinned down.
    s.client.SetOnSslCliNewSession(
        [&](TSslWSocket*, SSL_SESSION*, bool reused, bool&) { reportedReused.push_back(reused); });
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(s.ConnectAndEhlo());
        ASSERT_EQ(s.Run([&] { s.client.StartTls(); }), 0);
        ASSERT_EQ(s.Run([&] { s.client.Ehlo(); }), 0);
        resumed.push_back(s.client.SslSocket()->SslSessionReused());
        // Abort drops the connection, so the next round opens a new connection and a new handshake
        // that can use the cached session.
        s.client.Abort();
    }
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
    EXPECT_THAT(resumed, ElementsAre(false, true));
    EXPECT_TRUE(s.peer.TlsResumed());
    EXPECT_THAT(reportedReused, Contains(false));
    EXPECT_EQ(s.ctx.CachedSessionCount(), 1u);
}

} // namespace
