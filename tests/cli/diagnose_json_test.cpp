// smtptest-cli --diagnose --json: every document validates against docs/diagnosis.schema.json
// (checked with Python's jsonschema), whatever the server sent, and none holds the password.

#include "mime/encodings.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"
#include "support/test_certs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

const std::string kPassword = "Secret-pw1";

struct Ran {
    int code = -1;
    std::string out;
};

Ran RunJson(int port, const std::vector<std::string>& more) {
    testsupport::TempDir dir;
    const std::string outPath = dir.File("out");
    std::vector<std::string> args = {"--diagnose", "--json", "--server",
                                     "127.0.0.1",  "--port", std::to_string(port),
                                     "--timeout",  "3"};
    args.insert(args.end(), more.begin(), more.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::setsid();
        std::vector<char*> argv = {const_cast<char*>(ST_CLI_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string env[] = {"LC_ALL=C.UTF-8", "SMTPTEST_PASSWORD=" + kPassword};
        char* envp[] = {env[0].data(), env[1].data(), nullptr};
        ::execve(ST_CLI_PATH, argv.data(), envp);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::FileBytes(outPath)};
}

// Python's verdict on the document: empty when it is valid, else the validator's message.
std::string SchemaErrors(const std::string& document) {
    testsupport::TempDir dir;
    const std::string doc = dir.Write("report.json", document);
    const std::string schema = std::string(ST_SOURCE_DIR) + "/docs/diagnosis.schema.json";
    const std::string cmd = std::string(ST_SYSTEM_PYTHON) +
                            " -c 'import json, sys, jsonschema\n"
                            "schema = json.load(open(sys.argv[2]))\n"
                            "jsonschema.Draft202012Validator.check_schema(schema)\n"
                            "jsonschema.validate(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
                            "schema)' '" +
                            doc + "' '" + schema + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int rc = ::pclose(p);
    return rc == 0 ? "" : out.empty() ? "python exited with " + std::to_string(rc) : out;
}

void ExpectNoPassword(const std::string& text, const std::string& login) {
    const std::string nul(1, '\0');
    for (const std::string& form : {kPassword, mime::Base64Encode(kPassword),
                                    mime::Base64Encode(nul + login + nul + kPassword),
                                    mime::Base64Encode(login + nul + kPassword)})
        EXPECT_EQ(text.find(form), std::string::npos) << "\"" << form << "\" in:\n" << text;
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
