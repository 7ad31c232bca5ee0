// The SCRAM and OAuth choices of the command-line program: the names of --auth, where the token
// comes from, and whole runs against Dovecot (SCRAM) and Node.js's smtp-server (XOAUTH2) whose
// trace shows neither the proof nor the token.

#include "cli/options.h"
#include "cli/run_cli.h"
#include "mime/encodings.h"
#include "support/dovecot_server.h"
#include "support/oauth_server.h"
#include "support/real_server.h"
#include "support/secret_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace {

using smtp::TSmtpAuthType;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the program's surroundings. `vars` answers `getEnv`, and `typed` answers every
// `askPassword` call after that call's prompt is appended to `prompts`. Standard input always
// reads as empty. `Env` captures `this`, so the World must outlive the `ParseArguments` call that
// uses its Environment.
struct World {
    std::map<std::string, std::string> vars;
    std::optional<std::string> typed;
    std::vector<std::string> prompts;

    cli::Environment Env() {
        cli::Environment env;
        env.getEnv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = vars.find(n);
            // A name missing from `vars` gives nullopt, so an unset variable stays distinct from
            // one set to an empty string.
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        env.askPassword = [this](const std::string& prompt) {
            prompts.push_back(prompt);
            // `typed` left unset makes the prompt return nullopt, which is the case the
            // missing-token test expects to be refused.
            return typed;
        };
        env.readStdin = [] { return std::string(); };
        return env;
    }
};

TEST(CliSaslOptions, NamesOfTheNewMechanisms) {
    // The upper-case SCRAM-SHA-1 shows that a name is accepted in upper case as well as in lower
    // case.
    const std::pair<const char*, TSmtpAuthType> cases[] = {
        {"scram-sha-256", TSmtpAuthType::smtpAuthScramSha256},
        {"SCRAM-SHA-1", TSmtpAuthType::smtpAuthScramSha1},
        {"xoauth2", TSmtpAuthType::smtpAuthXOAuth2},
        {"oauthbearer", TSmtpAuthType::smtpAuthOAuthBearer},
    };
    for (const auto& [name, type] : cases) {
        World world;
        // Both the password and the token variable are set, so no case fails for lack of a secret
        // whichever mechanism it names.
        world.vars["SMTPTEST_PASSWORD"] = "pw";
        world.vars["SMTPTEST_OAUTH_TOKEN"] = "tok";
        auto o = cli::ParseArguments(
            {"-s", "mail.test", "-f", "me@b", "-t", "a@b", "-u", "me", "--auth", name},
            world.Env());
        EXPECT_EQ(o.send.authType, type) << name;
    }
}

// `args` are appended after the fixed arguments. `vars` and `typed` fill the World, and `token`
// and `prompts` are what parsing must produce.
struct TokenCase {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::optional<std::string> typed;
    std::string token;
    std::vector<std::string> prompts;
};

// The cases order the sources: the option beats the variable and a typed answer, and the variable
// beats a typed answer; in neither case is any prompt asked.
const TokenCase kTokenCases[] = {
    {"Option",
     {"--oauth2-token", "opt-tok"},
     {{"SMTPTEST_OAUTH_TOKEN", "env-tok"}},
     "typed",
     "opt-tok",
     {}},
    {"Variable", {}, {{"SMTPTEST_OAUTH_TOKEN", "env-tok"}}, "typed", "env-tok", {}},
    // Neither: the prompt asks for the token, never for a password.
    {"Prompt",
     {},
     {{"SMTPTEST_PASSWORD", "pw"}},
     "typed-tok",
     "typed-tok",
     {"OAuth access token for me@example.com: "}},
};

class CliSaslToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(CliSaslToken, ComesFromOptionVariableOrPrompt) {
    const TokenCase& c = GetParam();
    for (const char* mechanism : {"xoauth2", "oauthbearer"}) {
        World world;
        // A fresh World per mechanism keeps prompts recorded for xoauth2 out of the oauthbearer
        // check.
        world.vars = c.vars;
        world.typed = c.typed;
        std::vector<std::string> args = {"-s", "mail.test",      "-t",     "a@b",
                                         "-u", "me@example.com", "--auth", mechanism};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto o = cli::ParseArguments(args, world.Env());
        EXPECT_EQ(o.send.oauthToken, c.token) << mechanism;
        // The password stays empty even in the Prompt case, where SMTPTEST_PASSWORD is set.
        EXPECT_EQ(o.send.password, "") << mechanism;
        EXPECT_EQ(world.prompts, c.prompts) << mechanism;
    }
}

// No token anywhere and no terminal to ask on: refused before connecting, as a missing password.
TEST(CliSaslToken, MissingEverywhereIsAUsageError) {
    // Only the password variable is set and `typed` stays unset, so the token has no source.
    World world;
    world.vars["SMTPTEST_PASSWORD"] = "pw";
    try {
        cli::ParseArguments(
            {"-s", "mail.test", "-f", "me@b", "-t", "a@b", "-u", "me", "--auth", "oauthbearer"},
            world.Env());
        // Reached only if parsing returns; an exception of another type escapes and fails the
        // test.
        ADD_FAILURE() << "accepted";
    } catch (const cli::UsageError& e) {
        EXPECT_STREQ(e.what(), "no access token given: set SMTPTEST_OAUTH_TOKEN, use "
                               "--oauth2-token, or run on a terminal to be asked");
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CliSaslToken, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// `--trace` writes the exchange to standard error, where the secret checks look.
std::vector<std::string> Args(const std::string& port, std::vector<std::string> more) {
    std::vector<std::string> args = {"--server", "127.0.0.1",      "--port",
                                     port,       "--from",         "from@example.com",
                                     "--to",     "to@example.com", "--trace"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(CliSaslRun, ScramSendsThroughDovecotAndTheTraceHidesTheProof) {
    testsupport::RealSmtpServer sink;
    // A non-ASCII password makes the SCRAM exchange carry multi-byte UTF-8.
    const std::string password = "Пароль секрет";
    // Dovecot is given the sink's port, and the delivered message is read back from the sink.
    testsupport::DovecotServer server({{"me", password}}, sink.Port());
    auto r = clitest::RunCli(Args(server.PortText(), {"-u", "me", "-a", "scram-sha-256"}),
                             {"SMTPTEST_PASSWORD=" + password});
    ASSERT_EQ(r.code, 0) << r.out << r.err << server.Log();
    EXPECT_THAT(r.err, HasSubstr("> AUTH SCRAM-SHA-256 ****\n"));
    EXPECT_THAT(r.err, HasSubstr("< 235 "));
    // Every line we sent within the exchange is masked: no "c=biws" proof in any form.
    EXPECT_THAT(r.err, Not(HasSubstr(mime::Base64Encode("c=biws").substr(0, 6))));
    EXPECT_THAT(r.err, Not(HasSubstr(password)));
    EXPECT_THAT(sink.Message(1), HasSubstr("Hello,"));
}

TEST(CliSaslRun, XOAuth2RightTokenSendsAndTheTraceHidesIt) {
    const std::string token = "ya29.right-token";
    testsupport::NodeOAuthServer server("me@example.com", token);
    auto r = clitest::RunCli(Args(server.PortText(), {"-u", "me@example.com", "-a", "xoauth2"}),
                             {"SMTPTEST_OAUTH_TOKEN=" + token});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("> AUTH XOAUTH2 ****\n"));
    // Given the login and the token, with no password, as the secrets whose forms must not appear.
    testsupport::ExpectNoSecretForm(r.err, "me@example.com", "", token);
    EXPECT_THAT(server.Message(1), HasSubstr("Hello,"));
}

TEST(CliSaslRun, XOAuth2WrongTokenFailsTheAuthStepWithTheServersTexts) {
    testsupport::NodeOAuthServer server("me@example.com", "ya29.right-token");
    auto r = clitest::RunCli(Args(server.PortText(), {"-u", "me@example.com", "-a", "xoauth2",
                                                      "--oauth2-token", "ya29.stale"}));
    // Exit 6 marks a failed authentication step.
    EXPECT_EQ(r.code, 6) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("535 Error: Username and Password not accepted"));
    // The server's error challenge appears decoded in the output, status included.
    EXPECT_THAT(r.out, HasSubstr(R"("status":"401")"));
    EXPECT_THAT(r.err, Not(HasSubstr("ya29.stale")));
    // An empty first message means nothing was delivered.
    EXPECT_EQ(server.Message(1), "");
}

} // namespace
