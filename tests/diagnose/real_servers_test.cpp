// The diagnosis against servers we did not write: exim (its own authenticators and Cyrus SASL)
// with STARTTLS or TLS from the first byte and certificates that verify, name another host, sign
// themselves or have expired; aiosmtpd with and without TLS.

#include "diagnose_util.h"
#include "support/exim_server.h"
#include "support/real_server.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

using diagnose::AuthAttempt;
using diagnose::Transport;
using diagtest::Diagnosed;
using testsupport::EximServer;
using testsupport::TestPki;

namespace {

// Exim's own authenticators, each accepting only ivan with Secret-pw1. PLAIN reads $auth2 and
// $auth3 because its first field is the authorization identity. LOGIN prompts twice and gets the
// name and password in $auth1 and $auth2. CRAM-MD5 yields the password only for ivan and fails
// otherwise. The order PLAIN, LOGIN, CRAM-MD5 is the AUTH list the first test expects from EHLO.
const std::string kEximOwn = "plain:\n"
                             "  driver = plaintext\n"
                             "  public_name = PLAIN\n"
                             "  server_prompts = :\n"
                             "  server_condition = ${if and {{eq{$auth2}{ivan}}"
                             "{eq{$auth3}{Secret-pw1}}}}\n"
                             "  server_set_id = $auth2\n"
                             "login:\n"
                             "  driver = plaintext\n"
                             "  public_name = LOGIN\n"
                             "  server_prompts = Username:: : Password::\n"
                             "  server_condition = ${if and {{eq{$auth1}{ivan}}"
                             "{eq{$auth2}{Secret-pw1}}}}\n"
                             "  server_set_id = $auth1\n"
                             "cram:\n"
                             "  driver = cram_md5\n"
                             "  public_name = CRAM-MD5\n"
                             "  server_secret = ${if eq{$auth1}{ivan}{Secret-pw1}fail}\n"
                             "  server_set_id = $auth1\n";

// Builds one cyrus_sasl authenticator block. Hyphens become underscores only in the block's
// instance name: "CRAM-MD5" gives "cyrus_CRAM_MD5:", while public_name and server_mech keep
// "CRAM-MD5".
std::string CyrusMechanism(const std::string& name) {
    std::string id = name;
    std::replace(id.begin(), id.end(), '-', '_');
    return "cyrus_" + id + ":\n  driver = cyrus_sasl\n  public_name = " + name +
           "\n  server_mech = " + name + "\n  server_set_id = $auth1\n";
}

// Includes DIGEST-MD5, which the Cyrus test expects the diagnosis to leave untried and name as
// unknown.
const std::string kEximCyrus = CyrusMechanism("PLAIN") + CyrusMechanism("LOGIN") +
                               CyrusMechanism("CRAM-MD5") + CyrusMechanism("DIGEST-MD5");

// Starts exim with a single user, ivan/Secret-pw1, and the given certificate. implicitTls speaks
// TLS from the first byte. authOnlyAfterTls hides AUTH from the clear EHLO.
std::unique_ptr<EximServer> Exim(const std::string& authenticators,
                                 const testsupport::CertFiles& cert, bool implicitTls,
                                 bool authOnlyAfterTls) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. When exim is missing the test is marked failed, but construction still goes
    // ahead.
    EXPECT_TRUE(EximServer::Available()) << "exim4-daemon-heavy and sasl2-bin, run as root";
    return std::make_unique<EximServer>(
        authenticators, std::vector<std::pair<std::string, std::string>>{{"ivan", "Secret-pw1"}},
        EximServer::Tls{cert.cert, cert.key, implicitTls, authOnlyAfterTls});
}

// --- STARTTLS with a certificate that verifies ---------------------------------------------

TEST(DiagnoseExim, StartTlsWithAuthBeforeTlsLogsInAndRecommendsStartTls) {
    // AUTH is offered before TLS here, which should yield auth_before_tls. The certificate chains
    // to the test authority given as caFile, so it verifies through caFileTrusted but not
    // systemTrusted.
    auto exim = Exim(kEximOwn, TestPki::Get().good, false, false);
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({exim->Port()}));
    o.caFile = TestPki::Get().caFile;
    Diagnosed r(o);
    const int port = exim->Port();
    const diagnose::SessionInfo& s = r.Port(port).clear;
    EXPECT_EQ(s.greetingCode, 220) << r.text;
    EXPECT_TRUE(s.ehlo.startTls) << r.text;
    EXPECT_EQ(s.ehlo.auth, (std::vector<std::string>{"PLAIN", "LOGIN", "CRAM-MD5"})) << r.text;
    EXPECT_TRUE(s.tls.ok) << r.text;
    EXPECT_TRUE(s.tls.caFileTrusted && s.tls.nameMatches) << r.text;
    EXPECT_FALSE(s.tls.systemTrusted) << r.text;
    EXPECT_FALSE(s.tls.version.empty());
    ASSERT_FALSE(s.tls.chain.empty());
    EXPECT_NE(s.tls.chain[0].subject.find("localhost"), std::string::npos) << r.text;
    EXPECT_NE(s.tls.chain[0].issuer.find("Mail Test Authority"), std::string::npos) << r.text;
    // The size limit must come from the EHLO sent after STARTTLS.
    EXPECT_GT(s.ehloTls.sizeLimit, 0) << r.text;
    // Every mechanism exim offers must log in over STARTTLS with a 235 reply.
    for (const char* m : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        const AuthAttempt* a = r.Auth(port, m);
        ASSERT_NE(a, nullptr) << m << "\n" << r.text;
        EXPECT_EQ(a->outcome, AuthAttempt::Outcome::LoggedIn) << m << "\n" << r.text;
        EXPECT_EQ(a->transport, Transport::StartTls) << m;
        EXPECT_EQ(a->reply.substr(0, 3), "235") << m;
    }
    // The clear EHLO advertised AUTH, so this warning is expected. A certificate trusted only
    // through the CA file gives cert_ca_file_only, not cert_untrusted.
    const diagnose::Finding* before = r.Finding("auth_before_tls", port);
    ASSERT_NE(before, nullptr) << r.text;
    EXPECT_NE(before->text.find("credentials would travel in clear"), std::string::npos);
    EXPECT_NE(r.Finding("cert_ca_file_only", port), nullptr) << r.text;
    EXPECT_EQ(r.Finding("cert_untrusted"), nullptr) << r.text;

    const diagnose::Recommendation& rec = r.report.recommended;
    ASSERT_TRUE(rec.found) << r.text;
    EXPECT_EQ(rec.port, port);
    EXPECT_EQ(rec.transport, Transport::StartTls);
    // The window trusts the system's authorities only: it is given no settings to type in.
    EXPECT_FALSE(rec.windowCan);
    EXPECT_EQ(rec.windowAuth, "");
    EXPECT_NE(r.text.find("  window            no settings it can use (see the note)\n"
                          "  note              the window verifies the certificate against the "
                          "system's authorities only, and this one does not pass: use the "
                          "command line\n"),
              std::string::npos)
        << r.text;
    // The exact command: --cacert appears because trust came from the CA file, "plain" is the
    // mechanism's command-line name, and sender and recipient are placeholders for the user to
    // replace.
    EXPECT_EQ(rec.cliCommand, "smtptest-cli --server 127.0.0.1 --port " + std::to_string(port) +
                                  " --starttls --cacert " + TestPki::Get().caFile +
                                  " --user ivan --auth plain --from YOU@EXAMPLE.COM --to "
                                  "SOMEONE@EXAMPLE.COM");
}

TEST(DiagnoseExim, AWrongPasswordIsRefusedByEveryMechanismAndNothingWorks) {
    // AUTH is offered only after STARTTLS, and the password given is "wrong-pw".
    auto exim = Exim(kEximOwn, TestPki::Get().good, false, true);
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({exim->Port()}), "wrong-pw");
    o.caFile = TestPki::Get().caFile;
    Diagnosed r(o);
    const int port = exim->Port();
    // AUTH only after STARTTLS: nothing offered in clear, no warning about it.
    EXPECT_TRUE(r.Port(port).clear.ehlo.auth.empty()) << r.text;
    EXPECT_EQ(r.Finding("auth_before_tls"), nullptr) << r.text;
    for (const char* m : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        const AuthAttempt* a = r.Auth(port, m);
        ASSERT_NE(a, nullptr) << m << "\n" << r.text;
        EXPECT_EQ(a->outcome, AuthAttempt::Outcome::Refused) << m << "\n" << r.text;
        EXPECT_EQ(a->reply.substr(0, 3), "535") << m;
    }
    // Every mechanism refused means a login_refused error, nothing_works, and no recommendation.
    const diagnose::Finding* refused = r.Finding("login_refused");
    ASSERT_NE(refused, nullptr) << r.text;
    EXPECT_EQ(refused->severity, diagnose::Severity::Error);
    EXPECT_NE(refused->text.find("wrong login or password"), std::string::npos);
    EXPECT_NE(r.Finding("nothing_works"), nullptr) << r.text;
    EXPECT_FALSE(r.report.recommended.found);
}

// --- certificates -----------------------------------------------------------------------------

struct CertCase {
    const char* name;
    // A pointer to the TestPki member holding this case's certificate files, read through
    // TestPki::Get().*cert.
    testsupport::CertFiles TestPki::*cert;
    const char* finding; // expected, with this text in it
    const char* text;
    bool loginTried; // a client that verifies would go on
};

// Only ExpiresSoon still verifies, so it is the one case where the login goes ahead.
const CertCase kCertCases[] = {
    {"WrongName", &TestPki::wrongName, "cert_name_mismatch", "is for wrong.example, not 127.0.0.1",
     false},
    {"SelfSigned", &TestPki::selfSigned, "cert_untrusted", "self-signed certificate", false},
    {"Expired", &TestPki::expired, "cert_expired", "expired 1 day ago", false},
    {"ExpiresSoon", &TestPki::expiresSoon, "cert_expires_soon", "expires in 5 days", true},
};

class DiagnoseCertificates : public ::testing::TestWithParam<CertCase> {};

// Whatever is wrong with the certificate, the look without credentials must finish the handshake
// and record the chain. For a certificate that fails, PLAIN stays NotTried, login_not_tried is
// reported, and no recommendation is made.
TEST_P(DiagnoseCertificates, TheFindingNamesTheFaultAndCredentialsStayHome) {
    const CertCase& c = GetParam();
    auto exim = Exim(kEximOwn, TestPki::Get().*c.cert, false, true);
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({exim->Port()}));
    o.caFile = TestPki::Get().caFile;
    Diagnosed r(o);
    const int port = exim->Port();
    // The look without credentials still completes the handshake and shows the chain.
    EXPECT_TRUE(r.Port(port).clear.tls.ok) << r.text;
    EXPECT_FALSE(r.Port(port).clear.tls.chain.empty()) << r.text;
    const diagnose::Finding* f = r.Finding(c.finding, port);
    ASSERT_NE(f, nullptr) << r.text;
    EXPECT_NE(f->text.find(c.text), std::string::npos) << f->text;
    EXPECT_FALSE(f->fix.empty());
    const AuthAttempt* plain = r.Auth(port, "PLAIN");
    ASSERT_NE(plain, nullptr) << r.text;
    if (c.loginTried) {
        EXPECT_EQ(plain->outcome, AuthAttempt::Outcome::LoggedIn) << r.text;
        EXPECT_TRUE(r.report.recommended.found);
    } else {
        EXPECT_EQ(plain->outcome, AuthAttempt::Outcome::NotTried) << r.text;
        EXPECT_NE(r.Finding("login_not_tried", port), nullptr) << r.text;
        EXPECT_FALSE(r.report.recommended.found) << r.text;
        // exim saw no AUTH command at all.
        EXPECT_EQ(exim->MainLog().find("authenticator"), std::string::npos) << exim->MainLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Exim, DiagnoseCertificates, ::testing::ValuesIn(kCertCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnoseExim, AllowUnverifiedLogsInOverASelfSignedCertificate) {
    // No caFile is set, so the self-signed certificate fails verification. allowUnverified lets
    // PLAIN go ahead anyway, yet cert_untrusted is still reported and the window gets no settings.
    auto exim = Exim(kEximOwn, TestPki::Get().selfSigned, false, true);
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({exim->Port()}));
    o.allowUnverified = true;
    Diagnosed r(o);
    const AuthAttempt* plain = r.Auth(exim->Port(), "PLAIN");
    ASSERT_NE(plain, nullptr) << r.text;
    EXPECT_EQ(plain->outcome, AuthAttempt::Outcome::LoggedIn) << r.text;
    EXPECT_NE(r.Finding("cert_untrusted"), nullptr) << r.text;
    ASSERT_TRUE(r.report.recommended.found) << r.text;
    EXPECT_FALSE(r.report.recommended.windowCan);
}

// --- TLS from the first byte --------------------------------------------------------------------

TEST(DiagnoseExim, APortThatDoesNotGreetInClearIsTriedWithImplicitTls) {
    // exim speaks TLS from the first byte, with AUTH offered right away.
    auto exim = Exim(kEximOwn, TestPki::Get().good, true, false);
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({exim->Port()}));
    o.caFile = TestPki::Get().caFile;
    Diagnosed r(o);
    const int port = exim->Port();
    // Greeting, EHLO and AUTH come through the implicit session. The clear session heard no
    // greeting, and the port gets an implicit_tls finding.
    const diagnose::SessionInfo& i = r.Port(port).implicit;
    EXPECT_TRUE(i.tried) << r.text;
    EXPECT_TRUE(i.tls.ok && i.tls.caFileTrusted && i.tls.nameMatches) << r.text;
    EXPECT_EQ(i.greetingCode, 220) << r.text;
    EXPECT_FALSE(i.ehlo.auth.empty()) << r.text;
    EXPECT_TRUE(r.Port(port).clear.greeting.empty()) << r.text;
    EXPECT_NE(r.Finding("implicit_tls", port), nullptr) << r.text;
    const AuthAttempt* plain = r.Auth(port, "PLAIN");
    ASSERT_NE(plain, nullptr) << r.text;
    EXPECT_EQ(plain->outcome, AuthAttempt::Outcome::LoggedIn) << r.text;
    EXPECT_EQ(plain->transport, Transport::Implicit);
    const diagnose::Recommendation& rec = r.report.recommended;
    ASSERT_TRUE(rec.found) << r.text;
    EXPECT_EQ(rec.transport, Transport::Implicit);
    EXPECT_FALSE(rec.windowCan);
    EXPECT_NE(rec.cliCommand.find("--tls-on-connect"), std::string::npos);
    // The clear-text look stops waiting for a greeting once TLS has greeted.
    EXPECT_NE(r.Port(port).clear.error.find("speaks TLS from the first byte"), std::string::npos)
        << r.text;
    // Finishing in under half the timeout shows the clear look stopped waiting as soon as TLS had
    // greeted, rather than running out the limit.
    EXPECT_LT(r.elapsedMs, o.timeoutMs / 2) << r.text;
}

// --- Cyrus SASL ---------------------------------------------------------------------------------

TEST(DiagnoseExim, CyrusSaslMechanismsAreEachTriedAndAnUnknownOneIsNamed) {
    // The Cyrus authenticators, offered only after STARTTLS.
    auto exim = Exim(kEximCyrus, TestPki::Get().good, false, true);
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({exim->Port()}));
    o.caFile = TestPki::Get().caFile;
    Diagnosed r(o);
    const int port = exim->Port();
    for (const char* m : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        const AuthAttempt* a = r.Auth(port, m);
        ASSERT_NE(a, nullptr) << m << "\n" << r.text;
        EXPECT_EQ(a->outcome, AuthAttempt::Outcome::LoggedIn) << m << "\n" << r.text;
    }
    // DIGEST-MD5 is listed among the attempts but left NotTried, and mechanism_unknown names it.
    const AuthAttempt* digest = r.Auth(port, "DIGEST-MD5");
    ASSERT_NE(digest, nullptr) << r.text;
    EXPECT_EQ(digest->outcome, AuthAttempt::Outcome::NotTried);
    const diagnose::Finding* unknown = r.Finding("mechanism_unknown", port);
    ASSERT_NE(unknown, nullptr) << r.text;
    EXPECT_NE(unknown->text.find("DIGEST-MD5"), std::string::npos);
}

// --- aiosmtpd -----------------------------------------------------------------------------------

TEST(DiagnoseAiosmtpd, EveryMechanismLogsInBehindStartTls) {
    // aiosmtpd on STARTTLS with the good certificate and user ivan/Secret-pw1. CRAM-SHA1 is among
    // the mechanisms expected to log in.
    testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
        TestPki::Get().good.cert, TestPki::Get().good.key, false, "ivan", "Secret-pw1"});
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({server.Port()}));
    o.caFile = TestPki::Get().caFile;
    Diagnosed r(o);
    const int port = server.Port();
    for (const char* m : {"PLAIN", "LOGIN", "CRAM-MD5", "CRAM-SHA1"}) {
        const AuthAttempt* a = r.Auth(port, m);
        ASSERT_NE(a, nullptr) << m << "\n" << r.text;
        EXPECT_EQ(a->outcome, AuthAttempt::Outcome::LoggedIn) << m << "\n" << r.text;
    }
    EXPECT_EQ(r.Finding("auth_before_tls"), nullptr) << r.text;
    ASSERT_TRUE(r.report.recommended.found) << r.text;
    EXPECT_EQ(r.report.recommended.transport, Transport::StartTls);
    // No message was sent: AUTH only.
    EXPECT_TRUE(server.Message(1).empty());
}

TEST(DiagnoseAiosmtpd, AuthInClearTextOnlyIsTriedOnlyWhenAllowed) {
    // A server without TLS, with the same user.
    testsupport::RealSmtpServer server("ivan", "Secret-pw1");
    const int port = server.Port();
    {
        Diagnosed r(diagtest::WithLogin(diagtest::OptionsFor({port})));
        EXPECT_NE(r.Finding("no_starttls", port), nullptr) << r.text;
        EXPECT_NE(r.Finding("auth_in_clear_only", port), nullptr) << r.text;
        const AuthAttempt* plain = r.Auth(port, "PLAIN");
        ASSERT_NE(plain, nullptr) << r.text;
        EXPECT_EQ(plain->outcome, AuthAttempt::Outcome::NotTried);
        EXPECT_FALSE(r.report.recommended.found);
        EXPECT_TRUE(server.AuthLog().empty()) << server.AuthLog();
    }
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({port}));
    // Once clear credentials are allowed, the login goes ahead in clear text, where the window's
    // item is smtpAuthCramMD5 and SSL stays unticked.
    o.allowClearCredentials = true;
    Diagnosed r(o);
    const AuthAttempt* sha = r.Auth(port, "CRAM-SHA1");
    ASSERT_NE(sha, nullptr) << r.text;
    EXPECT_EQ(sha->outcome, AuthAttempt::Outcome::LoggedIn) << r.text;
    const diagnose::Recommendation& rec = r.report.recommended;
    ASSERT_TRUE(rec.found) << r.text;
    EXPECT_EQ(rec.transport, Transport::Clear);
    // In clear text the choice keeps the password off the wire.
    EXPECT_EQ(rec.windowAuth, "smtpAuthCramMD5");
    EXPECT_FALSE(rec.windowSsl);
}

} // namespace
