// The client core against an SMTP server that we did not write.

#include "smtp/client_core.h"
#include "support/client_probe.h"
#include "support/real_server.h"

#include <gtest/gtest.h>

using namespace smtp;

// The client is driven by hand against the real server. The probe's done list grows by one entry
// per finished step: the connect, then EHLO, then QUIT.
TEST(RealServerCore, GreetingEhloAndQuit) {
    testsupport::RealSmtpServer server;
    TCustomSmtpClient client;
    testsupport::ClientProbe probe(client);
    ASSERT_TRUE(probe.ConnectTo(server.PortText()));
    ASSERT_EQ(probe.done[0].code, 0) << client.ErrorMessage();
    EXPECT_EQ(client.ReplyCode(), 220);

    // The list is cleared so only EHLO's reply lines are checked: a multiline 250 reply has "250-"
    // lines and ends with a "250 " line.
    probe.responses.clear();
    client.ExecuteCommand(TSmtpRequest::smtpEhlo, "EHLO client.test", {250});
    ASSERT_TRUE(probe.WaitDone(2));
    EXPECT_EQ(probe.done[1].code, 0) << client.ErrorMessage();
    ASSERT_GE(probe.responses.size(), 2u);
    EXPECT_EQ(probe.responses.front().rfind("250-", 0), 0u);
    EXPECT_EQ(probe.responses.back().rfind("250 ", 0), 0u);

    client.ExecuteCommand(TSmtpRequest::smtpQuit, "QUIT", {221});
    ASSERT_TRUE(probe.WaitDone(3));
    EXPECT_EQ(probe.done[2].rq, TSmtpRequest::smtpQuit);
    EXPECT_EQ(probe.done[2].code, 0);
    EXPECT_EQ(client.RequestError(), 0);
    EXPECT_EQ(client.ReplyCode(), 221);
    // After QUIT's 221 the client must be disconnected with no request error.
    EXPECT_FALSE(client.IsConnected());
}
