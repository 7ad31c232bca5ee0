// A certificate checked against a host name and a chain against a CA file or the system's
// authorities, apart from any handshake.

#include "net/ssl_context.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

using net::TSslCertificate;
using testsupport::CertFiles;
using testsupport::TestPki;

namespace {

// The pointer to member picks one certificate/key pair out of the shared TestPki.
TSslCertificate Load(CertFiles TestPki::*which) {
    const CertFiles& f = TestPki::Get().*which;
    return TSslCertificate::LoadFromPemFile(f.cert, f.key);
}

struct ChainCase {
    const char* name;
    CertFiles TestPki::*cert;
    bool withCaFile;
    const char* verdict; // empty: verifies
};

// The system authorities do not hold the test CA, so the good certificate fails there with an
// issuer error.
const ChainCase kChains[] = {
    {"GoodWithCaFile", &TestPki::good, true, ""},
    {"GoodWithSystemAuthorities", &TestPki::good, false, "unable to get local issuer certificate"},
    {"SelfSigned", &TestPki::selfSigned, true, "self-signed certificate"},
    {"Expired", &TestPki::expired, true, "certificate has expired"},
    // Names are not the chain's business.
    {"WrongName", &TestPki::wrongName, true, ""},
};

class VerifyChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(VerifyChain, GivesTheVerifiersReason) {
    const ChainCase& c = GetParam();
    // An empty CA path means the system's authorities are used.
    const long code =
        TSslCertificate::VerifyChain({Load(c.cert)}, c.withCaFile ? TestPki::Get().caFile : "");
    // Code 0 means the chain verified. It maps to the empty verdict, and every other code maps to
    // the verifier's text.
    EXPECT_EQ(code == 0 ? std::string() : TSslCertificate::VerifyErrorText(code),
              std::string(c.verdict));
}

// Each case's name becomes its test name, so names must be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Certificates, VerifyChain, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateHost, MatchesOnlyTheNamesItHolds) {
    const TSslCertificate good = Load(&TestPki::good);
    const TSslCertificate wrong = Load(&TestPki::wrongName);
    EXPECT_TRUE(good.MatchesHost("127.0.0.1"));
    EXPECT_TRUE(good.MatchesHost("localhost"));
    EXPECT_FALSE(good.MatchesHost("127.0.0.2"));
    EXPECT_FALSE(good.MatchesHost("wrong.example"));
    EXPECT_TRUE(wrong.MatchesHost("wrong.example"));
    EXPECT_FALSE(wrong.MatchesHost("127.0.0.1"));
    // The 19 bytes are "wrong.example" (13), a NUL and ".evil" (5). A name with an embedded NUL
    // must not match on its prefix.
    EXPECT_FALSE(wrong.MatchesHost(std::string("wrong.example\0.evil", 19)));
    // A default-constructed certificate holds no names, so it matches nothing.
    EXPECT_FALSE(TSslCertificate().MatchesHost("localhost"));
}

} // namespace
