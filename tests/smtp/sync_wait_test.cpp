// The time limit of a blocking wait against a hostile server: silence after anything we sent (a
// plain command, the TLS handshake that STARTTLS starts, a command over TLS, AUTH, the end of the
// message) ends the wait after Timeout, however the kernel acknowledges our own bytes; only
// message data taken by the peer moves the deadline.

#include "platform/clock.h"
#include "smtp/tls_client.h"
#include "support/scripted_peer.h"
#include "support/sync_setup.h"
#include "support/test_certs.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace smtp;
using testsupport::ScriptedPeer;

namespace {

constexpr std::int32_t kTimeoutSeconds = 2;
// The give-up comes just after the deadline; a loaded machine may add some hundred
// milliseconds, a deadline moved once would add a whole Timeout.
constexpr std::uint64_t kGiveUpMinMs = kTimeoutSeconds * 1000;
constexpr std::uint64_t kGiveUpMaxMs = kTimeoutSeconds * 1000 + 1500;

// Several exchanges before the silence: by then the peer's kernel no longer acknowledges every
// segment at once, so our command's bytes are still unacknowledged when the wait starts.
constexpr const char* kOpening = "S: 220 peer ready\n"
                                 "C: EHLO client.test\n"
                                 "S: 250-peer\n"
                                 "S: 250-STARTTLS\n"
                                 "S: 250 AUTH PLAIN\n"
                                 "C: RSET\n"
                                 "S: 250 ok\n"
                                 "C: RSET\n"
                                 "S: 250 ok\n";

// Longer than a doubled wait; the peer's destructor cuts it short.
constexpr const char* kSilence = "W: 20000\n";

std::uint64_t Now() {
    return platform::TickCount64();
}

using Op = std::function<bool(TSslSmtpCli&)>;

struct SilenceCase {
    const char* name;
    const char* script; // after the opening, up to the silence
    Op prepare;         // steps that succeed before the one that meets the silence, or null
    Op op;
    const char* lastLine; // the last command line the peer got before it fell silent
};

class SilenceAfterOurBytes : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilenceAfterOurBytes, GivesUpAfterTheTimeoutNotTwice) {
    const SilenceCase& c = GetParam();
    std::string script = std::string(kOpening) + c.script + kSilence;
    const testsupport::CertFiles& good = testsupport::TestPki::Get().good;
    if (const auto at = script.find("{good}"); at != std::string::npos)
        script.replace(at, 6, good.cert + " " + good.key);
    ScriptedPeer peer(script);
    TSslContext ctx;
    ctx.SetSslCAFile(testsupport::TestPki::Get().caFile);
    TSslSmtpCli client;
    client.SetSslContext(&ctx);
    testsupport::AimAtPeer(client, peer);
    client.SetMailMessage({"Hello."});
    client.SetAuthType(TSmtpAuthType::smtpAuthPlain);
    client.SetUsername("user");
    client.SetPassword("secret");
    client.SetTimeout(kTimeoutSeconds);
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.RsetSync()) << client.ErrorMessage();
    ASSERT_TRUE(client.RsetSync()) << client.ErrorMessage();
    if (c.prepare) {
        ASSERT_TRUE(c.prepare(client)) << client.ErrorMessage();
    }

    const auto start = Now();
    EXPECT_FALSE(c.op(client));
    const auto elapsed = Now() - start;
    EXPECT_GE(elapsed, kGiveUpMinMs);
    EXPECT_LT(elapsed, kGiveUpMaxMs) << "the deadline moved without any message data";
    EXPECT_EQ(client.ErrorMessage(), kTimeoutText);
    EXPECT_FALSE(client.IsConnected());
    const std::vector<std::string> got = peer.Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.lastLine);
}

const SilenceCase kSilenceCases[] = {
    {"PlainCommand", "C: MAIL FROM:<sender@example.org>\n", nullptr,
     [](TSslSmtpCli& c) { return c.MailFromSync(); }, "MAIL FROM:<sender@example.org>"},
    // The server takes STARTTLS, a moment later agrees, and then never answers the ClientHello.
    {"TlsHandshake", "C: STARTTLS\nW: 200\nS: 220 go ahead\n", nullptr,
     [](TSslSmtpCli& c) { return c.RunSync([&c] { c.StartTls(); }); }, "STARTTLS"},
    // The handshake completes; the first command over TLS meets the silence.
    {"AfterTlsHandshake", "C: STARTTLS\nS: 220 go ahead\nT: {good}\nC: EHLO client.test\n",
     [](TSslSmtpCli& c) { return c.RunSync([&c] { c.StartTls(); }); },
     [](TSslSmtpCli& c) { return c.EhloSync(); }, "EHLO client.test"},
    {"Auth", "C: AUTH PLAIN AHVzZXIAc2VjcmV0\n", nullptr,
     [](TSslSmtpCli& c) { return c.AuthSync(); }, "AUTH PLAIN AHVzZXIAc2VjcmV0"},
    // The whole message was taken; the reply to its end never comes.
    {"AfterTheMessage",
     "C: MAIL FROM:<sender@example.org>\nS: 250 ok\nC: RCPT TO:<rcpt@example.org>\nS: 250 ok\n"
     "C: DATA\nS: 354 go\nD:\n",
     [](TSslSmtpCli& c) { return c.MailFromSync() && c.RcptToSync(); },
     [](TSslSmtpCli& c) { return c.DataSync(); }, "DATA"},
};

INSTANTIATE_TEST_SUITE_P(Blocking, SilenceAfterOurBytes, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
