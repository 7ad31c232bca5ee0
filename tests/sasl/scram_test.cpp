// SCRAM client messages against the published examples, the checks of the server's messages,
// user name escaping, and SASLprep.

#include "sasl/saslprep.h"
#include "sasl/scram.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using sasl::ScramClient;
using sasl::ScramHash;

// One published exchange: the client nonce fixed in advance, then the server's first message, the
// client's final message and the server's final message expected for it.
struct VectorCase {
    const char* name;
    ScramHash hash;
    const char* nonce;
    const char* serverFirst;
    const char* clientFinal;
    const char* serverFinal;
};

// RFC 5802 section 5 and RFC 7677 section 3: user "user", password "pencil".
const VectorCase kVectors[] = {
    {"Sha1", ScramHash::Sha1, "fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"Sha256", ScramHash::Sha256, "rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

class ScramVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(ScramVectors, ClientMessagesAndServerSignatureMatchTheExample) {
    const VectorCase& c = GetParam();
    // The nonce is passed in so that the messages can match the published ones byte for byte.
    ScramClient scram(c.hash, "user", "pencil", c.nonce);
    // The header n,, says no channel binding is used; the escaped name and the nonce follow.
    EXPECT_EQ(scram.ClientFirst(), std::string("n,,n=user,r=") + c.nonce);
    std::string clientFinal;
    // ServerFirst returns an error text, empty on success, and writes the client's final message
    // into its second argument.
    ASSERT_EQ(scram.ServerFirst(c.serverFirst, clientFinal), "");
    EXPECT_EQ(clientFinal, c.clientFinal);
    // An empty result means the server's signature matched the one computed from the password.
    EXPECT_EQ(scram.ServerFinal(c.serverFinal), "");
}

TEST_P(ScramVectors, AWrongPasswordGivesAnotherProofAndRefusesTheServerSignature) {
    const VectorCase& c = GetParam();
    ScramClient scram(c.hash, "user", "pencil2", c.nonce);
    std::string clientFinal;
    // The server's first message does not depend on the password, so it is still accepted; only
    // the proof changes.
    ASSERT_EQ(scram.ServerFirst(c.serverFirst, clientFinal), "");
    EXPECT_NE(clientFinal, c.clientFinal);
    // The example's signature belongs to "pencil": a server that shows it does not know ours.
    EXPECT_EQ(scram.ServerFinal(c.serverFinal),
              "the server's signature does not match: it does not know the password");
}

INSTANTIATE_TEST_SUITE_P(Rfc, ScramVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

struct ServerFirstCase {
    const char* name;
    const char* message;
    const char* error;
};

// Each message goes to a client whose nonce is abc: the server must extend that nonce, so a copy
// of it alone is refused, and the iteration count is held to a limit of 2000000, with both numbers
// quoted in the error.
const ServerFirstCase kBadServerFirst[] = {
    {"NonceNotOurs", "r=xyz123456,s=QSXCR+Q6sek8bf92,i=4096",
     "the server's nonce does not continue the client's"},
    {"NonceOnlyOurs", "r=abc,s=QSXCR+Q6sek8bf92,i=4096",
     "the server's nonce does not continue the client's"},
    {"MandatoryExtension", "m=ext,r=abcdef,s=QSXCR+Q6sek8bf92,i=4096",
     "the server asks for an extension this client does not know"},
    {"MissingSalt", "r=abcdef,i=4096", "the server's first message is malformed"},
    {"SaltNotBase64", "r=abcdef,s=Q$XC,i=4096", "the server's salt is not Base64"},
    {"ZeroIterations", "r=abcdef,s=QSXCR+Q6sek8bf92,i=0",
     "the server's iteration count is not a positive number"},
    {"IterationsNotANumber", "r=abcdef,s=QSXCR+Q6sek8bf92,i=40x",
     "the server's iteration count is not a positive number"},
    {"IterationsPastLimit", "r=abcdef,s=QSXCR+Q6sek8bf92,i=4000000000",
     "the server asks for 4000000000 iterations, more than the 2000000 this client computes"},
};

class ScramServerFirst : public ::testing::TestWithParam<ServerFirstCase> {};

TEST_P(ScramServerFirst, IsRefusedWithoutAnAnswer) {
    ScramClient scram(ScramHash::Sha256, "user", "pencil", "abc");
    std::string clientFinal;
    EXPECT_EQ(scram.ServerFirst(GetParam().message, clientFinal), GetParam().error);
    // A refused first message leaves the client's final message empty, so there is nothing to
    // send.
    EXPECT_EQ(clientFinal, "");
}

INSTANTIATE_TEST_SUITE_P(Bad, ScramServerFirst, ::testing::ValuesIn(kBadServerFirst),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScramServerFinal, ARefusalAndMalformedMessagesDoNotPass) {
    ScramClient scram(ScramHash::Sha1, "user", "pencil", "fyko+d2lbbFgONRv9qkxdawL");
    std::string clientFinal;
    // A valid server first message comes first so that there is a signature to compare with.
    ASSERT_EQ(scram.ServerFirst(kVectors[0].serverFirst, clientFinal), "");
    EXPECT_EQ(scram.ServerFinal("e=invalid-proof"), "the server refused the proof (invalid-proof)");
    // Empty and non-Base64 final messages count as malformed, not as signature mismatches.
    EXPECT_EQ(scram.ServerFinal(""), "the server's final message is malformed");
    EXPECT_EQ(scram.ServerFinal("v=not base64"), "the server's final message is malformed");
    // A prefix of the right signature is not the signature.
    EXPECT_NE(scram.ServerFinal("v=rmF9pqV8S7suAoZWja4d"), "");
}

TEST(ScramServerFinal, WithoutAServerFirstNothingPasses) {
    ScramClient scram(ScramHash::Sha1, "user", "pencil", "n");
    // Without ServerFirst no signature has been computed, so even the example's right signature is
    // refused.
    EXPECT_NE(scram.ServerFinal("v=rmF9pqV8S7suAoZWja4dJRkFsKQ="), "");
}

TEST(ScramUserName, CommaAndEqualsSignAreEscaped) {
    // Each comma becomes =2C and each equals sign =3D, one by one: a,b=c,,== gives
    // a=2Cb=3Dc=2C=2C=3D=3D.
    EXPECT_EQ(sasl::SaslName("a,b=c,,=="), "a=2Cb=3Dc=2C=2C=3D=3D");
    ScramClient scram(ScramHash::Sha256, "x=y,z", "p", "N");
    // The escaped name is what goes after n= in the client's first message.
    EXPECT_EQ(scram.ClientFirst(), "n,,n=x=3Dy=2Cz,r=N");
}

// --- SASLprep --------------------------------------------------------------------------------

struct PrepCase {
    const char* name;
    std::string in;
    std::string out;   // when it passes
    std::string error; // when it is refused
};

// Mapped characters vanish or become plain spaces, compatible forms are normalised, case and
// non-Latin scripts are kept, and each kind of prohibited or malformed input has its own error
// text.
const PrepCase kPrepCases[] = {
    // The examples of RFC 4013 section 3.
    {"SoftHyphenMappedToNothing", "I\u00ADX", "IX", ""},
    {"NoTransformation", "user", "user", ""},
    {"CasePreserved", "USER", "USER", ""},
    {"OrdinalIndicatorNormalised", "\u00AA", "a", ""},
    {"RomanNumeralNormalised", "\u2168", "IX", ""},
    {"ControlCharacterProhibited", "\x07", "",
     "holds a control character, which SASLprep does not allow"},
    {"MixedBidiRefused", "\u0627\x31", "",
     "holds right-to-left text that does not start and end with a right-to-left character, "
     "which SASLprep does not allow"},
    // Further cases of the same rules.
    {"NonAsciiSpacesBecomeSpaces", "a\u00A0b\u3000c\u2002d", "a b c d", ""},
    {"ZeroWidthJoinersDropped", "a\u200Db\uFEFFc", "abc", ""},
    {"FullwidthLettersNormalised", "\uFF30\uFF57", "Pw", ""},
    {"CyrillicUnchanged", "Пароль-секрет", "Пароль-секрет", ""},
    {"RightToLeftWordPasses", "\u05D0\u05D1\u05D2", "\u05D0\u05D1\u05D2", ""},
    {"RightToLeftMixedWithLatinRefused", "\u05D0a\u05D1", "",
     "mixes right-to-left and left-to-right letters, which SASLprep does not allow"},
    {"DeleteProhibited", "a\x7F", "", "holds a control character, which SASLprep does not allow"},
    {"PrivateUseProhibited", "a\uE000", "",
     "holds a private-use character, which SASLprep does not allow"},
    {"NonCharacterProhibited", "a\uFDD0", "",
     "holds a non-character code point, which SASLprep does not allow"},
    {"ReplacementCharacterProhibited", "a\uFFFD", "",
     "holds a character that has no place in plain text, which SASLprep does not allow"},
    {"DirectionMarkProhibited", "a\u200Eb", "",
     "holds a character that changes the display direction, which SASLprep does not allow"},
    {"TagProhibited", "a\U000E0041", "",
     "holds a tagging character, which SASLprep does not allow"},
    {"InvalidUtf8", "pass\xC3", "", "is not valid UTF-8"},
    {"OverlongUtf8", "\xC0\xAF", "", "is not valid UTF-8"},
    {"EncodedSurrogate", "\xED\xA0\x80", "", "is not valid UTF-8"},
    {"Empty", "", "", ""},
};

class SaslPrepTable : public ::testing::TestWithParam<PrepCase> {};

TEST_P(SaslPrepTable, PreparesOrRefuses) {
    const PrepCase& c = GetParam();
    // SaslPrep returns both text and error; the error is empty when the input passes.
    const sasl::SaslPrepResult r = sasl::SaslPrep(c.in);
    EXPECT_EQ(r.error, c.error);
    // The text must be empty whenever an error is set; the Empty case passes with empty text and
    // no error.
    EXPECT_EQ(r.text, c.error.empty() ? c.out : "");
}

// Each case's name becomes the test name, so a failure names the rule that broke.
INSTANTIATE_TEST_SUITE_P(Rfc4013, SaslPrepTable, ::testing::ValuesIn(kPrepCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
