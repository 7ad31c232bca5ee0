// AUTH dialogues against the scripted peer: each mechanism's lines on the wire, the automatic
// choice and its fall-back chain, failures, the mechanism collector, and the masked trace.

#include "mime/encodings.h"
#include "smtp/client_core.h"
#include "support/client_dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace smtp;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::ClientProbe;
using testsupport::ScriptedPeer;

namespace {

// Builds the opening of a script: the peer's greeting, the client's EHLO, then the peer's reply.
// With no capabilities the reply is the single line "250 peer". Otherwise it is a "250-peer" line
// and one line per capability, where every line but the last uses "250-" and the last uses "250 "
// to end the multi-line reply. For example, {"AUTH PLAIN", "SIZE 1"} gives 250-peer, 250-AUTH
// PLAIN, 250 SIZE 1.
std::string Ehlo(const std::vector<std::string>& capabilities) {
    std::string s = "S: 220 peer ready\nC: EHLO client.test\n";
    // Without this return, the "250-peer" continuation line would never be followed by a closing
    // "250 " line.
    if (capabilities.empty())
        return s + "S: 250 peer\n";
    s += "S: 250-peer\n";
    for (std::size_t i = 0; i < capabilities.size(); ++i)
        s += (i + 1 < capabilities.size() ? "S: 250-" : "S: 250 ") + capabilities[i] + "\n";
    return s;
}

// A connected client that has done EHLO (or HELO) against the peer.
struct AuthSession : testsupport::ClientDialogue {
    // All credentials are set before any connection is made, so every dialogue below authenticates
    // with them. The sender address is derived from the user so the PLAIN case can show that it
    // plays no part.
    AuthSession(const std::string& script, TSmtpAuthType type, const std::string& user,
                const std::string& password)
        : testsupport::ClientDialogue(script) {
        client.SetAuthType(type);
        client.SetUsername(user);
        client.SetPassword(password);
        client.SetFromName(user + "@example.org");
    }
    // Succeeds only when Connect succeeds and the chosen greeting command then returns code 0;
    // esmtp picks EHLO, otherwise HELO.
    bool Open(bool esmtp = true) {
        if (!Connect())
            return false;
        return Run(esmtp ? &TCustomSmtpClient::Ehlo : &TCustomSmtpClient::Helo) == 0;
    }
};

// --- each mechanism's lines --------------------------------------------------------------------

struct WireCase {
    // The name becomes the suffix of the generated test name, so it must be unique within the
    // table and usable as an identifier.
    const char* name;
    TSmtpAuthType type;
    std::string user;
    std::string password;
    // The script lines that follow the EHLO opening: the client's AUTH lines and the peer's
    // replies, ending with the final reply.
    std::string exchange;
};

class AuthWire : public ::testing::TestWithParam<WireCase> {};

// A single AUTH line offers every mechanism, so each case's fixed type is always advertised.
// Success means code 0, AUTH as the last completion, no request error, the client back in the
// ready state, and an empty result from End().
TEST_P(AuthWire, SendsTheExpectedLinesAndSucceeds) {
    const WireCase& c = GetParam();
    AuthSession s(Ehlo({"AUTH PLAIN LOGIN CRAM-MD5 CRAM-SHA1 NTLM"}) + c.exchange, c.type, c.user,
                  c.password);
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 0) << s.client.ErrorMessage();
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpAuth);
    EXPECT_EQ(s.client.RequestError(), 0);
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    EXPECT_THAT(s.End(), IsEmpty());
}

// Each exchange spells out the exact lines the client must send. The empty-user cases show that
// PLAIN still sends its line, and that LOGIN answers the first prompt with an empty line instead
// of skipping it.
const WireCase kWireCases[] = {
    // Standard PLAIN form: empty authorisation identity, login, password; the sender address
    // (tim@example.org) plays no part.
    {"Plain", TSmtpAuthType::smtpAuthPlain, "tim", "tanstaaftanstaaf",
     "C: AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\nS: 235 ok\n"},
    {"PlainEmptyUser", TSmtpAuthType::smtpAuthPlain, "", "pw",
     "C: AUTH PLAIN AABwdw==\nS: 235 ok\n"},
    // The prompts of the 334 replies are not read.
    {"Login", TSmtpAuthType::smtpAuthLogin, "tim", "tanstaaftanstaaf",
     "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: dGlt\nS: 334 whatever\n"
     "C: dGFuc3RhYWZ0YW5zdGFhZg==\nS: 235 ok\n"},
    {"LoginEmptyUser", TSmtpAuthType::smtpAuthLogin, "", "pw",
     "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: \nS: 334 UGFzc3dvcmQ6\nC: cHc=\nS: 235 ok\n"},
    // RFC 2195's worked example.
    {"CramMd5", TSmtpAuthType::smtpAuthCramMD5, "tim", "tanstaaftanstaaf",
     "C: AUTH CRAM-MD5\nS: 334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\n"
     "C: dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\nS: 235 ok\n"},
    // RFC 2202 HMAC-SHA-1 case 2: key "Jefe", text "what do ya want for nothing?".
    {"CramSha1", TSmtpAuthType::smtpAuthCramSha1, "u", "Jefe",
     "C: AUTH CRAM-SHA1\nS: 334 d2hhdCBkbyB5YSB3YW50IGZvciBub3RoaW5nPw==\n"
     "C: dSBlZmZjZGY2YWU1ZWIyZmEyZDI3NDE2ZDVmMTg0ZGY5YzI1OWE3Yzc5\nS: 235 ok\n"},
    // CRAM with a key longer than 64 bytes: the key is its MD5 digest first (RFC 2202 case 6).
    {"CramMd5LongKey", TSmtpAuthType::smtpAuthCramMD5, "u", std::string(80, '\xaa'),
     "C: AUTH CRAM-MD5\n"
     "S: 334 VGVzdCBVc2luZyBMYXJnZXIgVGhhbiBCbG9jay1TaXplIEtleSAtIEhhc2ggS2V5IEZpcnN0\n"
     "C: dSA2YjFhYjdmZTRiZDdiZjhmMGI2MmU2Y2U2MWI5ZDBjZA==\nS: 235 ok\n"},
};

// The generator turns each case's name into the test name, as in
// AuthWire/SendsTheExpectedLinesAndSucceeds/Plain.
INSTANTIATE_TEST_SUITE_P(Mechanisms, AuthWire, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- NTLM ----------------------------------------------------------------------------------

std::uint32_t Le32(const std::string& m, std::size_t at) {
    // Reads four bytes as a little-endian 32-bit value. The top byte is widened to uint32 before
    // the shift by 24, so a byte of 0x80 or more cannot shift into the sign bit of int. For
    // example, bytes 01 02 00 00 give 0x0201, which is 513.
    return static_cast<std::uint8_t>(m[at]) | static_cast<std::uint8_t>(m[at + 1]) << 8 |
           static_cast<std::uint8_t>(m[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[at + 3])) << 24;
}

// The bytes of one security buffer (length at `at`, offset at `at` + 4) of a message.
std::string Field(const std::string& m, std::size_t at) {
    // An NTLM security buffer starts with a 16-bit length and a 16-bit maximum length, so the
    // 32-bit read is masked down to the length. The 32-bit offset follows four bytes later. substr
    // throws if the offset lies past the end, and it cuts a length that runs past the end.
    const std::size_t length = Le32(m, at) & 0xFFFF;
    return m.substr(Le32(m, at + 4), length);
}

// Writes two lowercase hex digits per byte, high nibble first, so the byte 0x1f becomes "1f" and
// an empty input gives an empty string.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The script matches the negotiate and authenticate lines only by their pattern, so the test
// decodes what the peer received and checks the message fields. Offsets 12, 20 and 36 of the
// authenticate message hold the LM response, NT response and user name buffers. Both responses are
// 24 bytes (48 hex digits), and the user name is in UTF-16LE.
TEST(AuthNtlm, AnswersTheChallengeWithVersionOneResponses) {
    // A challenge without extended session security, server challenge 0123456789abcdef; user
    // "User", password "Password" as in MS-NLMP's worked example.
    AuthSession s(Ehlo({"AUTH NTLM"}) +
                      "C~ ^AUTH NTLM TlRMTVNTUAABAAAA[A-Za-z0-9+/]+=*$\n"
                      "S: 334 TlRMTVNTUAACAAAAAAAAADAAAAABAgAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA\n"
                      "C~ ^TlRMTVNTUAADAAAA[A-Za-z0-9+/]+=*$\n"
                      "S: 235 ok\n",
                  TSmtpAuthType::smtpAuthNtlm, "User", "Password");
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 0) << s.client.ErrorMessage();
    const std::vector<std::string> lines = s.peer.Received();
    // The three received lines are EHLO, the AUTH NTLM line carrying the negotiate message, and
    // the bare authenticate line.
    ASSERT_EQ(lines.size(), 3u);
    // The negotiate message is its 32-byte header alone.
    EXPECT_EQ(mime::Base64Decode(lines[1].substr(10)).size(), 32u);
    const std::string type3 = mime::Base64Decode(lines[2]);
    EXPECT_EQ(Hex(Field(type3, 12)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Hex(Field(type3, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(Field(type3, 36), std::string("U\0s\0e\0r\0", 8));
    // The authenticate line reaches the trace only as a mask.
    for (const auto& line : s.probe.commands)
        EXPECT_EQ(line.find("TlRMTVNTUAAD"), std::string::npos) << line;
    EXPECT_THAT(s.End(), IsEmpty());
}

// --- automatic choice and the fall-back chain ---------------------------------------------------

struct ChoiceCase {
    const char* name;
    std::vector<std::string> capabilities;
    // This pattern follows "C~ " in the script, so it is matched as a regular expression instead
    // of compared word for word.
    const char* firstCommand; // a regular expression
};

class AuthChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Every case answers the first attempt with 535. Unlike the 504 refusals in the fall-back tests,
// this ends Auth at once with that code and the generic message. LastResponse still keeps the
// server's own line.
TEST_P(AuthChoice, StartsWithTheMostPreferredOfferedMechanism) {
    const ChoiceCase& c = GetParam();
    AuthSession s(Ehlo(c.capabilities) + "C~ " + c.firstCommand + "\nS: 535 no\n",
                  TSmtpAuthType::smtpAuthAutoSelect, "u", "p");
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 535);
    EXPECT_EQ(s.client.ErrorMessage(), "500 Authentication Type could not be determined.");
    EXPECT_EQ(s.client.LastResponse(), "535 no");
    EXPECT_THAT(s.End(), IsEmpty());
}

// Read together, the cases give the order NTLM, CRAM-MD5, CRAM-SHA1, LOGIN, PLAIN. CRAM-MD5 is
// also chosen when there is no AUTH line or no name is known. The "AUTH=" form counts like the
// space form.
const ChoiceCase kChoiceCases[] = {
    {"NoAuthLine", {"SIZE 100"}, "^AUTH CRAM-MD5$"},
    {"NothingKnown", {"AUTH GSSAPI XOAUTH2"}, "^AUTH CRAM-MD5$"},
    {"Plain", {"AUTH PLAIN"}, "^AUTH PLAIN .*"},
    {"LoginOverPlain", {"AUTH=PLAIN LOGIN"}, "^AUTH LOGIN$"},
    {"CramSha1OverLogin", {"AUTH LOGIN CRAM-SHA1 PLAIN"}, "^AUTH CRAM-SHA1$"},
    {"CramMd5OverCramSha1", {"AUTH CRAM-SHA1 CRAM-MD5"}, "^AUTH CRAM-MD5$"},
    {"NtlmFirst", {"AUTH LOGIN PLAIN CRAM-MD5 NTLM"}, "^AUTH NTLM .*"},
};

INSTANTIATE_TEST_SUITE_P(Auto, AuthChoice, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every mechanism in the chain is refused with 504 in turn. The script stops after the PLAIN line,
// so each test supplies the final reply itself.
constexpr const char* kChain504 = "C~ ^AUTH NTLM .*\nS: 504 no ntlm\n"
                                  "C: AUTH CRAM-MD5\nS: 504 no md5\n"
                                  "C: AUTH CRAM-SHA1\nS: 504 no sha1\n"
                                  "C: AUTH LOGIN\nS: 504 no login\n"
                                  "C: AUTH PLAIN AHUAcA==\n";

TEST(AuthFallBack, WalksTheChainOn504AndSucceedsWithTheLastMechanism) {
    // CRAM-SHA1 is tried although it was not advertised.
    AuthSession s(Ehlo({"AUTH LOGIN PLAIN CRAM-MD5 NTLM"}) + kChain504 + "S: 235 ok\n",
                  TSmtpAuthType::smtpAuthAutoSelect, "u", "p");
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 0);
    EXPECT_EQ(s.client.RequestError(), 0);
    EXPECT_EQ(s.client.ErrorMessage(), "504 no ntlm"); // the first refusal stays
    // One request, one completion.
    EXPECT_EQ(s.probe.done.size(), 3u);
    EXPECT_THAT(s.End(), IsEmpty());
}

// When PLAIN is refused as well, the last 504 becomes both the result and RequestError, while
// ErrorMessage still holds the first refusal.
TEST(AuthFallBack, EndsWith504WhenEvenPlainIsNotImplemented) {
    AuthSession s(Ehlo({"AUTH LOGIN PLAIN CRAM-MD5 NTLM"}) + kChain504 + "S: 504 no plain\n",
                  TSmtpAuthType::smtpAuthAutoSelect, "u", "p");
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 504);
    EXPECT_EQ(s.client.RequestError(), 504);
    EXPECT_EQ(s.client.ErrorMessage(), "504 no ntlm");
    EXPECT_THAT(s.End(), IsEmpty());
}

// A reply other than 504 in the middle of the chain stops it at that point. The script has nothing
// after CRAM-MD5, so no later mechanism may be tried. The reply's code is returned, and the
// message falls back to the generic text.
TEST(AuthFallBack, AnotherRefusalStopsTheChain) {
    AuthSession s(Ehlo({"AUTH LOGIN NTLM"}) +
                      "C~ ^AUTH NTLM .*\nS: 504 no ntlm\nC: AUTH CRAM-MD5\nS: 454 try later\n",
                  TSmtpAuthType::smtpAuthAutoSelect, "u", "p");
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 454);
    EXPECT_EQ(s.client.ErrorMessage(), "500 Authentication Type could not be determined.");
    EXPECT_THAT(s.End(), IsEmpty());
}

// --- failures ----------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    TSmtpAuthType type;
    bool esmtp;
    std::string exchange;
    // The code Auth is expected to return; it need not equal the code of the last reply, as the
    // cancelled CRAM and NTLM cases show.
    int code;
    const char* lastResponse;
    const char* errorMessage;
    // Decides both whether the script ends with an RSET exchange and whether the test runs Rset to
    // show the client still works after the failure.
    bool stillConnected;
};

class AuthFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AuthFailure, EndsWithItsCodeAndTextAndLeavesTheClientUsable) {
    const FailureCase& c = GetParam();
    // The HELO opening has no capability lines, and Open(c.esmtp) below must send the matching
    // command or the script would not match.
    const std::string opening =
        c.esmtp ? Ehlo({"AUTH LOGIN"}) : "S: 220 peer ready\nC: HELO client.test\nS: 250 hi\n";
    const std::string after = c.stillConnected ? "C: RSET\nS: 250 reset\n" : "";
    AuthSession s(opening + c.exchange + after, c.type, "u", "p");
    ASSERT_TRUE(s.Open(c.esmtp));
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), c.code);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpAuth);
    // Whoever judges RequestError sees the failure too.
    EXPECT_NE(s.client.RequestError(), 0);
    EXPECT_EQ(s.client.LastResponse(), c.lastResponse);
    EXPECT_EQ(s.client.ErrorMessage(), c.errorMessage);
    EXPECT_EQ(s.client.IsConnected(), c.stillConnected);
    if (c.stillConnected) {
        EXPECT_EQ(s.Run(&TCustomSmtpClient::Rset), 0);
    }
    EXPECT_THAT(s.End(), IsEmpty());
}

// NotEsmtp and NoType have empty exchanges, so Auth must fail with 500 without sending anything.
// Each cancelled case expects the cancel line "*" and swallows the peer's 501, while the code and
// text come from the client's own 500 message. ServerClosesMidExchange expects a code that is not
// an SMTP reply, keeps the last 334 as LastResponse, and leaves the client disconnected.
const FailureCase kFailureCases[] = {
    {"NotEsmtp", TSmtpAuthType::smtpAuthLogin, false, "", 500, "500 ESMTP not supported.",
     "500 ESMTP not supported.", true},
    {"NoType", TSmtpAuthType::smtpAuthNone, true, "", 500, "500 No Authentication Type Selected.",
     "500 No Authentication Type Selected.", true},
    {"FixedMechanismRefused", TSmtpAuthType::smtpAuthLogin, true, "C: AUTH LOGIN\nS: 504 no\n", 504,
     "504 no", "504 no", true},
    {"PasswordRefused", TSmtpAuthType::smtpAuthLogin, true,
     "C: AUTH LOGIN\nS: 334 x\nC: dQ==\nS: 334 y\nC: cA==\nS: 535 bad credentials\n", 535,
     "535 bad credentials", "535 bad credentials", true},
    {"UserRefused", TSmtpAuthType::smtpAuthLogin, true,
     "C: AUTH LOGIN\nS: 334 x\nC: dQ==\nS: 535 unknown\n", 535, "535 unknown", "535 unknown", true},
    {"CramAnswerRefused", TSmtpAuthType::smtpAuthCramMD5, true,
     "C: AUTH CRAM-MD5\nS: 334 PDE+\nC~ ^dSA.*\nS: 535 bad\n", 535, "535 bad", "535 bad", true},
    // A challenge that is missing or not Base64 is answered by cancelling the exchange, so the
    // server does not take the next command for an answer.
    {"CramWithoutChallenge", TSmtpAuthType::smtpAuthCramMD5, true,
     "C: AUTH CRAM-MD5\nS: 334\nC: *\nS: 501 cancelled\n", 500, "500 Malformed MD5 Challenge: 334",
     "500 Malformed MD5 Challenge: 334", true},
    {"CramEmptyChallenge", TSmtpAuthType::smtpAuthCramSha1, true,
     "C: AUTH CRAM-SHA1\nS: 334 \nC: *\nS: 501 cancelled\n", 500,
     "500 Malformed SHA1 Challenge: 334 ", "500 Malformed SHA1 Challenge: 334 ", true},
    {"CramNotBase64", TSmtpAuthType::smtpAuthCramSha1, true,
     "C: AUTH CRAM-SHA1\nS: 334 Tell me your secret\nC: *\nS: 501 cancelled\n", 500,
     "500 Malformed SHA1 Challenge: 334 Tell me your secret",
     "500 Malformed SHA1 Challenge: 334 Tell me your secret", true},
    {"NtlmWithoutChallenge", TSmtpAuthType::smtpAuthNtlm, true,
     "C~ ^AUTH NTLM .*\nS: 334\nC: *\nS: 501 cancelled\n", 500, "500 Malformed NtlmMsg2: 334",
     "500 Malformed NtlmMsg2: 334", true},
    {"NtlmTruncated", TSmtpAuthType::smtpAuthNtlm, true,
     "C~ ^AUTH NTLM .*\nS: 334 TlRMTVNTUAACAAAAAAAAADAAAAA=\nC: *\nS: 501 cancelled\n", 500,
     "500 Malformed NtlmMsg2: 334 TlRMTVNTUAACAAAAAAAAADAAAAA=",
     "500 Malformed NtlmMsg2: 334 TlRMTVNTUAACAAAAAAAAADAAAAA=", true},
    {"NtlmPointsOutside", TSmtpAuthType::smtpAuthNtlm, true,
     "C~ ^AUTH NTLM .*\n"
     "S: 334 TlRMTVNTUAACAAAACAAIAOgDAAABAgAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA\n"
     "C: *\nS: 501 cancelled\n",
     500,
     "500 Malformed NtlmMsg2: 334 TlRMTVNTUAACAAAACAAIAOgDAAABAgAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA",
     "500 Malformed NtlmMsg2: 334 TlRMTVNTUAACAAAACAAIAOgDAAABAgAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA",
     true},
    {"NtlmAnswerRefused", TSmtpAuthType::smtpAuthNtlm, true,
     "C~ ^AUTH NTLM .*\n"
     "S: 334 TlRMTVNTUAACAAAAAAAAADAAAAABAgAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA\n"
     "C~ ^TlRMTVNTUAADAAAA.*\nS: 535 bad\n",
     535, "535 bad", "535 bad", true},
    {"ServerClosesMidExchange", TSmtpAuthType::smtpAuthLogin, true,
     "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: dQ==\nX:\n", 10004, "334 VXNlcm5hbWU6",
     "500 Connection closed by the server", false},
};

INSTANTIATE_TEST_SUITE_P(Table, AuthFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rset is started directly, not through Run, and Auth is called while it runs. Auth must throw
// SmtpException. The third completion is then still the RSET with code 0, which shows that the
// refused call did not disturb it.
TEST(AuthStart, ABusyClientRefusesAuthAndTheRunningRequestGoesOn) {
    AuthSession s(Ehlo({"AUTH LOGIN"}) + "C: RSET\nW: 200\nS: 250 reset\n",
                  TSmtpAuthType::smtpAuthLogin, "u", "p");
    ASSERT_TRUE(s.Open());
    s.client.Rset();
    EXPECT_THROW(s.client.Auth(), SmtpException);
    ASSERT_TRUE(s.probe.WaitDone(3));
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpRset);
    EXPECT_EQ(s.probe.done.back().code, 0);
    EXPECT_THAT(s.End(), IsEmpty());
}

// Open runs connect, EHLO and Auth as one chain against the peer's port. In the second session a
// fixed CRAM-MD5 is sent although only LOGIN is advertised. The bare 334 makes the chain fail with
// 500, and the script ends after the cancel, so nothing may run after the failed Auth.
TEST(AuthChain, OpenAuthenticatesAndAFailedAuthEndsTheChain) {
    AuthSession ok(Ehlo({"AUTH LOGIN"}) + "C: AUTH LOGIN\nS: 334 x\nC: dQ==\nS: 334 y\n"
                                          "C: cA==\nS: 235 ok\n",
                   TSmtpAuthType::smtpAuthLogin, "u", "p");
    ok.client.SetHost("127.0.0.1");
    ok.client.SetPort(ok.peer.PortText());
    EXPECT_EQ(ok.Run(&TCustomSmtpClient::Open), 0);
    EXPECT_THAT(ok.End(), IsEmpty());

    AuthSession bad(Ehlo({"AUTH LOGIN"}) + "C: AUTH CRAM-MD5\nS: 334\nC: *\nS: 501 no\n",
                    TSmtpAuthType::smtpAuthCramMD5, "u", "p");
    bad.client.SetHost("127.0.0.1");
    bad.client.SetPort(bad.peer.PortText());
    EXPECT_EQ(bad.Run(&TCustomSmtpClient::Open), 500);
    EXPECT_EQ(bad.client.RequestError(), 500);
    EXPECT_EQ(bad.client.ErrorMessage(), "500 Malformed MD5 Challenge: 334");
    EXPECT_THAT(bad.End(), IsEmpty());
}

// --- the mechanism collector -------------------------------------------------------------------

struct CollectorCase {
    const char* name;
    std::vector<std::string> capabilities;
    std::vector<std::string> expected;
};

class AuthCollector : public ::testing::TestWithParam<CollectorCase> {};

// With smtpAuthNone no AUTH is attempted, so only the parsing of the EHLO reply is checked.
TEST_P(AuthCollector, ReadsMechanismNamesFromTheEhloReply) {
    const CollectorCase& c = GetParam();
    AuthSession s(Ehlo(c.capabilities), TSmtpAuthType::smtpAuthNone, "u", "p");
    ASSERT_TRUE(s.Open());
    EXPECT_THAT(s.client.AdvertisedAuthTypes(), ElementsAreArray(c.expected));
    EXPECT_THAT(s.End(), IsEmpty());
}

// Names come out upper-cased, in first-seen order. A name offered by both forms appears once, and
// runs of blanks are skipped. A bare "AUTH" yields nothing, "AUTH=X" is the shortest line that
// yields a name, and keywords that merely start or end with AUTH are ignored.
const CollectorCase kCollectorCases[] = {
    {"SpaceForm", {"AUTH LOGIN PLAIN"}, {"LOGIN", "PLAIN"}},
    {"EqualsForm", {"AUTH=LOGIN PLAIN"}, {"LOGIN", "PLAIN"}},
    {"BothFormsOnce",
     {"AUTH=LOGIN PLAIN", "AUTH LOGIN PLAIN CRAM-MD5"},
     {"LOGIN", "PLAIN", "CRAM-MD5"}},
    {"LowerCase", {"auth login cram-sha1"}, {"LOGIN", "CRAM-SHA1"}},
    {"ExtraBlanks", {"AUTH   LOGIN    NTLM  "}, {"LOGIN", "NTLM"}},
    {"BareAuthTooShort", {"AUTH"}, {}},
    {"ShortestUseful", {"AUTH=X"}, {"X"}},
    {"OtherKeyword", {"AUTHX LOGIN", "XAUTH PLAIN", "SIZE 1000"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Lines, AuthCollector, ::testing::ValuesIn(kCollectorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The second EHLO offers only CRAM-MD5, and the list holds only that name, so a new reply replaces
// the old list instead of adding to it.
TEST(AuthCollector, ASecondEhloReplacesTheList) {
    AuthSession s(Ehlo({"AUTH LOGIN PLAIN"}) +
                      "C: EHLO client.test\nS: 250-peer\nS: 250 AUTH CRAM-MD5\n",
                  TSmtpAuthType::smtpAuthNone, "u", "p");
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    EXPECT_THAT(s.client.AdvertisedAuthTypes(), ElementsAreArray({"CRAM-MD5"}));
    EXPECT_THAT(s.End(), IsEmpty());
}

// --- the trace -----------------------------------------------------------------------------------

struct MaskCase {
    const char* name;
    TSmtpAuthType type;
    std::string exchange;
};

class AuthTrace : public ::testing::TestWithParam<MaskCase> {};

// The password must appear in none of the client's commands, display lines, responses, last
// response or error message, whether raw or Base64-encoded, while the peer still receives the real
// lines.
TEST_P(AuthTrace, NeverShowsThePasswordNorItsBase64) {
    const std::string password = "S3cret-pw";
    AuthSession s(Ehlo({"AUTH LOGIN"}) + GetParam().exchange, GetParam().type, "ivan", password);
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 0) << s.client.ErrorMessage();
    // What would give the password away, in any trace.
    const std::vector<std::string> secrets = {
        password, mime::Base64Encode(password),
        mime::Base64Encode(std::string("\0ivan\0", 6) + password),
        // Base64 of the password at each of the three alignments inside a longer text.
        mime::Base64Encode("x" + password).substr(4, 8),
        mime::Base64Encode("xx" + password).substr(4, 8)};
    // Gathers every text a user of the client could see into one list, so each secret is searched
    // for everywhere.
    std::vector<std::string> trace = s.probe.commands;
    trace.insert(trace.end(), s.probe.display.begin(), s.probe.display.end());
    trace.insert(trace.end(), s.probe.responses.begin(), s.probe.responses.end());
    trace.push_back(s.client.LastResponse());
    trace.push_back(s.client.ErrorMessage());
    for (const auto& line : trace)
        for (const auto& secret : secrets)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // The server got the real lines all the same.
    EXPECT_THAT(s.End(), IsEmpty());
}

// Each exchange holds the real encoded credentials the peer must receive, while the trace must
// show them only masked; NTLM matches its two client lines by pattern.
const MaskCase kMaskCases[] = {
    {"Plain", TSmtpAuthType::smtpAuthPlain, "C: AUTH PLAIN AGl2YW4AUzNjcmV0LXB3\nS: 235 ok\n"},
    {"Login", TSmtpAuthType::smtpAuthLogin,
     "C: AUTH LOGIN\nS: 334 x\nC: aXZhbg==\nS: 334 y\nC: UzNjcmV0LXB3\nS: 235 ok\n"},
    {"Ntlm", TSmtpAuthType::smtpAuthNtlm,
     "C~ ^AUTH NTLM .*\n"
     "S: 334 TlRMTVNTUAACAAAAAAAAADAAAAABAgAAASNFZ4mrze8AAAAAAAAAAAAAAAAwAAAA\n"
     "C~ ^TlRMTVNTUAADAAAA.*\nS: 235 ok\n"},
};

// The mask cases become AuthTrace tests, named as
// Masks/AuthTrace/NeverShowsThePasswordNorItsBase64/Plain and so on.
INSTANTIATE_TEST_SUITE_P(Masks, AuthTrace, ::testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
