// A blocking send on a worker thread (MultiThreaded) ended from another thread: by the quit
// message of the worker's loop, by the component's terminated flag, or by the application
// ending; and the quit message ending nested waits. scripts/test.sh runs these under
// ThreadSanitizer too.

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "smtp/sync_client.h"
#include "support/scripted_peer.h"
#include "support/sync_setup.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace smtp;
using testsupport::ScriptedPeer;

namespace {

constexpr const char* kOpening = "S: 220 peer ready\n"
                                 "C: EHLO client.test\n"
                                 "S: 250 peer\n";

std::uint64_t Now() {
    return platform::TickCount64();
}

void Configure(TSyncSmtpCli& c, const ScriptedPeer& peer) {
    testsupport::AimAtPeer(c, peer);
    // Far beyond what the ending may take; a bound still, should the ending be missed.
    c.SetTimeout(10);
}

struct EndCase {
    const char* name;
    // Runs on the main thread while the worker's send is under way.
    std::function<void(TSyncSmtpCli& worker, platform::EventLoop& workerLoop)> end;
    // From the word to the worker's return; a wait asleep looks at the flags once a second.
    std::uint64_t maxMs;
    bool terminated; // the client is left terminated
};

class WorkerThreadEnd : public ::testing::TestWithParam<EndCase> {
protected:
    void TearDown() override { platform::Application::Current().SetTerminating(false); }
};

TEST_P(WorkerThreadEnd, ABlockingSendEndsAtAWordFromTheMainThread) {
    const EndCase& c = GetParam();
    // The peer takes what fits in the system's buffers and then reads no more: the send stalls
    // half-way.
    ScriptedPeer peer(std::string(kOpening) + "C: MAIL FROM:<sender@example.org>\nS: 250 ok\n"
                                              "C: RCPT TO:<rcpt@example.org>\nS: 250 ok\n"
                                              "C: DATA\nS: 354 go\nW: 30000\n");
    std::atomic<bool> sending{false};
    std::atomic<TSyncSmtpCli*> client{nullptr};
    std::atomic<platform::EventLoop*> loop{nullptr};
    bool opened = false, result = true, terminated = false, connected = true;
    std::string text;
    std::uint64_t returnedAt = 0;
    std::thread worker([&] {
        TSyncSmtpCli cli;
        Configure(cli, peer);
        cli.SetMultiThreaded(true);
        cli.SetMailMessage(std::vector<std::string>(2000, std::string(78, 'x')));
        opened = cli.ConnectSync() && cli.EhloSync();
        if (!opened) {
            text = cli.ErrorMessage();
            sending = true;
            return;
        }
        cli.OnMessageDataSent = [&](TCustomSmtpClient*, int) { sending = true; };
        loop = &platform::EventLoop::Current();
        client = &cli;
        result = cli.MailSync();
        returnedAt = Now();
        text = cli.ErrorMessage();
        terminated = cli.Terminated();
        connected = cli.IsConnected();
    });
    for (int i = 0; i < 1000 && !sending; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sending.load()) << "the send never started";
    if (!opened) {
        worker.join();
        FAIL() << text;
    }
    // Let the worker settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t word = Now();
    c.end(*client.load(), *loop.load());
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(text, kTimeoutText);
    EXPECT_LT(returnedAt - word, c.maxMs);
    EXPECT_EQ(terminated, c.terminated);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(peer.ScriptDone()) << "the message went through after all";
}

const EndCase kEndCases[] = {
    // The quit message wakes the worker's wait at once.
    {"QuitMessage", [](TSyncSmtpCli&, platform::EventLoop& loop) { loop.PostQuit(); }, 900, true},
    {"TerminatedFlag",
     [](TSyncSmtpCli& client, platform::EventLoop&) { client.SetTerminated(true); }, 2500, true},
    {"ApplicationEnding",
     [](TSyncSmtpCli&, platform::EventLoop&) {
         platform::Application::Current().SetTerminating(true);
     },
     2500, false},
};

INSTANTIATE_TEST_SUITE_P(Blocking, WorkerThreadEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The quit message ends every blocking wait of the thread, the nested ones and the one they run
// in; taken by the outermost, it leaves the thread's next wait alone.
TEST(WorkerThreadQuit, EndsNestedWaitsAndIsThenGone) {
    ScriptedPeer outerPeer("S: 220 outer\nC: EHLO client.test\nS: 250-first\nW: 20000\n");
    ScriptedPeer innerPeer("S: 220 inner\nC: EHLO client.test\nW: 20000\n");
    TSyncSmtpCli outer, inner;
    Configure(outer, outerPeer);
    Configure(inner, innerPeer);
    bool innerResult = true;
    std::string innerText;
    outer.OnResponse = [&](TCustomSmtpClient*, const std::string& line) {
        if (line != "250-first")
            return;
        platform::EventLoop::Current().AddTimer(200,
                                                [] { platform::EventLoop::Current().PostQuit(); });
        innerResult = inner.ConnectSync() && inner.EhloSync();
        innerText = inner.ErrorMessage();
    };
    ASSERT_TRUE(outer.ConnectSync());
    const std::uint64_t start = Now();
    EXPECT_FALSE(outer.EhloSync());
    EXPECT_LT(Now() - start, 10000u); // the quit, not the peers' 20 s pauses, ended it
    EXPECT_FALSE(innerResult);
    EXPECT_EQ(innerText, kTimeoutText);
    EXPECT_TRUE(inner.Terminated());
    EXPECT_EQ(outer.ErrorMessage(), kTimeoutText);
    EXPECT_TRUE(outer.Terminated());
    outer.OnResponse = nullptr;

    ScriptedPeer next("S: 220 next\nC: EHLO client.test\nS: 250 ok\n");
    TSyncSmtpCli later;
    Configure(later, next);
    EXPECT_TRUE(later.ConnectSync() && later.EhloSync()) << later.ErrorMessage();
    later.Abort();
    EXPECT_TRUE(next.Finish().empty());
}

} // namespace
