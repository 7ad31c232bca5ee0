// The command-line program against a server that writes its replies ahead of the commands: the
// message is never reported as sent on a reply the server wrote before it had the message.

#include "cli/run_cli.h"
#include "support/scripted_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using clitest::CliResult;
using clitest::ExpectLogLine;
using clitest::RunCli;

TEST(CliOutOfStep, RepliesWrittenAheadFailTheStepTheyWouldHaveAnswered) {
    struct Case {
        const char* what;
        std::string script;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"every reply in one segment",
         "R: 220 ready\\r\\n250 hi\\r\\n250 ok\\r\\n250 ok\\r\\n354 go\\r\\n250 queued\\r\\n"
         "221 bye\\r\\n\nW: 3000\n",
         4,
         "Ошибка: Ошибка Ehlo: 500 SMTP Protocol Error: reply before the command was sent "
         "(250 hi)"},
        {"the message's reply with the go-ahead",
         "S: 220 ready\nC~ EHLO .*\nS: 250 hi\nC: MAIL FROM:<from@example.com>\nS: 250 ok\n"
         "C: RCPT TO:<to@example.com>\nS: 250 ok\nC: DATA\nR: 354 go\\r\\n250 queued\\r\\n\n"
         "D:\nW: 3000\n",
         9,
         "Ошибка: Ошибка Data: 500 SMTP Protocol Error: reply before the end of the message "
         "data was sent (250 queued)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScriptedPeer peer(c.script);
        CliResult r = RunCli({"-s", "127.0.0.1:" + peer.PortText(), "-f", "from@example.com", "-t",
                              "to@example.com", "--body", "Hello."});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        ExpectLogLine(r.out, c.line);
        peer.Finish();
    }
}

} // namespace
