// Texts that quote a caller's value reach ErrorMessage, the trace and the exception with the
// value's control characters escaped: a value cannot split the log into lines or hide text in it.

#include "smtp/body.h"
#include "smtp/client_core.h"
#include "support/client_probe.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>
#include <string>

using namespace smtp;
using testsupport::ClientProbe;

namespace {

bool HasControl(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// CR, LF and NUL never get this far (Connect refuses them); other control characters do.
TEST(CallerText, ProxyRefusalOfTheHostShowsItEscaped) {
    TCustomSmtpClient client;
    ClientProbe probe(client);
    client.SetHost("mail\x1b[2J\t.example");
    client.SetPort("25");
    client.SetProxyType(TSmtpProxyType::smtpHttpProxy);
    client.SetProxyServer("127.0.0.1");
    client.SetProxyPort(std::to_string(testsupport::UnusedPort()));
    client.Connect();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(
        client.ErrorMessage(),
        R"(500 Connect error - HTTP tunnel: invalid host name 'mail\x1B[2J\t.example' (#21000))");
    EXPECT_FALSE(HasControl(client.LastResponse())) << client.LastResponse();
    for (const std::string& line : probe.display)
        EXPECT_FALSE(HasControl(line)) << line;
}

TEST(CallerText, MissingFileIsNamedEscaped) {
    TSmtpCli client;
    try {
        client.SetEmailFiles({"/nonexistent/a\tb\r\nc.txt"});
        ADD_FAILURE() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), R"(File not found '/nonexistent/a\tb\r\nc.txt')");
    }
}

} // namespace
