// Caller values that go on the wire or into a name lookup: a NUL, CR or LF in any of them is
// refused with a text naming the value before a byte goes out (a NUL would cut the value short
// where the system reads it, a line break would end the command line), and the client stays
// usable.

#include "smtp/client_core.h"
#include "smtp/tls_client.h"
#include "support/client_dialogue.h"
#include "support/loopback_listener.h"
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ClientDialogue;
using testsupport::LoopbackListener;
using testsupport::RunLoopUntil;

namespace {

// Every value case runs once with each of these three characters.
const char kBadChars[] = {'\0', '\r', '\n'};

std::string CharName(char c) {
    // Names the character for test names and traces: Nul, Cr or Lf.
    return c == '\0' ? "Nul" : c == '\r' ? "Cr" : "Lf";
}

// NUL has its own wording while CR and LF share one, so the Cr and Lf rows of a value expect the
// same message.
std::string Refusal(const std::string& what, char c) {
    return what + (c == '\0' ? " must not contain NUL" : " must not contain CR or LF");
}

using Action = std::function<void(TCustomSmtpClient&, const std::string& bad)>;

// One caller value: the test-name prefix, the name the refusal quotes, the setter that plants the
// bad character, and the request expected to refuse it.
struct ValueCase {
    const char* name;
    const char* what; // the value as the refusal names it
    Action set;       // puts `bad` into the value (the rest of the settings are good)
    Action op;        // the request that would use it
};

// Wraps a member function that takes no arguments as an Action. The bad character is ignored,
// since set has already placed it.
Action Call(void (TCustomSmtpClient::*fn)()) {
    return [fn](TCustomSmtpClient& c, const std::string&) { (c.*fn)(); };
}

// Sets the mechanism before calling Auth, so the same user name or password is tried in each
// mechanism's message.
Action AuthWith(TSmtpAuthType type) {
    return [type](TCustomSmtpClient& c, const std::string&) {
        c.SetAuthType(type);
        c.Auth();
    };
}

// A value case paired with one bad character. PrintTo shows it as the value name and the
// character.
struct Row {
    ValueCase value;
    char bad;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.value.what << " with " << CharName(row.bad);
}

// Crosses every value with every bad character, so n values give 3n rows, named by RowName as
// HostNul, PortLf and so on.
std::vector<Row> Rows(const std::vector<ValueCase>& values) {
    std::vector<Row> rows;
    for (const ValueCase& v : values)
        for (char c : kBadChars)
            rows.push_back({v, c});
    return rows;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(info.param.value.name) + CharName(info.param.bad);
}

// Plants the bad character, runs the request and expects exactly the refusal text. Afterwards the
// client must be back in smtpReady, able to take the next request.
void ExpectRefusal(TCustomSmtpClient& client, const Row& row) {
    const std::string bad(1, row.bad);
    row.value.set(client, bad);
    try {
        row.value.op(client, bad);
        ADD_FAILURE() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_EQ(std::string(e.what()), Refusal(row.value.what, row.bad));
    }
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
}

// --- values used to connect -------------------------------------------------------------------

const Action kConnect = Call(&TCustomSmtpClient::Connect);

class ConnectValue : public ::testing::TestWithParam<Row> {};

TEST_P(ConnectValue, IsRefusedBeforeAnyConnection) {
    // The listener stands for the server, and for the SOCKS5 proxy when one is set.
    LoopbackListener listener;
    TCustomSmtpClient client;
    testsupport::ClientProbe probe(client);
    client.SetHost("127.0.0.1");
    client.SetPort(listener.PortText());
    // Proxy rows go through a SOCKS5 proxy pointing at the same listener, with a user and password
    // set so those values are used too.
    if (std::string(GetParam().value.name).starts_with("Proxy")) {
        client.SetProxyType(TSmtpProxyType::smtpSocks5);
        client.SetProxyServer("127.0.0.1");
        client.SetProxyPort(listener.PortText());
        client.SetProxyUserCode("ann");
        client.SetProxyPassword("pw");
    }
    ExpectRefusal(client, GetParam());
    EXPECT_FALSE(client.IsConnected());
    // The loop runs with a condition that never holds, giving any connection the request might
    // have started time to reach the listener.
    RunLoopUntil([] { return false; }, 100);
    EXPECT_FALSE(listener.AnyoneConnected());
    // No completion is reported either, since the refusal came as an exception.
    EXPECT_THAT(probe.done, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConnectValue,
    ::testing::ValuesIn(Rows({
        {"Host", "Host",
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.SetHost("127.0.0.1" + bad + ".evil.test");
         },
         kConnect},
        {"Port", "Port",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetPort(c.Port() + bad + "0"); },
         kConnect},
        {"LocalAddr", "LocalAddr",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetLocalAddr("127.0.0.1" + bad); },
         kConnect},
        {"LocalAddr6", "LocalAddr6",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetLocalAddr6("::" + bad); },
         kConnect},
        {"ProxyServer", "ProxyServer",
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.SetProxyServer("127.0.0.1" + bad + ".evil.test");
         },
         kConnect},
        {"ProxyPort", "ProxyPort",
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.SetProxyPort(c.ProxyPort() + bad + "0");
         },
         kConnect},
        {"ProxyUserCode", "ProxyUserCode",
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.SetProxyUserCode("ann" + bad + "x");
         },
         kConnect},
        {"ProxyPassword", "ProxyPassword",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetProxyPassword("pw" + bad + "x"); },
         kConnect},
    })),
    RowName);

TEST(ConnectValue, OpenEndsWithTheRefusalAsItsError) {
    LoopbackListener listener;
    TCustomSmtpClient client;
    testsupport::ClientProbe probe(client);
    // The length 20 keeps the NUL inside the string: 9 bytes of address, the NUL, then 10 more
    // bytes.
    client.SetHost(std::string("127.0.0.1\0.evil.test", 20));
    client.SetPort(listener.PortText());
    // Open reports the refusal through its completion, with code 500 and the exception's text in
    // ErrorMessage, rather than throwing.
    client.Open();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].code, 500);
    EXPECT_EQ(client.RequestError(), 500);
    EXPECT_EQ(client.ErrorMessage(),
              "500 Internal client error SmtpException: \"Host must not contain NUL\"");
    EXPECT_FALSE(listener.AnyoneConnected());
}

// The chain checks every value its steps send before the first of them runs.
TEST(ConnectValue, OpenRefusesABadLoginBeforeConnecting) {
    // Each character gets a fresh listener and client, so one run cannot affect the next.
    // SCOPED_TRACE names the character in any failure.
    for (char c : kBadChars) {
        SCOPED_TRACE(CharName(c));
        LoopbackListener listener;
        TCustomSmtpClient client;
        testsupport::ClientProbe probe(client);
        client.SetHost("127.0.0.1");
        client.SetPort(listener.PortText());
        client.SetAuthType(TSmtpAuthType::smtpAuthPlain);
        // The user name is only sent by AUTH, a later step of the chain, yet Open must refuse it
        // before connecting.
        client.SetUsername(std::string("me") + c + "x");
        client.SetPassword("p");
        client.Open();
        ASSERT_TRUE(probe.WaitDone());
        EXPECT_EQ(probe.done[0].code, 500);
        EXPECT_EQ(client.ErrorMessage(),
                  "500 Internal client error SmtpException: \"" + Refusal("Username", c) + "\"");
        EXPECT_EQ(client.State(), TSmtpState::smtpReady);
        EXPECT_FALSE(listener.AnyoneConnected());
    }
}

// --- values used in a session -----------------------------------------------------------------

constexpr const char* kEhlo =
    "S: 220 peer ready\nC: EHLO client.test\nS: 250-peer\nS: 250 AUTH PLAIN LOGIN CRAM-MD5\n";

class SessionValue : public ::testing::TestWithParam<Row> {};

TEST_P(SessionValue, IsRefusedBeforeAnythingReachesThePeer) {
    // The script allows EHLO and one RSET only. Any other command reaching the peer would not
    // match it.
    ClientDialogue s(std::string(kEhlo) + "C: RSET\nS: 250 ok\n");
    s.client.SetUsername("u");
    s.client.SetPassword("p");
    s.client.SetFromName("a@x.test");
    s.client.SetRcptName({"b@x.test", "c@x.test"});
    s.client.SetHdrTo("b@x.test");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    // A real EHLO first, so the session and the advertised mechanisms exist when the bad value is
    // tried.
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    // The commands sent so far, to show that the refused request adds none.
    const auto commands = s.probe.commands.size();

    ExpectRefusal(s.client, GetParam());
    EXPECT_EQ(s.probe.commands.size(), commands);
    EXPECT_THAT(s.peer.Received(), ElementsAre("EHLO client.test"));
    // What the server offered still stands.
    EXPECT_THAT(s.client.AdvertisedAuthTypes(), ElementsAre("PLAIN", "LOGIN", "CRAM-MD5"));
    // The client is not stuck: the next request runs normally.
    s.client.SetSignOn("client.test");
    // SignOn is set back to a good value first, since two rows spoil it. RSET must then complete
    // with 0.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Rset), 0);
    EXPECT_THAT(s.End(), IsEmpty()); // the peer saw RSET and nothing else
}

// SignOn is tried through HELO and EHLO, and FromName through both MAIL FROM forms. The recipient
// row spoils the middle of three recipients, named RcptName[1]. HdrTo is tried as the VRFY
// argument, and the user and password through PLAIN, LOGIN and the automatic choice. The custom
// command's setter does nothing, because the bad character is in the command line itself.
INSTANTIATE_TEST_SUITE_P(
    Values, SessionValue,
    ::testing::ValuesIn(Rows({
        {"SignOnInHelo", "SignOn",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetSignOn("client" + bad + "x"); },
         Call(&TCustomSmtpClient::Helo)},
        {"SignOnInEhlo", "SignOn",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetSignOn("client" + bad + "x"); },
         Call(&TCustomSmtpClient::Ehlo)},
        {"FromNameInMailFrom", "FromName",
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.SetFromName("a@x.test" + bad + "x");
         },
         Call(&TCustomSmtpClient::MailFrom)},
        {"FromNameInMailFromSize", "FromName",
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.SetFromName("a@x.test" + bad + "x");
         },
         Call(&TCustomSmtpClient::MailFromSize)},
        {"Recipient", "RcptName[1]",
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.SetRcptName({"b@x.test", "c@x.test" + bad + "x", "d@x.test"});
         },
         Call(&TCustomSmtpClient::RcptTo)},
        {"VrfyArgument", "HdrTo",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetHdrTo("b@x.test" + bad + "x"); },
         Call(&TCustomSmtpClient::Vrfy)},
        {"UsernameInPlain", "Username",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetUsername("u" + bad + "x"); },
         AuthWith(TSmtpAuthType::smtpAuthPlain)},
        {"PasswordInPlain", "Password",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetPassword("p" + bad + "x"); },
         AuthWith(TSmtpAuthType::smtpAuthPlain)},
        {"UsernameInLogin", "Username",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetUsername("u" + bad + "x"); },
         AuthWith(TSmtpAuthType::smtpAuthLogin)},
        {"PasswordInAutoSelect", "Password",
         [](TCustomSmtpClient& c, const std::string& bad) { c.SetPassword("p" + bad + "x"); },
         AuthWith(TSmtpAuthType::smtpAuthAutoSelect)},
        {"CustomCommand", "Command line", [](TCustomSmtpClient&, const std::string&) {},
         [](TCustomSmtpClient& c, const std::string& bad) {
             c.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP x" + bad + "y", {250});
         }},
    })),
    RowName);

// A handler may change the user name while the automatic choice falls back from one mechanism
// to the next: the PLAIN message still never gets a fourth field.
TEST(PlainMessage, NeverGetsMoreThanThreeFields) {
    // The server offers only LOGIN and answers it with 504, so the automatic choice moves on. The
    // script then expects RSET, and no AUTH PLAIN line.
    ClientDialogue s("S: 220 peer ready\nC: EHLO client.test\nS: 250-peer\nS: 250 AUTH LOGIN\n"
                     "C: AUTH LOGIN\nS: 504 not now\nC: RSET\nS: 250 ok\n");
    s.client.SetAuthType(TSmtpAuthType::smtpAuthAutoSelect);
    s.client.SetUsername("u");
    s.client.SetPassword("p");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    // Keeps the existing response handler so responses are still recorded, and restores it
    // afterwards.
    const auto record = s.client.OnResponse;
    s.client.OnResponse = [&](TCustomSmtpClient* sender, const std::string& line) {
        record(sender, line);
        // On the 504, the handler sets a 7-byte user name with an embedded NUL, which in a
        // NUL-separated PLAIN message would form an extra field.
        if (line.starts_with("504"))
            sender->SetUsername(std::string("u\0admin", 7));
    };
    // The fallback refuses the changed name: Auth completes with 500 and the refusal text.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 500);
    EXPECT_EQ(s.client.ErrorMessage(), "500 Username must not contain NUL");
    s.client.OnResponse = record;
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Rset), 0);
    EXPECT_THAT(s.End(), IsEmpty()); // no AUTH PLAIN line reached the peer
}

// The name the certificate is checked against is the host at the time of STARTTLS.
TEST(StartTlsHost, ChangedToOneWithANulIsRefusedBeforeStartTls) {
    // The peer offers STARTTLS after EHLO and expects no further command.
    testsupport::ScriptedPeer peer(
        "S: 220 peer ready\nC: EHLO client.test\nS: 250-peer\nS: 250 STARTTLS\n");
    TSslContext ctx;
    // The CA file of the test certificates, for a handshake that must never start.
    ctx.SetSslCAFile(testsupport::TestPki::Get().caFile);
    TSslSmtpCli client;
    testsupport::ClientProbe probe(client);
    client.SetSslContext(&ctx);
    client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    client.SetSignOn("client.test");
    ASSERT_TRUE(probe.ConnectTo(peer.PortText()));
    client.Ehlo();
    // StartTlsOffered is only read once the EHLO reply has been handled.
    ASSERT_TRUE(probe.WaitDone(2));
    ASSERT_TRUE(client.StartTlsOffered());
    // The host is changed after connecting. StartTls must still check it, because the certificate
    // is checked against this name. The 20-byte length keeps the NUL.
    client.SetHost(std::string("localhost\0.evil.test", 20));
    try {
        client.StartTls();
        ADD_FAILURE() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "Host must not contain NUL");
    }
    // The refusal leaves the client ready, and the peer saw only EHLO, so no STARTTLS was sent.
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    // Abort closes the connection so the peer's script can finish.
    client.Abort();
    EXPECT_THAT(peer.Finish(), IsEmpty());
    EXPECT_THAT(peer.Received(), ElementsAre("EHLO client.test"));
}

} // namespace
