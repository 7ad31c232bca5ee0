// smtptest-cli --diagnose --json: every document validates against docs/diagnosis.schema.json
// (checked with Python's jsonschema), whatever the server sent, and none holds the password.

#include "cli/cli_runner.h"
#include "cli/schema_check.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/secret_check.h"
#include "support/temp_files.h"
#include "support/test_certs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clitest::SchemaErrors;

using ::testing::HasSubstr;

const std::string kPassword = "Secret-pw1";

using Ran = clitest::CliResult;

Ran RunJson(int port, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--diagnose", "--json", "--server",
                                     "127.0.0.1",  "--port", std::to_string(port),
                                     "--timeout",  "3"};
    args.insert(args.end(), more.begin(), more.end());
    return clitest::RunCli(args, {"SMTPTEST_PASSWORD=" + kPassword});
}

void ExpectNoPassword(const std::string& text, const std::string& login) {
    testsupport::ExpectNoSecretForm(text, login, kPassword);
}

TEST(DiagnoseJson, AServerThatWorksGivesAValidDocumentWithItsRecommendation) {
    const auto& pki = testsupport::TestPki::Get();
    for (const std::string login : {"ivan", "nobody"}) {
        testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
            pki.good.cert, pki.good.key, false, "ivan", kPassword});
        const Ran r = RunJson(server.Port(), {"--user", login, "--cacert", pki.caFile});
        EXPECT_EQ(r.code, login == "ivan" ? 0 : 11) << r.out;
        EXPECT_EQ(SchemaErrors(r.out), "") << r.out;
        ExpectNoPassword(r.out, login);
        EXPECT_THAT(r.out,
                    HasSubstr("\"outcome\": \"" +
                              std::string(login == "ivan" ? "logged_in" : "refused") + "\""));
        EXPECT_THAT(r.out, HasSubstr(login == "ivan" ? "\"authentication\": \"smtpAuthPlain\""
                                                     : "\"recommended\": null"));
        EXPECT_THAT(r.out, HasSubstr("\"chain\": ["));
    }
}

struct PeerCase {
    const char* name;
    const char* script;
    const char* expect;
};

const PeerCase kPeers[] = {
    {"Greets554", "S: 554 not for you\n", "\"greeting_code\": 554"},
    // Bytes that are not UTF-8, and control characters: the document still parses.
    {"SendsBinary", "R: \\xff\\xfe\\x01\"\\\\ \\xc3\\x28 hello\\r\\n\n", "\\ufffd\\ufffd\\u0001"},
    {"Silent", "W: 4000\n", "\"stopped\": \"no greeting: no answer within the time limit"},
};

class DiagnoseJsonPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(DiagnoseJsonPeers, TheDocumentValidates) {
    testsupport::ScriptedPeer peer(GetParam().script);
    const Ran r = RunJson(peer.Port(), {});
    EXPECT_EQ(r.code, 11) << r.out;
    EXPECT_EQ(SchemaErrors(r.out), "") << r.out;
    EXPECT_THAT(r.out, HasSubstr(GetParam().expect));
}

INSTANTIATE_TEST_SUITE_P(Scripted, DiagnoseJsonPeers, ::testing::ValuesIn(kPeers),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
