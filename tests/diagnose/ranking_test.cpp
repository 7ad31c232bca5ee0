// The one ranking rule, over what the probes saw: SCRAM-SHA-256, then SCRAM-SHA-1 when it logged
// in; on TLS that verified then PLAIN and LOGIN before the challenge-response mechanisms; on a
// clear session or TLS that did not verify (only when allowed) CRAM-MD5, CRAM-SHA1 and NTLM
// before PLAIN and LOGIN. And the window gets only settings it can use.

#include "diagnose/findings.h"
#include "diagnose/mechanisms.h"
#include "diagnose/report_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using diagnose::AuthAttempt;
using diagnose::Transport;
using ::testing::HasSubstr;
using ::testing::Not;

// The three shapes a port takes here. Port maps Verified and Unverified both to
// Transport::StartTls and Clear to Transport::Clear, so Verified and Unverified differ only in
// what SetTls records about trust.
enum class Tls { Verified, Unverified, Clear };

// Builds a session that connected, got a 220 greeting and a 250 reply to EHLO. It serves as the
// base for the clear session in Port and for the implicit session in the WindowAdvice tests; every
// other field keeps its default.
diagnose::SessionInfo Greeted() {
    diagnose::SessionInfo s;
    s.tried = true;
    s.connect = diagnose::ConnectOutcome::Connected;
    s.greetingCode = 220;
    s.greeting = {"220 mail.example.test ESMTP"};
    s.ehlo.done = true;
    s.ehlo.code = 250;
    return s;
}

// Records a TLS handshake that succeeded either way. `verified` sets systemTrusted and nameMatches
// together, so an unverified case fails on both at once, with "self-signed certificate" as its
// systemError.
void SetTls(diagnose::TlsInfo& t, bool verified) {
    t.tried = t.ok = true;
    t.version = "TLSv1.3";
    t.systemTrusted = t.nameMatches = verified;
    t.checkedName = "mail.example.test";
    t.systemError = verified ? "" : "self-signed certificate";
}

// One port: STARTTLS (verified or not) or clear text only; `loggedIn` logged in there, `refused`
// was refused.
diagnose::PortReport Port(int port, Tls tls, const std::vector<std::string>& loggedIn,
                          const std::vector<std::string>& refused = {}) {
    diagnose::PortReport p;
    p.port = port;
    p.clear = Greeted();
    // Every auth attempt on the port carries this transport. An Unverified case still logs in over
    // StartTls, so only the TLS fields tell it apart from Verified.
    const Transport t = tls == Tls::Clear ? Transport::Clear : Transport::StartTls;
    if (tls != Tls::Clear) {
        // STARTTLS is advertised, and the EHLO after TLS is answered 250, only when the case has
        // TLS. A Clear port has neither, and its tls stays default.
        p.clear.ehlo.startTls = true;
        SetTls(p.clear.tls, tls == Tls::Verified);
        p.clear.ehloTls.done = true;
        p.clear.ehloTls.code = 250;
    }
    // Each logged-in mechanism gets a 235 reply, and each refused one a 535 reply. The token test
    // below expects its text to quote "535 5.7.8 no" from here.
    for (const std::string& m : loggedIn)
        p.auth.push_back({m, t, AuthAttempt::Outcome::LoggedIn, "235 2.7.0 ok", ""});
    for (const std::string& m : refused)
        p.auth.push_back({m, t, AuthAttempt::Outcome::Refused, "535 5.7.8 no", ""});
    return p;
}

// Wraps the ports in a report for mail.example.test and runs diagnose::Judge in place. Clear
// credentials and unverified certificates are both allowed, so every case has something to rank.
// The token is empty unless a test passes one.
diagnose::Report Judged(std::vector<diagnose::PortReport> ports, std::string token = "") {
    diagnose::Report r;
    r.host = "mail.example.test";
    r.ports = std::move(ports);
    diagnose::Options o;
    o.host = r.host;
    o.login = "ivan";
    o.password = "Secret-pw1";
    o.oauthToken = std::move(token);
    o.allowClearCredentials = o.allowUnverified = true;
    diagnose::Judge(r, o);
    return r;
}

// One table row, always judged as a single port 587. The loggedIn lists are deliberately not in
// rank order, so a result cannot come from list position.
struct RankCase {
    const char* name;
    Tls tls;
    std::vector<std::string> loggedIn, refused;
    const char* mechanism; // the command line's
    const char* window;    // the window's item, "" when it can use none
};

// Cases that check the command line's choice and the window's choice separately. In
// ScramSha256First both SCRAM mechanisms and PLAIN logged in: the command line gets SCRAM-SHA-256,
// while the window gets smtpAuthPlain. In ScramAloneLeavesTheWindowNothing only SCRAM-SHA-256
// logged in, so the window gets "".
const RankCase kRankCases[] = {
    {"VerifiedPlainBeforeChallenges",
     Tls::Verified,
     {"NTLM", "CRAM-MD5", "LOGIN", "PLAIN"},
     {},
     "PLAIN",
     "smtpAuthPlain"},
    {"VerifiedLoginBeforeChallenges",
     Tls::Verified,
     {"CRAM-SHA1", "CRAM-MD5", "LOGIN"},
     {},
     "LOGIN",
     "smtpAuthLogin"},
    {"VerifiedChallengeWhenAloneWorks",
     Tls::Verified,
     {"NTLM", "CRAM-SHA1"},
     {"PLAIN"},
     "CRAM-SHA1",
     "smtpAuthCramSha1"},
    {"ScramSha256First",
     Tls::Verified,
     {"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256"},
     {},
     "SCRAM-SHA-256",
     "smtpAuthPlain"},
    {"ScramSha1WhenItLoggedIn",
     Tls::Verified,
     {"PLAIN", "SCRAM-SHA-1"},
     {"SCRAM-SHA-256"},
     "SCRAM-SHA-1",
     "smtpAuthPlain"},
    {"ScramAloneLeavesTheWindowNothing",
     Tls::Verified,
     {"SCRAM-SHA-256"},
     {"PLAIN"},
     "SCRAM-SHA-256",
     ""},
    {"ClearChallengesBeforePlain",
     Tls::Clear,
     {"PLAIN", "LOGIN", "NTLM", "CRAM-MD5"},
     {},
     "CRAM-MD5",
     "smtpAuthCramMD5"},
    {"ClearNtlmBeforeLogin", Tls::Clear, {"LOGIN", "NTLM"}, {}, "NTLM", "smtpAuthNtlm"},
    {"ClearPlainWhenNothingElse",
     Tls::Clear,
     {"LOGIN", "PLAIN"},
     {"CRAM-MD5"},
     "PLAIN",
     "smtpAuthPlain"},
    {"ClearScramStillFirst",
     Tls::Clear,
     {"CRAM-MD5", "SCRAM-SHA-1"},
     {},
     "SCRAM-SHA-1",
     "smtpAuthCramMD5"},
    // The window checks certificates: settings that only pass unchecked are not for it.
    {"UnverifiedLikeClear", Tls::Unverified, {"PLAIN", "CRAM-SHA1"}, {}, "CRAM-SHA1", ""},
};

class Ranking : public ::testing::TestWithParam<RankCase> {};

// Checks the chosen mechanism, that cliCommand holds " --auth " plus that mechanism's cliName, and
// that windowCan agrees with the table. The report text must then show either the window's item or
// the line saying it has no settings.
TEST_P(Ranking, FollowsTheOneRule) {
    const RankCase& c = GetParam();
    const diagnose::Report r = Judged({Port(587, c.tls, c.loggedIn, c.refused)});
    const diagnose::Recommendation& rec = r.recommended;
    ASSERT_TRUE(rec.found);
    EXPECT_EQ(rec.mechanism, c.mechanism);
    EXPECT_THAT(rec.cliCommand,
                HasSubstr(std::string(" --auth ") + diagnose::FindMechanism(c.mechanism)->cliName));
    // An empty window item, tested by its first character, is what means the window can use
    // nothing.
    EXPECT_EQ(rec.windowCan, *c.window != '\0');
    EXPECT_EQ(rec.windowAuth, c.window);
    const std::string text = diagnose::ReportText(r);
    if (*c.window)
        EXPECT_THAT(text, HasSubstr(std::string("authentication ") + c.window));
    else
        EXPECT_THAT(text, HasSubstr("window            no settings it can use (see the note)"));
}

// Names each instance after its case, for example
// Mechanisms/Ranking.FollowsTheOneRule/ClearNtlmBeforeLogin.
INSTANTIATE_TEST_SUITE_P(Mechanisms, Ranking, ::testing::ValuesIn(kRankCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A token is a secret sent whole: on TLS that verified it stands before PLAIN; in clear text
// behind the challenge-response mechanisms.
TEST(Ranking, ATokenStandsWithTheSecretsSentWhole) {
    // On verified STARTTLS, XOAUTH2 outranks PLAIN. In clear text, CRAM-MD5 outranks XOAUTH2. Both
    // calls pass "tok" as the access token.
    EXPECT_EQ(Judged({Port(587, Tls::Verified, {"PLAIN", "XOAUTH2"})}, "tok").recommended.mechanism,
              "XOAUTH2");
    EXPECT_EQ(Judged({Port(587, Tls::Clear, {"XOAUTH2", "CRAM-MD5"})}, "tok").recommended.mechanism,
              "CRAM-MD5");
}

// Only the implicit session is filled in, on port 2465; the clear session stays default. Login
// works there, so a recommendation exists, but the window gets nothing. The text explains why
// instead of naming an SSL box or smtpAuthPlain.
TEST(WindowAdvice, TlsFromTheFirstByteAloneGivesTheWindowNoSettings) {
    diagnose::PortReport p;
    p.port = 2465;
    p.implicit = Greeted();
    SetTls(p.implicit.tls, true);
    p.auth.push_back({"PLAIN", Transport::Implicit, AuthAttempt::Outcome::LoggedIn, "235 ok", ""});
    const diagnose::Report r = Judged({p});
    const diagnose::Recommendation& rec = r.recommended;
    ASSERT_TRUE(rec.found);
    EXPECT_EQ(rec.transport, Transport::Implicit);
    EXPECT_FALSE(rec.windowCan);
    EXPECT_THAT(rec.cliCommand, HasSubstr("--port 2465 --tls-on-connect"));
    const std::string text = diagnose::ReportText(r);
    EXPECT_THAT(text, Not(HasSubstr("SSL not ticked")));
    EXPECT_THAT(text, Not(HasSubstr("smtpAuthPlain")));
    EXPECT_THAT(text, HasSubstr("the window cannot use TLS from the first byte"));
}

// Two ports judged together. Port 465 with verified implicit TLS and PLAIN wins for the command
// line. The window falls back to port 25, where clear text ranks CRAM-MD5 above LOGIN.
TEST(WindowAdvice, TheWindowGetsTheBestPortItCanUseBesideTheCommandLinesBetterOne) {
    // 465 verifies and is the command line's; 25 logs in only in clear text (allowed here),
    // which the window can do.
    diagnose::PortReport implicit;
    implicit.port = 465;
    implicit.implicit = Greeted();
    SetTls(implicit.implicit.tls, true);
    implicit.auth.push_back(
        {"PLAIN", Transport::Implicit, AuthAttempt::Outcome::LoggedIn, "235 ok", ""});
    const diagnose::Report r = Judged({Port(25, Tls::Clear, {"LOGIN", "CRAM-MD5"}), implicit});
    const diagnose::Recommendation& rec = r.recommended;
    EXPECT_EQ(rec.port, 465);
    EXPECT_EQ(rec.transport, Transport::Implicit);
    EXPECT_EQ(rec.mechanism, "PLAIN");
    ASSERT_TRUE(rec.windowCan);
    EXPECT_EQ(rec.windowPort, 25);
    EXPECT_FALSE(rec.windowSsl);
    EXPECT_EQ(rec.windowAuth, "smtpAuthCramMD5");
    EXPECT_THAT(diagnose::ReportText(r),
                HasSubstr("server mail.example.test, port 25, SSL not ticked, authentication "
                          "smtpAuthCramMD5"));
    EXPECT_THAT(rec.note, HasSubstr("the window cannot use TLS from the first byte (its SSL tick "
                                    "means STARTTLS): the window's settings are the best it can "
                                    "use, the command line's are better; without TLS"));
}

// When a token was given and only XOAUTH2 and OAUTHBEARER were refused, the finding is
// token_refused, never login_refused. The text quotes the server's 535 reply and does not ask
// about the password.
TEST(LoginFindings, ARefusedTokenIsNotBlamedOnThePassword) {
    const diagnose::Report tokenOnly =
        Judged({Port(587, Tls::Verified, {}, {"XOAUTH2", "OAUTHBEARER"})}, "tok");
    std::vector<std::string> ids;
    for (const diagnose::Finding& f : tokenOnly.findings)
        ids.push_back(f.id);
    EXPECT_THAT(ids, ::testing::Contains("token_refused"));
    EXPECT_THAT(ids, Not(::testing::Contains("login_refused")));
    const std::string text = diagnose::ReportText(tokenOnly);
    EXPECT_THAT(text, HasSubstr("the server refuses the access token (535 5.7.8 no)"));
    EXPECT_THAT(text, Not(HasSubstr("password?")));

    // Both refused: each says its own.
    const diagnose::Report both =
        Judged({Port(587, Tls::Verified, {}, {"XOAUTH2", "PLAIN"})}, "tok");
    // The same ids vector is reused for the second report. When XOAUTH2 and PLAIN are both
    // refused, both findings must appear.
    ids.clear();
    for (const diagnose::Finding& f : both.findings)
        ids.push_back(f.id);
    EXPECT_THAT(ids, ::testing::IsSupersetOf({"token_refused", "login_refused"}));
}

} // namespace
