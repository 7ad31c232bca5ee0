// smtptest-cli --diagnose with an OAuth access token, against Node's smtp-server (XOAUTH2 only):
// the token given on the command line or in SMTPTEST_OAUTH_TOKEN reaches the diagnosis, which
// logs in with it; the JSON document validates (the window has no item for XOAUTH2) and neither
// it nor the trace holds the token.

#include "mime/encodings.h"
#include "support/oauth_server.h"
#include "support/temp_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

const std::string kUser = "ivan@example.org";
const std::string kToken = "ya29.a0AfH6SMBx-3k_Tq~9=";

struct Ran {
    int code = -1;
    std::string out, err;
};

Ran RunCli(const std::vector<std::string>& args, std::vector<std::string> env) {
    testsupport::TempDir dir;
    const std::string outPath = dir.File("out"), errPath = dir.File("err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setsid(); // no terminal to ask on
        std::vector<char*> argv = {const_cast<char*>(ST_CLI_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        env.push_back("LC_ALL=C.UTF-8");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(ST_CLI_PATH, argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::FileBytes(outPath),
            testsupport::FileBytes(errPath)};
}

// Python's verdict on the document: empty when it is valid, else the validator's message.
std::string SchemaErrors(const std::string& document) {
    testsupport::TempDir dir;
    const std::string doc = dir.Write("report.json", document);
    const std::string schema = std::string(ST_SOURCE_DIR) + "/docs/diagnosis.schema.json";
    const std::string cmd = std::string(ST_SYSTEM_PYTHON) +
                            " -c 'import json, sys, jsonschema\n"
                            "jsonschema.validate(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
                            "json.load(open(sys.argv[2])))' '" +
                            doc + "' '" + schema + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int rc = ::pclose(p);
    return rc == 0 ? "" : out.empty() ? "python exited with " + std::to_string(rc) : out;
}

struct TokenCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

const TokenCase kCases[] = {
    {"OnTheCommandLine", {"--auth", "xoauth2", "--oauth2-token", kToken}, {}},
    // Beside the password, for the password's mechanisms (which this server does not offer).
    {"InTheEnvironment", {}, {"SMTPTEST_OAUTH_TOKEN=" + kToken, "SMTPTEST_PASSWORD=Secret-pw1"}},
};

class DiagnoseToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DiagnoseToken, LogsInWithXOAuth2AndTheTokenShowsNowhere) {
    const TokenCase& c = GetParam();
    testsupport::NodeOAuthServer server(kUser, kToken);
    std::vector<std::string> args = {
        "--diagnose",      "--json",    "--trace", "--server", "127.0.0.1", "--port",
        server.PortText(), "--timeout", "5",       "--user",   kUser,       "--allow-clear-auth"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = RunCli(args, c.env);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(server.AuthLog(), "XOAUTH2 " + kUser + " " + kToken + "\n");
    EXPECT_EQ(SchemaErrors(r.out), "") << r.out;
    EXPECT_THAT(r.out, HasSubstr("\"mechanism\": \"XOAUTH2\""));
    EXPECT_THAT(r.out, HasSubstr("\"outcome\": \"logged_in\""));
    EXPECT_THAT(r.out, HasSubstr("\"authentication\": null"));
    EXPECT_THAT(r.out, HasSubstr("use the command line with --auth xoauth2"));
    const std::string xoauth2 =
        mime::Base64Encode("user=" + kUser + "\x01" + "auth=Bearer " + kToken + "\x01\x01");
    for (const std::string& form : {kToken, mime::Base64Encode(kToken), xoauth2}) {
        EXPECT_EQ(r.out.find(form), std::string::npos) << form << "\n" << r.out;
        EXPECT_EQ(r.err.find(form), std::string::npos) << form << "\n" << r.err;
    }
    EXPECT_THAT(r.err, HasSubstr("> AUTH XOAUTH2 ****"));
}

INSTANTIATE_TEST_SUITE_P(Given, DiagnoseToken, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
