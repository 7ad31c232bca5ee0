// The diagnosis with the mechanisms the window's drop-down lacks: SCRAM against Dovecot's
// submission service, XOAUTH2 with an access token against Node's smtp-server. Both speak clear
// text only, so the logins are allowed there. The recommendation must not name a window item
// that does not exist, and the token shows nowhere.

#include "diagnose/report_json.h"
#include "diagnose_util.h"
#include "mime/encodings.h"
#include "support/dovecot_server.h"
#include "support/oauth_server.h"
#include "support/real_server.h"
#include "support/secret_check.h"

#include <gtest/gtest.h>

using diagnose::AuthAttempt;
using diagnose::Transport;
using diagtest::Diagnosed;

namespace {

// --- SCRAM against Dovecot ---------------------------------------------------------------------

struct ScramCase {
    const char* name;
    std::string password;
    AuthAttempt::Outcome outcome;
};

const ScramCase kScramCases[] = {
    {"RightPassword", diagtest::kPassword, AuthAttempt::Outcome::LoggedIn},
    {"WrongPassword", "Secret-pw2", AuthAttempt::Outcome::Refused},
};

class DiagnoseScram : public ::testing::TestWithParam<ScramCase> {};

// With the login accepted, SCRAM-SHA-256 wins on the command line while the window falls back to
// its PLAIN item; with it refused, all three mechanisms must show Refused and no recommendation is
// made.
TEST_P(DiagnoseScram, BothScramMechanismsAreTriedAndTheCommandLinePrefersSha256) {
    const ScramCase& c = GetParam();
    testsupport::RealSmtpServer sink;
    // Dovecot holds the one user and password from diagtest and hands submitted mail to the sink
    // server's port.
    testsupport::DovecotServer dovecot({{diagtest::kUser, diagtest::kPassword}}, sink.Port());
    const int port = dovecot.Port();
    // Dovecot answers a wrong password only after a pause of some seconds.
    diagnose::Options o = diagtest::WithLogin(diagtest::OptionsFor({port}, 15000), c.password);
    // The server offers these mechanisms on an unencrypted connection only, so without this flag
    // the diagnosis would not send the credentials at all.
    o.allowClearCredentials = true;
    Diagnosed r(o);
    // PLAIN is checked next to both SCRAM variants, so a password that fails SCRAM must fail PLAIN
    // as well, and a good one must pass all three.
    for (const char* m : {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"}) {
        const AuthAttempt* a = r.Auth(port, m);
        ASSERT_NE(a, nullptr) << m << "\n" << r.text;
        EXPECT_EQ(a->outcome, c.outcome) << m << "\n" << r.text;
        EXPECT_EQ(a->transport, Transport::Clear) << m;
        // Only the reply code is compared, taken as the first three characters of the server's
        // reply text.
        EXPECT_EQ(a->reply.substr(0, 3),
                  c.outcome == AuthAttempt::Outcome::LoggedIn ? "235" : "535")
            << m << "\n"
            << r.text;
    }
    const diagnose::Recommendation& rec = r.report.recommended;
    // A refusal must be reported as the login_refused finding and must leave nothing recommended;
    // the rest of the test applies to a successful login only.
    if (c.outcome != AuthAttempt::Outcome::LoggedIn) {
        EXPECT_NE(r.Finding("login_refused"), nullptr) << r.text;
        EXPECT_FALSE(rec.found) << r.text;
        return;
    }
    ASSERT_TRUE(rec.found) << r.text;
    // SCRAM keeps the password off the wire; the window still gets the item it has.
    EXPECT_EQ(rec.mechanism, "SCRAM-SHA-256");
    // The window's item stays PLAIN even though the recommended mechanism is SCRAM-SHA-256, and
    // the note must spell out that difference.
    EXPECT_EQ(rec.windowAuth, "smtpAuthPlain");
    EXPECT_NE(
        rec.note.find("the command line uses SCRAM-SHA-256, which the window has no item for"),
        std::string::npos)
        << r.text;
    // The blanks on both sides make this match whole options, here the user name from diagtest
    // next to the lower-case mechanism name.
    EXPECT_NE(rec.cliCommand.find(" --user ivan --auth scram-sha-256 "), std::string::npos)
        << rec.cliCommand;
}

// The name field becomes the test's suffix, so the cases show up as RightPassword and
// WrongPassword.
INSTANTIATE_TEST_SUITE_P(Passwords, DiagnoseScram, ::testing::ValuesIn(kScramCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- XOAUTH2 against Node's smtp-server ----------------------------------------------------------

const std::string kOAuthUser = "ivan@example.org";
const std::string kToken = "ya29.a0AfH6SMBx-3k_Tq~9=";

struct TokenCase {
    const char* name;
    std::string token;
    AuthAttempt::Outcome outcome;
};

const TokenCase kTokenCases[] = {
    {"RightToken", kToken, AuthAttempt::Outcome::LoggedIn},
    {"WrongToken", "ya29.expired", AuthAttempt::Outcome::Refused},
    {"NoToken", "", AuthAttempt::Outcome::NotTried},
};

class DiagnoseXOAuth2 : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DiagnoseXOAuth2, LogsInWithTheTokenWhichShowsNowhere) {
    const TokenCase& c = GetParam();
    // The server accepts kOAuthUser with kToken only; the log it keeps is what the expectations
    // below compare against.
    testsupport::NodeOAuthServer server(kOAuthUser, kToken);
    const int port = server.Port();
    diagnose::Options o = diagtest::OptionsFor({port});
    o.login = kOAuthUser;
    // A password is set as well, yet the server log must show only the token, so XOAUTH2 must
    // never fall back to the password.
    o.password = diagtest::kPassword;
    o.oauthToken = c.token;
    o.allowClearCredentials = true;
    std::string trace;
    // Every protocol line is gathered here so that the test can later check that the token is
    // absent from the trace.
    o.onTrace = [&trace](const std::string& line) { trace += line + "\n"; };
    Diagnosed r(o);
    // The XOAUTH2 attempt must be recorded even in the NoToken case, where its outcome is
    // NotTried.
    const AuthAttempt* a = r.Auth(port, "XOAUTH2");
    ASSERT_NE(a, nullptr) << r.text;
    EXPECT_EQ(a->outcome, c.outcome) << r.text;
    // The server saw exactly the token we hold, or none.
    EXPECT_EQ(server.AuthLog(),
              c.token.empty() ? "" : "XOAUTH2 " + kOAuthUser + " " + c.token + "\n");

    const diagnose::Recommendation& rec = r.report.recommended;
    if (c.outcome == AuthAttempt::Outcome::LoggedIn) {
        ASSERT_TRUE(rec.found) << r.text;
        EXPECT_EQ(rec.mechanism, "XOAUTH2");
        // No drop-down item to name: the note sends the user to the command line.
        EXPECT_EQ(rec.windowAuth, "");
        // windowCan false together with an empty windowAuth means the window has no setting at all
        // that would work.
        EXPECT_FALSE(rec.windowCan);
        EXPECT_NE(rec.note.find("the window has no item for XOAUTH2: use the command line with "
                                "--auth xoauth2"),
                  std::string::npos)
            << r.text;
        // The spacing inside this quoted line must match the report's column layout character for
        // character.
        EXPECT_NE(r.text.find("window            no settings it can use (see the note)"),
                  std::string::npos)
            << r.text;
        EXPECT_NE(rec.cliCommand.find(" --auth xoauth2 "), std::string::npos) << rec.cliCommand;
    } else {
        EXPECT_FALSE(rec.found) << r.text;
    }
    // Without a token nothing was sent and no login happened, so the check is only that the
    // finding explains why XOAUTH2 was skipped; there is no secret to look for.
    if (c.token.empty()) {
        const diagnose::Finding* f = r.Finding("mechanism_needs_secret", port);
        ASSERT_NE(f, nullptr) << r.text;
        EXPECT_NE(f->text.find("offers XOAUTH2, which log in with an OAuth access token"),
                  std::string::npos)
            << f->text;
        return;
    }

    const std::string json = diagnose::ReportJson(r.report);
    // The plain report, its JSON form and the raw trace are each searched for every encoded form
    // of the token.
    for (const std::string& text : {r.text, json, trace})
        testsupport::ExpectNoSecretForm(text, kOAuthUser, "", c.token);
    // The AUTH line must still appear, with its argument masked.
    EXPECT_NE(trace.find("> AUTH XOAUTH2 ****"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(Tokens, DiagnoseXOAuth2, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The token's forms, the OAUTHBEARER message's included, whatever text carries them.
TEST(DiagnoseScrub, HidesEveryFormOfTheToken) {
    // The OAUTHBEARER message writes the login's comma as =2C, as that mechanism requires, and
    // also carries host and port; Scrub receives the plain login and the same host and port.
    const std::string bearer = mime::Base64Encode("n,a=ivan=2Cx@example.org,\x01host=mail.test\x01"
                                                  "port=587\x01"
                                                  "auth=Bearer tok-1\x01\x01");
    const std::string xoauth2 = mime::Base64Encode("user=ivan,x@example.org\x01"
                                                   "auth=Bearer tok-1\x01\x01");
    // Four forms are checked: the bare token, the token in Base64, the whole XOAUTH2 message and
    // the whole OAUTHBEARER message. Each one must collapse to the same four stars, leaving the
    // text around it intact.
    for (const std::string& form :
         {std::string("tok-1"), mime::Base64Encode("tok-1"), xoauth2, bearer}) {
        EXPECT_EQ(diagnose::Scrub("< 334 " + form + " >", "ivan,x@example.org", "", "tok-1",
                                  "mail.test", "587"),
                  "< 334 **** >")
            << form;
    }
}

} // namespace
