// The time limit of a blocking send counts from the last message line handed over, also when
// lines go out in batches: a handler that is slow in total but quick for every single line
// never meets the limit.

#include "smtp/sync_client.h"
#include "support/scripted_peer.h"
#include "support/sync_setup.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace smtp;

namespace {

TEST(SyncSlowLines, EachLineWithinTheTimeoutKeepsTheSendGoing) {
    testsupport::ScriptedPeer peer("S: 220 peer ready\nC: DATA\nS: 354 go ahead\nD:\nS: 250 ok\n");
    TSyncSmtpCli client;
    testsupport::AimAtPeer(client, peer);
    client.SetTimeout(1);
    // 300 short lines, 6 ms each: about twice the time limit in all.
    constexpr int kLines = 300;
    client.OnGetData = [](TCustomSmtpClient*, int n, char* line, int maxLen, bool& more) {
        if (n > kLines) {
            more = false;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(6));
        std::snprintf(line, static_cast<std::size_t>(maxLen), "line %d", n);
    };
    ASSERT_TRUE(client.ConnectSync()) << client.ErrorMessage();
    EXPECT_TRUE(client.DataSync()) << client.ErrorMessage();
    client.Abort();
    EXPECT_TRUE(peer.Finish().empty());
    EXPECT_NE(peer.Data().find("line 300\r\n"), std::string::npos);
}

} // namespace
