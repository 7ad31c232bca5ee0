// The command-line program where its options change what happens on the network: a server that
// stops answering is given up on at the time limit, a proxy carries the session (and a dead one
// fails it, never a direct connection), and a charset other than UTF-8 reads back as typed.

#include "cli/cli_runner.h"
#include "integration/decoded_message.h"
#include "support/loopback_listener.h"
#include "support/real_proxy.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using clitest::Args;
using clitest::CliResult;
using clitest::ExpectLogLine;
using clitest::RunCli;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::RealProxy;

// A peer that greets and answers nothing after the client's EHLO; its pause ends when the client
// gives up and closes.
const char* kSilentAfterEhlo = "S: 220 ready\nC~ EHLO .*\nW: 30000\n";

TEST(CliLimits, AServerThatStopsAnsweringIsGivenUpOnAtTheTimeLimit) {
    struct Case {
        const char* what;
        int code;
        std::string line;
    };
    const Case cases[] = {
        {"never greets", 3, "Ошибка: Ошибка подключения: 426 Timeout"},
        {"silent after EHLO", 4, "Ошибка: Ошибка Ehlo: 426 Timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LoopbackListener never; // accepts nothing, so never greets
        testsupport::ScriptedPeer silent(kSilentAfterEhlo);
        const std::string port = c.code == 3 ? never.PortText() : silent.PortText();
        CliResult r = RunCli({"-s", "127.0.0.1", "-p", port, "-f", "from@example.com", "-t",
                              "to@example.com", "--timeout", "2"});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        ExpectLogLine(r.out, c.line);
        EXPECT_GE(r.seconds, 2.0);
        EXPECT_LT(r.seconds, 3.0);
    }
}

TEST(CliProxy, TheSessionGoesThroughTheProxy) {
    ASSERT_EQ(RealProxy::Unavailable(RealProxy::Kind::Dante), "");
    testsupport::RealSmtpServer server;
    RealProxy proxy(RealProxy::Kind::Dante, server.Port());
    CliResult r = RunCli(Args(server, {"-x", "socks5://127.0.0.1:" + proxy.PortText()}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(server.Message(1), HasSubstr("Hello,"));
    // The proxy's own log shows the connection it made to the server on our behalf.
    EXPECT_THAT(proxy.Log(), HasSubstr("127.0.0.1." + server.PortText()));
}

TEST(CliProxy, ADeadProxyFailsTheSendAndNothingGoesDirect) {
    testsupport::RealSmtpServer server;
    const std::string dead = std::to_string(testsupport::UnusedPort());
    for (const char* scheme : {"socks4", "socks5", "http"}) {
        SCOPED_TRACE(scheme);
        CliResult r = RunCli(Args(server, {"-x", std::string(scheme) + "://127.0.0.1:" + dead}));
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(" - Ошибка: Ошибка подключения: ")) << r.out;
    }
    EXPECT_EQ(server.Message(1), "") << "the message went around the proxy";
}

TEST(CliCharset, Windows1251SubjectAndBodyReadBackAsTyped) {
    testsupport::RealSmtpServer server;
    const std::string subject = "Проверка связи: ёжик в тумане";
    const std::string body = "Привет, мир!\nСъешь же ещё этих мягких французских булок.\n";
    CliResult r =
        RunCli(Args(server, {"--charset", "windows-1251", "--subject", subject, "--body", body}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(server.Message(1), HasSubstr("windows-1251"));
    // Not one UTF-8 form of the Cyrillic text went out.
    EXPECT_THAT(server.Message(1), ::testing::Not(HasSubstr("Привет")));
    testsupport::Decoded d = testsupport::ParseWithPython(server.Folder() + "/1.eml");
    EXPECT_THAT(d["subject"], ElementsAre(subject));
    ASSERT_EQ(d["body"].size(), 1u);
    EXPECT_EQ(testsupport::SplitLines(d["body"][0]), testsupport::SplitLines(body));
    EXPECT_TRUE(d["defect"].empty());
}

} // namespace
