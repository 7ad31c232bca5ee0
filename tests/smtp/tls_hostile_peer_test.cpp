// Implicit-TLS sessions against a peer that uses the rarer moves of TLS in the middle of a
// session, or breaks the record layer: close_notify with the TCP connection left open, a TLS 1.2
// renegotiation or a TLS 1.3 key update before any reply, and records no TLS stream may carry.

#include "platform/clock.h"
#include "smtp/tls_client.h"
#include "support/client_dialogue.h"
#include "support/scripted_peer.h"
#include "support/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace smtp;
using net::TSslVersionMethod;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::TestPki;

namespace {

// The whole session as the peer sees it. A marker names each point where the peer may do
// something unusual before it goes on: before the greeting, before the replies to EHLO and MAIL
// FROM, while the message flows (after 354), and before the reply to the final ".".
constexpr const char* kDialogue = "{greeting}S: 220 peer ready\n"
                                  "C: EHLO client.test\n{ehlo}S: 250 peer\n"
                                  "C: MAIL FROM:<a@example.org>\n{mail}S: 250 ok\n"
                                  "C: RCPT TO:<b@example.org>\nS: 250 ok\n"
                                  "C: DATA\nS: 354 go\n{message}D:\n{dot}S: 250 queued\n"
                                  "C: QUIT\nS: 221 bye\nX:\n";

// The dialogue with `steps` at the point `at`.
std::string Dialogue(const std::string& at, const std::string& steps) {
    std::string script = kDialogue;
    const std::string marker = "{" + at + "}";
    const std::size_t p = script.find(marker);
    if (p == std::string::npos)
        throw std::invalid_argument("no point " + at);
    script.replace(p, marker.size(), steps);
    return std::regex_replace(script, std::regex("\\{[a-z]+\\}"), "");
}

// Enough lines that the message is still flowing when the peer acts after 354.
std::vector<std::string> Body() {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i)
        lines.push_back("line " + std::to_string(i) + " " + std::string(60, 'x'));
    return lines;
}

// Trusts the test CA. A base of Session, so that it is built before the client that points at
// it and outlives it.
struct ClientContext {
    explicit ClientContext(TSslVersionMethod version) {
        ctx.SetSslCAFile(TestPki::Get().caFile);
        ctx.SetSslVersionMethod(version);
    }
    TSslContext ctx;
};

struct Session : ClientContext, testsupport::BasicClientDialogue<TSslSmtpCli> {
    explicit Session(const std::string& script,
                     TSslVersionMethod version = TSslVersionMethod::sslV23_CLIENT)
        : ClientContext(version), BasicClientDialogue("T: " + TestPki::Get().good.cert + " " +
                                                          TestPki::Get().good.key + "\n" + script,
                                                      3000) {
        client.SetSslContext(&ctx);
        client.SetSslType(TSmtpSslType::smtpTlsImplicit);
        client.SetHost("localhost");
        client.SetPort(peer.PortText());
        client.SetFromName("a@example.org");
        client.SetRcptName({"b@example.org"});
        client.SetHdrTo("b@example.org");
        client.SetMailMessage(Body());
        client.SetTimeout(3); // the unfixed client waited for replies that could not come
    }
};

std::string BodyOnTheWire() {
    std::string text;
    for (const std::string& line : Body())
        text += line + "\r\n";
    return text;
}

TEST(TlsPeer, RenegotiationOrKeyUpdateAtAnyPointLosesNoCommand) {
    const struct {
        const char* what;
        const char* step;
        TSslVersionMethod version;
        const char* protocol;
    } kinds[] = {
        {"renegotiation", "N:\n", TSslVersionMethod::sslTLS_V1_2_CLIENT, "TLSv1.2"},
        {"key update", "K:\n", TSslVersionMethod::sslV23_CLIENT, "TLSv1.3"},
    };
    for (const auto& kind : kinds) {
        for (const char* at : {"greeting", "ehlo", "mail", "message", "dot"}) {
            SCOPED_TRACE(std::string(kind.what) + " at " + at);
            Session s(Dialogue(at, kind.step), kind.version);
            ASSERT_TRUE(s.client.ConnectSync()) << s.client.ErrorMessage();
            EXPECT_EQ(s.client.SslSocket()->SslVersion(), kind.protocol);
            EXPECT_TRUE(s.client.EhloSync()) << s.client.ErrorMessage();
            EXPECT_TRUE(s.client.MailSync()) << s.client.ErrorMessage();
            EXPECT_TRUE(s.client.QuitSync()) << s.client.ErrorMessage();
            EXPECT_THAT(s.peer.Finish(), IsEmpty());
            EXPECT_THAT(s.peer.Received(),
                        ElementsAre("EHLO client.test", "MAIL FROM:<a@example.org>",
                                    "RCPT TO:<b@example.org>", "DATA", "QUIT"));
            const std::string data = s.peer.Data();
            EXPECT_TRUE(data.ends_with(BodyOnTheWire()))
                << "the peer read " << data.size() << " bytes of message data";
        }
    }
}

TEST(TlsPeer, RenegotiationInTheMiddleOfAMessageOfMegabytesLosesNothingAndDoesNotStall) {
    // The peer stops reading after 354 until megabytes of the message wait in the socket
    // buffers, then asks for a renegotiation with a full handshake: the client's next SSL_write
    // must first read the peer's part of the handshake. Once that has been read, the text queued
    // meanwhile must go on by itself; a client that waits for something else stalls until its time
    // limit of 3 s. (A resumed handshake ends with the client's own Finished, whose data-sent event
    // moves the text as well: only the full one shows the stall.)
    std::vector<std::string> body;
    for (int i = 0; i < 200000; ++i)
        body.push_back("line " + std::to_string(i) + " " + std::string(70, 'x'));
    Session s(Dialogue("message", "H: 500\nN: full\n"), TSslVersionMethod::sslTLS_V1_2_CLIENT);
    s.client.SetMailMessage(body);
    ASSERT_TRUE(s.client.ConnectSync()) << s.client.ErrorMessage();
    ASSERT_EQ(s.client.SslSocket()->SslVersion(), "TLSv1.2");
    ASSERT_TRUE(s.client.EhloSync()) << s.client.ErrorMessage();
    EXPECT_TRUE(s.client.MailSync()) << s.client.ErrorMessage();
    EXPECT_TRUE(s.client.QuitSync()) << s.client.ErrorMessage();
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
    std::string wire;
    for (const std::string& line : body)
        wire += line + "\r\n";
    const std::string data = s.peer.Data();
    EXPECT_TRUE(data.ends_with(wire))
        << "the peer read " << data.size() << " of " << wire.size() << " bytes of the body";
}

TEST(TlsPeer, CloseNotifyWithTheConnectionLeftOpenEndsTheRequestAtOnce) {
    // The peer keeps TCP open for 2.5 s after its close_notify: a client that waits for TCP to
    // end (or for a reply, forever without a time limit) takes at least that long.
    const char* closed = "500 Connection closed - the server closed the TLS session";
    const struct {
        const char* at;
        const char* before; // what the peer sends ahead of its close_notify
        const char* error;
    } cases[] = {
        {"mail", "", closed},
        {"message", "", closed},
        {"dot", "", closed},
        // What came before the close_notify is still handed out, and decides the outcome.
        {"mail", "S: 421 going down\n", "421 going down"},
    };
    for (const auto& c : cases) {
        for (int timeout : {0, 3}) {
            SCOPED_TRACE(std::string("at ") + c.at + (*c.before ? " after a reply" : "") +
                         ", time limit " + std::to_string(timeout));
            Session s(Dialogue(c.at, std::string(c.before) + "Z:\nW: 2500\nX:\n"));
            s.client.SetTimeout(timeout);
            ASSERT_TRUE(s.client.ConnectSync()) << s.client.ErrorMessage();
            ASSERT_TRUE(s.client.EhloSync()) << s.client.ErrorMessage();
            const std::uint64_t start = platform::TickCount64();
            EXPECT_FALSE(s.client.MailSync());
            EXPECT_LT(platform::TickCount64() - start, 2500u); // before the peer's pause ends
            EXPECT_EQ(s.client.ErrorMessage(), c.error);
            EXPECT_NE(s.client.RequestError(), 0);
            // A reply that ended the request goes first; the connection follows it at once.
            EXPECT_TRUE(testsupport::RunLoopUntil([&] { return !s.client.IsConnected(); }, 1000));
            // The peer's wait ends with the session.
        }
    }
}

TEST(TlsPeer, BrokenRecordIsReportedWithItsTlsReason) {
    const std::string filler(64, 'A');
    const struct {
        const char* what;
        std::string bytes;  // sent past TLS instead of the reply to MAIL FROM
        const char* reason; // the library's words for it
    } cases[] = {
        {"record longer than any record may be", "\\x17\\x03\\x03\\x48\\x01" + filler,
         "packet length too long"},
        {"record over the TLS 1.3 size limit", "\\x17\\x03\\x03\\x41\\x01" + filler,
         "encrypted length too long"},
        {"clear text after the handshake", "250 ok\\r\\n", "wrong version number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s("S: 220 peer ready\nC: EHLO client.test\nS: 250 peer\n"
                  "C: MAIL FROM:<a@example.org>\nP: " +
                  c.bytes + "\n");
        ASSERT_TRUE(s.client.ConnectSync()) << s.client.ErrorMessage();
        ASSERT_TRUE(s.client.EhloSync()) << s.client.ErrorMessage();
        EXPECT_FALSE(s.client.MailFromSync());
        EXPECT_EQ(s.client.ErrorMessage(),
                  std::string("500 Connection dropped - TLS error: ") + c.reason);
        EXPECT_THAT(s.client.ErrorMessage(), Not(HasSubstr("by the server")));
        EXPECT_FALSE(s.client.IsConnected());
        EXPECT_THAT(s.peer.Finish(), IsEmpty());
    }
}

} // namespace
