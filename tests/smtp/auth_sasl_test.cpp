// SCRAM and OAuth dialogues against the scripted peer: the exact lines on the wire (with the
// published examples' nonces and tokens), a server whose signature does not prove the password,
// refusals and their error exchanges, caller values refused before anything is sent, and the
// masked trace.

#include "mime/encodings.h"
#include "smtp/client_core.h"
#include "support/client_dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace smtp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Base64 of the raw message, as SASL messages travel on the AUTH line and after 334 replies.
std::string B64(const std::string& s) {
    return mime::Base64Encode(s);
}

// The server offers only the four SASL mechanisms tested here; each script goes on from this
// point.
const std::string kEhlo = "S: 220 peer ready\nC: EHLO client.test\nS: 250-peer\n"
                          "S: 250 AUTH SCRAM-SHA-1 SCRAM-SHA-256 XOAUTH2 OAUTHBEARER\n";

// RFC 7677's example exchange (user "user", password "pencil").
const std::string kSha256First = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
// The server's messages are Base64 encoded in the scripts, since they travel after 334.
const std::string kSha256ServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
const std::string kSha256Final = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                 "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const std::string kSha256ServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
// RFC 5802's.
const std::string kSha1First = "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL";
const std::string kSha1ServerFirst =
    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
const std::string kSha1Final =
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=";
const std::string kSha1ServerFinal = "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=";

// The SCRAM-SHA-256 exchange up to the client's proof.
const std::string kSha256ToProof = "C: AUTH SCRAM-SHA-256 " + B64(kSha256First) + "\nS: 334 " +
                                   B64(kSha256ServerFirst) + "\nC: " + B64(kSha256Final) + "\n";

// RFC 7628's examples.
const std::string kBearerToken = "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==";
// The OAUTHBEARER message: a GS2 header naming the user, then host, port and auth fields each
// ended by 0x01, and one more 0x01 closing the list; host and port come from SetHost and SetPort
// in the test below.
const std::string kBearerMessage =
    "n,a=user@example.com,\x01host=server.example.com\x01port=587\x01"
    "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01";
// Already Base64, so the script sends it after 334 as it stands; the expected error text of the
// refused case holds its decoded form.
const std::string kBearerError =
    "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZpZ3VyYXRp"
    "b24iOiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9uIn0=";
const std::string kXOAuthToken = "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg";
// XOAUTH2 has no GS2 header: the user and auth fields each end with 0x01, and a second 0x01 ends
// the message.
const std::string kXOAuthMessage =
    "user=someuser@example.com\x01"
    "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01";
// Raw JSON that the script encodes with B64; the client quotes it decoded in its error text.
const std::string kXOAuthError =
    R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})";

// One scripted dialogue after EHLO and the outcome Auth must give for it.
struct DialogueCase {
    const char* name;
    TSmtpAuthType type;
    // token is used only by the OAuth mechanisms and nonce only by SCRAM, where it fixes the
    // client nonce so that the wire lines match the examples.
    std::string user, password, token, nonce;
    std::string exchange; // the script after EHLO; the peer fails on any other line
    int code;             // completion code of Auth
    std::string error;    // ErrorMessage (empty: none expected)
    bool stillConnected;  // false: the client dropped the session
};

// After the server's final 334 the client answers with an empty line. When a SCRAM client refuses
// a server message it answers * to cancel, and the server's 501 to that is not the result: the
// client's own code 500 and text are. Code 500 with the session dropped marks a server that did
// not prove it knows the password; a plain refusal such as 535 keeps the session.
const DialogueCase kDialogues[] = {
    {"Sha256Example", TSmtpAuthType::smtpAuthScramSha256, "user", "pencil", "",
     "rOprNGfwEbeRWgbNEkqO",
     kSha256ToProof + "S: 334 " + B64(kSha256ServerFinal) + "\nC: \nS: 235 2.7.0 ok\n", 0, "",
     true},
    {"Sha1Example", TSmtpAuthType::smtpAuthScramSha1, "user", "pencil", "",
     "fyko+d2lbbFgONRv9qkxdawL",
     "C: AUTH SCRAM-SHA-1 " + B64(kSha1First) + "\nS: 334 " + B64(kSha1ServerFirst) + "\nC: " +
         B64(kSha1Final) + "\nS: 334 " + B64(kSha1ServerFinal) + "\nC: \nS: 235 2.7.0 ok\n",
     0, "", true},
    // The signature of another password: the server does not know ours. Nothing more is sent
    // (no answer, no MAIL FROM) and the session is dropped.
    {"WrongServerSignature", TSmtpAuthType::smtpAuthScramSha256, "user", "pencil", "",
     "rOprNGfwEbeRWgbNEkqO", kSha256ToProof + "S: 334 " + B64(kSha1ServerFinal) + "\n", 500,
     "500 SCRAM-SHA-256: the server's signature does not match: it does not know the password",
     false},
    // A server that says 235 without its signature has proved nothing either.
    {"SuccessWithoutSignature", TSmtpAuthType::smtpAuthScramSha256, "user", "pencil", "",
     "rOprNGfwEbeRWgbNEkqO", kSha256ToProof + "S: 235 2.7.0 ok\n", 500,
     "500 SCRAM-SHA-256: the server accepted the login without proving that it knows the "
     "password",
     false},
    {"ProofRefused", TSmtpAuthType::smtpAuthScramSha256, "user", "pencil", "",
     "rOprNGfwEbeRWgbNEkqO", kSha256ToProof + "S: 535 5.7.8 Authentication failed\n", 535,
     "535 5.7.8 Authentication failed", true},
    {"ProofRefusedInServerFinal", TSmtpAuthType::smtpAuthScramSha256, "user", "pencil", "",
     "rOprNGfwEbeRWgbNEkqO",
     kSha256ToProof + "S: 334 " + B64("e=invalid-proof") + "\nC: *\nS: 501 cancelled\n", 500,
     "500 SCRAM-SHA-256: the server refused the proof (invalid-proof)", true},
    // A first message that is no answer to ours is cancelled, not answered.
    {"ForeignNonce", TSmtpAuthType::smtpAuthScramSha256, "user", "pencil", "", "abcdef",
     "C: AUTH SCRAM-SHA-256 " + B64("n,,n=user,r=abcdef") + "\nS: 334 " +
         B64("r=zzzzzzzz,s=QSXCR+Q6sek8bf92,i=4096") + "\nC: *\nS: 501 cancelled\n",
     500, "500 SCRAM-SHA-256: the server's nonce does not continue the client's", true},
    {"MalformedServerFirst", TSmtpAuthType::smtpAuthScramSha1, "user", "pencil", "", "abcdef",
     "C: AUTH SCRAM-SHA-1 " + B64("n,,n=user,r=abcdef") +
         "\nS: 334 not*base64\nC: *\nS: 501 cancelled\n",
     500, "500 SCRAM-SHA-1: malformed server message: 334 not*base64", true},
    {"MechanismRefused", TSmtpAuthType::smtpAuthScramSha256, "user", "pencil", "", "abcdef",
     "C: AUTH SCRAM-SHA-256 " + B64("n,,n=user,r=abcdef") + "\nS: 504 5.5.4 unknown\n", 504,
     "504 5.5.4 unknown", true},
    // Names with "," and "=" are escaped; a Cyrillic password is hashed as UTF-8.
    {"EscapedUser", TSmtpAuthType::smtpAuthScramSha256, "a,b=c", "Пароль", "", "N0nce",
     "C: AUTH SCRAM-SHA-256 " + B64("n,,n=a=2Cb=3Dc,r=N0nce") + "\nS: 535 no\n", 535, "535 no",
     true},

    {"XOAuth2", TSmtpAuthType::smtpAuthXOAuth2, "someuser@example.com", "", kXOAuthToken, "",
     "C: AUTH XOAUTH2 " + B64(kXOAuthMessage) + "\nS: 235 2.7.0 Accepted\n", 0, "", true},
    // The refusal's error document is answered with an empty line; the server's final reply
    // and its document make the error text.
    {"XOAuth2Refused", TSmtpAuthType::smtpAuthXOAuth2, "someuser@example.com", "", kXOAuthToken, "",
     "C: AUTH XOAUTH2 " + B64(kXOAuthMessage) + "\nS: 334 " + B64(kXOAuthError) +
         "\nC: \nS: 535 5.7.8 Username and Password not accepted\n",
     535,
     "535 5.7.8 Username and Password not accepted (the server's OAuth error: " + kXOAuthError +
         ")",
     true},
    {"OAuthBearerExample", TSmtpAuthType::smtpAuthOAuthBearer, "user@example.com", "", kBearerToken,
     "", "C: AUTH OAUTHBEARER " + B64(kBearerMessage) + "\nS: 235 2.7.0 ok\n", 0, "", true},
    // ... and its error exchange, answered with a single 0x01.
    {"OAuthBearerRefused", TSmtpAuthType::smtpAuthOAuthBearer, "user@example.com", "", kBearerToken,
     "",
     "C: AUTH OAUTHBEARER " + B64(kBearerMessage) + "\nS: 334 " + kBearerError +
         "\nC: AQ==\nS: 535 5.7.8 Authentication credentials invalid\n",
     535,
     "535 5.7.8 Authentication credentials invalid (the server's OAuth error: "
     R"({"status":"invalid_token","scope":"example_scope",)"
     R"("openid-configuration":"https://example.com/.well-known/openid-configuration"}))",
     true},
};

class AuthSaslDialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(AuthSaslDialogue, SendsTheExactLinesAndEndsAsTheServerShows) {
    const DialogueCase& c = GetParam();
    // kEhlo and the case's exchange form the whole script, and any line the client sends that is
    // not in it fails the peer, which End then reports.
    testsupport::ClientDialogue s(kEhlo + c.exchange);
    s.client.SetAuthType(c.type);
    s.client.SetUsername(c.user);
    s.client.SetPassword(c.password);
    s.client.SetOAuthToken(c.token);
    // Set for every case; the OAuth cases pass an empty nonce.
    s.client.SetScramNonceForTesting(c.nonce);
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    // OAUTHBEARER names the host and port the client meant to reach: those of the example.
    s.client.SetHost("server.example.com");
    s.client.SetPort("587");
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), c.code) << s.client.ErrorMessage();
    EXPECT_EQ(s.client.ErrorMessage(), c.error);
    // Whatever the outcome, Auth leaves the client in smtpReady.
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    EXPECT_EQ(s.client.IsConnected(), c.stillConnected);
    if (!c.stillConnected) {
        // Nothing can follow on a dropped session: MAIL FROM never reaches that server.
        EXPECT_THROW(s.client.MailFrom(), SmtpException);
    }
    // The proof and the token never reach the trace.
    for (const auto& line : s.probe.commands) {
        // Every secret message is checked against every traced command in every case, so a case
        // that never sends a given message passes that check trivially.
        EXPECT_THAT(line, Not(HasSubstr(B64(kSha256Final))));
        EXPECT_THAT(line, Not(HasSubstr(B64(kSha1Final))));
        EXPECT_THAT(line, Not(HasSubstr(B64(kBearerMessage))));
        EXPECT_THAT(line, Not(HasSubstr(B64(kXOAuthMessage))));
    }
    EXPECT_THAT(s.End(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, AuthSaslDialogue, ::testing::ValuesIn(kDialogues),
                         [](const auto& info) { return std::string(info.param.name); });

// A successful SCRAM-SHA-256 login, checked for exactly what the command trace records.
TEST(AuthSaslTrace, ShowsTheFirstScramMessageAndMasksTheProof) {
    testsupport::ClientDialogue s(kEhlo + kSha256ToProof + "S: 334 " + B64(kSha256ServerFinal) +
                                  "\nC: \nS: 235 ok\n");
    s.client.SetAuthType(TSmtpAuthType::smtpAuthScramSha256);
    s.client.SetUsername("user");
    s.client.SetPassword("pencil");
    s.client.SetScramNonceForTesting("rOprNGfwEbeRWgbNEkqO");
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Auth), 0) << s.client.ErrorMessage();
    // The first message stays visible since it holds only the name and nonce, the proof line
    // becomes eight asterisks, and the empty answer to the server's signature is kept as it is.
    EXPECT_EQ(s.probe.commands,
              (std::vector<std::string>{
                  "EHLO client.test", "AUTH SCRAM-SHA-256 " + B64(kSha256First), "********", ""}));
    EXPECT_THAT(s.End(), IsEmpty());
}

TEST(AuthSaslTrace, MasksTheToken) {
    testsupport::ClientDialogue s(kEhlo + "C: AUTH XOAUTH2 " + B64(kXOAuthMessage) +
                                  "\nS: 235 ok\n");
    s.client.SetAuthType(TSmtpAuthType::smtpAuthXOAuth2);
    s.client.SetUsername("someuser@example.com");
    s.client.SetOAuthToken(kXOAuthToken);
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Auth), 0) << s.client.ErrorMessage();
    // The AUTH verb and mechanism stay visible; only the argument is masked.
    EXPECT_EQ(s.probe.commands.back(), "AUTH XOAUTH2 ********");
    // The display lines must also lack the encoded token message, not only the commands.
    for (const auto& line : s.probe.display)
        EXPECT_THAT(line, Not(HasSubstr(B64(kXOAuthMessage))));
    EXPECT_THAT(s.End(), IsEmpty());
}

// --- values refused before anything is sent ------------------------------------------------

struct RefusalCase {
    const char* name;
    TSmtpAuthType type;
    std::string user, password, token;
    std::string error;
};

// Each error begins with the property at fault; SASLprep refusals continue with the same texts
// SaslPrep gives, while the token and OAuth user checks have texts of their own, one of them just
// for CR or LF in a token.
const RefusalCase kRefusals[] = {
    {"ControlInPassword", TSmtpAuthType::smtpAuthScramSha256, "user", "pass\x07word", "",
     "Password holds a control character, which SASLprep does not allow"},
    {"PrivateUseInPassword", TSmtpAuthType::smtpAuthScramSha1, "user", "pass\uE000", "",
     "Password holds a private-use character, which SASLprep does not allow"},
    {"BadUtf8Password", TSmtpAuthType::smtpAuthScramSha256, "user", "pass\xFF", "",
     "Password is not valid UTF-8"},
    {"MixedDirectionUser", TSmtpAuthType::smtpAuthScramSha256, "\u05D0a\u05D1", "pw", "",
     "Username mixes right-to-left and left-to-right letters, which SASLprep does not allow"},
    {"NoToken", TSmtpAuthType::smtpAuthXOAuth2, "user", "", "",
     "OAuthToken is empty: the mechanism needs an OAuth 2.0 access token"},
    {"TokenWithSpace", TSmtpAuthType::smtpAuthOAuthBearer, "user", "", "abc def",
     "OAuthToken holds a character that an access token cannot have"},
    {"TokenWithSeparator", TSmtpAuthType::smtpAuthXOAuth2, "user", "",
     "abc\x01"
     "def",
     "OAuthToken holds a character that an access token cannot have"},
    {"TokenWithLineBreak", TSmtpAuthType::smtpAuthOAuthBearer, "user", "", "abc\r\nRSET",
     "OAuthToken must not contain CR or LF"},
    {"SeparatorInOAuthUser", TSmtpAuthType::smtpAuthXOAuth2,
     "us\x01"
     "er",
     "", "tok", "Username holds a control character"},
};

class AuthSaslRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AuthSaslRefusal, SendsNothingAndSaysWhy) {
    const RefusalCase& c = GetParam();
    testsupport::ClientDialogue s(kEhlo);
    s.client.SetAuthType(c.type);
    s.client.SetUsername(c.user);
    s.client.SetPassword(c.password);
    s.client.SetOAuthToken(c.token);
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    // A refusal comes as a thrown SmtpException, so Auth is called directly; returning normally
    // fails the test.
    try {
        s.client.Auth();
        ADD_FAILURE() << "Auth went ahead";
    } catch (const SmtpException& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The script ends after EHLO, so an empty End result shows that no AUTH line was sent.
    EXPECT_THAT(s.End(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Values, AuthSaslRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The automatic choice stays with the mechanisms it always had, whatever the server offers.
TEST(AuthSaslAutoSelect, NeverPicksTheNewMechanisms) {
    // The client tries CRAM-MD5, CRAM-SHA1, LOGIN and PLAIN in that order although EHLO offered
    // none of them; the C~ line matches AUTH PLAIN whatever follows it.
    testsupport::ClientDialogue s(kEhlo + "C: AUTH CRAM-MD5\nS: 504 no\nC: AUTH CRAM-SHA1\n"
                                          "S: 504 no\nC: AUTH LOGIN\nS: 504 no\n"
                                          "C~ AUTH PLAIN .*\nS: 504 no\n");
    s.client.SetAuthType(TSmtpAuthType::smtpAuthAutoSelect);
    s.client.SetUsername("user");
    s.client.SetPassword("pw");
    // A token is set too, so the OAuth mechanisms would be usable if the automatic choice took
    // them.
    s.client.SetOAuthToken("tok");
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    // The last refusal's code is the result; any SCRAM or OAuth attempt after it would leave the
    // script and fail the peer.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 504);
    EXPECT_THAT(s.End(), IsEmpty());
}

} // namespace
