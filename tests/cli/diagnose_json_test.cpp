// smtptest-cli --diagnose --json: every document validates against docs/diagnosis.schema.json
// (checked with Python's jsonschema), whatever the server sent, and none holds the password.

#include "cli/cli_runner.h"
#include "cli/schema_check.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/secret_check.h"
#include "support/temp_files.h"
#include "support/test_certs.h"

#include <cstdlib>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clitest::SchemaErrors;

using ::testing::HasSubstr;

// Used both as the server account's password and as SMTPTEST_PASSWORD, so a right login succeeds
// with it.
const std::string kPassword = "Secret-pw1";

using Ran = clitest::CliResult;

// Each run is a JSON diagnosis of the loopback server at `port`, with a 3 s limit and the password
// in the environment; `more` is appended last.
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
    // The right login exits 0 and a wrong one exits 11, and each document must validate and hold
    // no form of the password.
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
        // Only the CA file verifies the certificate: the window, which trusts the system's
        // authorities, is given no settings.
        EXPECT_THAT(r.out, HasSubstr(login == "ivan" ? "\"authentication\": null,\n      "
                                                       "\"usable\": false"
                                                     : "\"recommended\": null"));
        EXPECT_THAT(r.out, HasSubstr("\"chain\": ["));
    }
}

// What OpenSSL's own client says of the certificate the server at `port` shows after STARTTLS:
// true when the chain verifies (against `caFile`, or the system's authorities when empty) and
// names 127.0.0.1.
bool OpensslVerifies(int port, const std::string& caFile) {
    // -verify_return_error makes s_client exit nonzero on a failed verification, and -verify_ip
    // checks the certificate against the address. Standard input from /dev/null ends the session
    // after the handshake.
    const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " -starttls smtp -verify_return_error -verify_ip 127.0.0.1" +
                            (caFile.empty() ? "" : " -CAfile '" + caFile + "'") +
                            " </dev/null >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // system gives -1 when no shell could run, and WIFEXITED rules out a client killed by a
    // signal.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Every "verified" value in the document, in order.
std::vector<std::string> VerifiedValues(const std::string& doc) {
    // Built once; the capture takes the lower-case literal after the key.
    static const std::regex verified("\"verified\": ([a-z]+)");
    std::vector<std::string> values;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), verified);
         it != std::sregex_iterator(); ++it)
        values.push_back((*it)[1]);
    return values;
}

TEST(DiagnoseJson, VerifiedIsTrueOnlyForACertificateThatVerifiesAsOpensslSays) {
    const auto& pki = testsupport::TestPki::Get();
    // `cert` binds to members of the TestPki object returned by `Get`.
    const struct {
        const char* what;
        const testsupport::CertFiles& cert;
        bool caFile;
        bool verified;
    } cases[] = {
        {"issued by the authority given", pki.good, true, true},
        {"issued by an authority the system does not know", pki.good, false, false},
        {"signed by itself", pki.selfSigned, true, false},
        {"for another name", pki.wrongName, true, false},
        {"expired", pki.expired, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RealSmtpServer server(
            testsupport::RealSmtpServer::TlsOptions{c.cert.cert, c.cert.key, false, "", ""});
        std::vector<std::string> more;
        // Without --cacert only the system's authorities apply.
        if (c.caFile)
            more = {"--cacert", pki.caFile};
        const Ran r = RunJson(server.Port(), more);
        EXPECT_EQ(SchemaErrors(r.out), "") << r.out;
        // The handshake completes even when verification fails, so each case still reports a TLS
        // version.
        EXPECT_THAT(r.out, HasSubstr("\"version\": \"TLSv1.3\"")) << "the handshake went through";
        EXPECT_EQ(OpensslVerifies(server.Port(), c.caFile ? pki.caFile : ""), c.verified);
        // Exactly one "verified" value is allowed, and it must match OpenSSL's verdict.
        EXPECT_THAT(VerifiedValues(r.out), ::testing::ElementsAre(c.verified ? "true" : "false"))
            << r.out;
    }
}

// `script` drives the ScriptedPeer, and `expect` is text the document must contain.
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

// No scripted peer gives a working combination, so each exits 11 with a document that still
// validates.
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
