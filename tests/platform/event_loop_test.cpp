/*
 * Tests for the per-thread EventLoop, for Component messaging and for Application. The loop tests
 * drive rounds by hand through Post, ProcessPending, WaitForInput, Watch and AddTimer. They treat
 * the loop's descriptor, checked with a zero-timeout poll, as the sign that work is pending. Tests
 * that share the test thread's loop call Settle first, so leftovers from earlier tests do not leak
 * in. Tests that need their own loop run on a new thread through InOwnLoop, and Watchdog posts an
 * empty task to break a wait that would otherwise block.
 */
#include "platform/application.h"
#include "platform/component.h"
#include "platform/event_loop.h"
#include "support/loop_util.inl"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::Component;
using platform::EventLoop;

namespace {

// A zero timeout makes poll a non-blocking check; this is true only when poll reports the one
// descriptor and POLLIN is among its returned events.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Runs rounds until nothing is ready, so each test starts from a quiet loop.
void Settle() {
    auto& loop = EventLoop::Current();
    // The cap of 100 rounds keeps a loop whose tasks keep reposting from hanging the test.
    for (int i = 0; i < 100 && Readable(loop.Fd()); ++i)
        loop.ProcessPending();
}

// Each Fill writes one byte, so a watch callback that reads one byte drains the pipe again.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        close(r);
        close(w);
    }
    void Fill() { ASSERT_EQ(write(w, "x", 1), 1); }
};

// Runs `body` on a thread of its own, with a loop that an outer loop polls or not (asking for
// its descriptor is what tells the loop that it is polled from outside).
template <typename F>
void InOwnLoop(bool polledOutside, F body) {
    // Capturing by reference is fine because the thread is joined before InOwnLoop returns; body
    // runs against the new thread's Current loop, not the test thread's.
    std::thread t([&] {
        // The returned descriptor is discarded; only the call itself matters.
        if (polledOutside)
            EventLoop::Current().Fd();
        body(EventLoop::Current());
    });
    t.join();
}

// Ends a wait from another thread after `ms`, unless dismissed first; tells whether it had to.
class Watchdog {
public:
    // The thread waits up to ms for dismissal; wait_for with a predicate returns false only when
    // the time ran out with dismissed_ still false.
    Watchdog(EventLoop& loop, int ms)
        : thread_([this, &loop, ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return dismissed_; })) {
                  fired_ = true;
                  // The task does nothing; its presence in the queue is what ends a blocked
                  // WaitForInput.
                  loop.Post([] {});
              }
          }) {}
    // Dismissing here joins the thread even when a failed ASSERT leaves the test body early.
    ~Watchdog() { Dismiss(); }
    // True when the watchdog had to end the wait.
    bool Dismiss() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dismissed_ = true;
        }
        cv_.notify_all();
        // The joinable check lets the destructor call Dismiss again after an explicit call without
        // joining twice.
        if (thread_.joinable())
            thread_.join();
        // Read after the join, so the thread's write to fired_ is complete.
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool dismissed_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// Task "c" is posted while the first round runs, so it waits for the next round even though "b"
// was queued after "a".
TEST(EventLoopTest, TasksPostedDuringDispatchWaitForTheNextRound) {
    Settle();
    auto& loop = EventLoop::Current();
    std::vector<std::string> log;
    loop.Post([&] {
        log.push_back("a");
        loop.Post([&] { log.push_back("c"); });
    });
    loop.Post([&] { log.push_back("b"); });
    EXPECT_TRUE(Readable(loop.Fd()));

    loop.ProcessPending();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(Readable(loop.Fd())) << "the deferred task must keep the loop readable";

    loop.ProcessPending();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    // After the second round the queue is empty, so the descriptor must no longer be readable.
    EXPECT_FALSE(Readable(loop.Fd()));
}

// The nested ProcessPending inside task 1 must run the already queued 2 and 3 before 4, which was
// posted during the outer round.
TEST(EventLoopTest, NestedDispatchKeepsPostingOrder) {
    Settle();
    auto& loop = EventLoop::Current();
    std::vector<int> log;
    loop.Post([&] {
        log.push_back(1);
        loop.Post([&] { log.push_back(4); });
        loop.ProcessPending(); // a handler that pumps messages itself
    });
    loop.Post([&] { log.push_back(2); });
    loop.Post([&] { log.push_back(3); });
    testsupport::RunLoopUntil([&] { return log.size() == 4; }, 1000);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoopTest, PostFromAnotherThreadWakesTheWait) {
    Settle();
    auto& loop = EventLoop::Current();
    bool ran = false;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        loop.Post([&] { ran = true; });
    });
    // The 5000 ms limit is only a bound; the post after about 30 ms should end the wait early with
    // true.
    EXPECT_TRUE(loop.WaitForInput(5000));
    EXPECT_FALSE(ran) << "WaitForInput must not dispatch";
    t.join();
    loop.ProcessPending();
    EXPECT_TRUE(ran);
}

TEST(EventLoopTest, PostFromAnotherThreadWakesTheWaitAlsoWhenNotPolledOutside) {
    // With false, Fd is never requested on this thread, so the cross-thread wakeup must work
    // without the loop being polled from outside.
    InOwnLoop(false, [](EventLoop& loop) {
        bool ran = false;
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            loop.Post([&] { ran = true; });
        });
        EXPECT_TRUE(loop.WaitForInput(5000));
        t.join();
        loop.ProcessPending();
        EXPECT_TRUE(ran);
    });
}

// A post from the loop's own thread never wakes anyone through the kernel; the wait has to see
// it in the queue and return at once, or a blocking call sleeps through its own notification.
TEST(EventLoopTest, OwnPostsEndAWaitAtOnce) {
    struct Case {
        const char* name;
        bool polledOutside;
        bool postedDuringARound; // deferred to the next round rather than posted between rounds
        bool throughApplication; // the way the blocking layer waits
    };
    // Each case combines the loop mode, when the last post was queued and which wait is used.
    const Case cases[] = {
        {"between rounds", false, false, false},
        {"deferred from a round", false, true, false},
        {"application wait", false, true, true},
        {"polled outside", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InOwnLoop(c.polledOutside, [&](EventLoop& loop) {
            std::vector<int> log;
            if (c.postedDuringARound) {
                loop.Post([&] {
                    log.push_back(1);
                    loop.Post([&] { log.push_back(2); });
                });
                loop.ProcessPending();
                ASSERT_EQ(log, std::vector<int>{1});
            } else {
                loop.Post([&] { log.push_back(2); });
            }
            // The watchdog's 5000 ms is shorter than the 10000 ms wait, so a wait that sleeps
            // through the post fails the check below instead of hanging the test.
            Watchdog watchdog(loop, 5000);
            if (c.throughApplication)
                platform::Application::Current().WaitForInput(10000);
            else
                EXPECT_TRUE(loop.WaitForInput(10000));
            EXPECT_FALSE(watchdog.Dismiss()) << "the wait slept through a queued post";
            // In the deferred cases the log already holds 1 from the earlier round; otherwise it
            // is still empty.
            EXPECT_EQ(log.size(), c.postedDuringARound ? 1u : 0u) << "a wait dispatches nothing";
            if (c.throughApplication)
                platform::Application::Current().ProcessMessages();
            else
                loop.ProcessPending();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), 2);
        });
    }
}

// Posted tasks that keep posting keep every round busy; descriptors and timers must still be
// served within a few rounds, not starve.
TEST(EventLoopTest, DescriptorsAndTimersAreServedWhileTasksKeepTheLoopBusy) {
    for (bool polledOutside : {false, true}) {
        SCOPED_TRACE(polledOutside ? "polled outside" : "own loop");
        InOwnLoop(polledOutside, [](EventLoop& loop) {
            Pipe p;
            int fdCalls = 0;
            int timerCalls = 0;
            loop.Watch(p.r, EPOLLIN, [&](std::uint32_t) {
                char ch;
                ASSERT_EQ(read(p.r, &ch, 1), 1);
                ++fdCalls;
            });
            bool busy = true;
            // The chain reposts a copy of itself while busy is set, so every round has a task; it
            // captures itself by reference to do so.
            std::function<void()> chain = [&] {
                if (busy)
                    loop.Post(chain);
            };
            loop.Post(chain);
            // Three rounds put the loop into the steady busy state before the descriptor and timer
            // become ready.
            for (int i = 0; i < 3; ++i)
                loop.ProcessPending();
            p.Fill();
            loop.AddTimer(0, [&] { ++timerCalls; });
            int rounds = 0;
            // The 10 * kPollEvery cap only stops an endless loop; the stricter bound is checked
            // below.
            while ((fdCalls == 0 || timerCalls == 0) && rounds < 10 * EventLoop::kPollEvery) {
                loop.ProcessPending();
                ++rounds;
            }
            EXPECT_EQ(fdCalls, 1);
            EXPECT_EQ(timerCalls, 1);
            EXPECT_LE(rounds, EventLoop::kPollEvery + 1);
            // Clearing busy lets the final round run the last chained task without reposting it.
            busy = false;
            loop.Unwatch(p.r);
            loop.ProcessPending();
        });
    }
}

TEST(EventLoopTest, TimersRunByDueTimeAndCancelledOnesNever) {
    Settle();
    auto& loop = EventLoop::Current();
    std::vector<std::string> log;
    // Added in the order 300, 10, 5; the expected log shows they must run by due time, not by
    // insertion.
    loop.AddTimer(300, [&] { log.push_back("late"); });
    auto cancelled = loop.AddTimer(10, [&] { log.push_back("cancelled"); });
    loop.AddTimer(5, [&] {
        log.push_back("early");
        // Zero delay from inside a timer still waits for the next round.
        loop.AddTimer(0, [&] { log.push_back("chained"); });
    });
    // Cancelled before any round, so "cancelled" must never appear in the log.
    loop.CancelTimer(cancelled);

    // No timer is due right after adding, so the descriptor stays quiet.
    EXPECT_FALSE(Readable(loop.Fd()));
    EXPECT_TRUE(loop.WaitForInput(2000));
    testsupport::RunLoopUntil([&] { return !log.empty(); }, 2000);
    ASSERT_EQ(log, std::vector<std::string>{"early"});
    // The timer descriptor may signal an expiry in the past a moment later, not instantly.
    EXPECT_TRUE(loop.WaitForInput(1000));
    testsupport::RunLoopUntil([&] { return log.size() == 3; }, 2000);
    // The chained zero-delay timer must run before "late", whose delay is 300.
    EXPECT_EQ(log, (std::vector<std::string>{"early", "chained", "late"}));
    EXPECT_FALSE(Readable(loop.Fd()));
}

TEST(EventLoopTest, FdReadableExactlyWhileAWatchedDescriptorIsReady) {
    Settle();
    auto& loop = EventLoop::Current();
    Pipe p;
    int calls = 0;
    loop.Watch(p.r, EPOLLIN, [&](std::uint32_t) {
        char c;
        ASSERT_EQ(read(p.r, &c, 1), 1);
        ++calls;
    });
    // Watching alone does not make the loop readable; only data in the pipe does.
    EXPECT_FALSE(Readable(loop.Fd()));
    p.Fill();
    EXPECT_TRUE(Readable(loop.Fd()));
    loop.ProcessPending();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(Readable(loop.Fd()));
    loop.Unwatch(p.r);
    p.Fill();
    // After Unwatch, data in the pipe no longer shows through the loop's descriptor.
    EXPECT_FALSE(Readable(loop.Fd()));
}

// Both pipes are ready in the same round; the second round checks that the removed watch stays
// silent later as well.
TEST(EventLoopTest, WatchRemovedDuringARoundIsNotCalledInIt) {
    Settle();
    auto& loop = EventLoop::Current();
    Pipe a, b;
    std::vector<int> called;
    // Whichever runs first removes the other; the other must stay silent.
    loop.Watch(a.r, EPOLLIN, [&](std::uint32_t) {
        called.push_back(1);
        loop.Unwatch(a.r);
        loop.Unwatch(b.r);
    });
    loop.Watch(b.r, EPOLLIN, [&](std::uint32_t) {
        called.push_back(2);
        loop.Unwatch(a.r);
        loop.Unwatch(b.r);
    });
    a.Fill();
    b.Fill();
    loop.ProcessPending();
    loop.ProcessPending();
    EXPECT_EQ(called.size(), 1u);
}

TEST(EventLoopTest, CallbackMayReplaceItsOwnWatch) {
    Settle();
    auto& loop = EventLoop::Current();
    Pipe p;
    std::string captured = "first";
    std::vector<std::string> log;
    // captured is copied into the closure; push_back(captured) runs after the inner Watch has
    // replaced this callback, so the string must still be alive.
    loop.Watch(p.r, EPOLLIN, [&, captured](std::uint32_t) {
        // The running callback is destroyed by this call; its captures must survive the round.
        loop.Watch(p.r, EPOLLIN, [&](std::uint32_t) {
            log.push_back("second");
            loop.Unwatch(p.r);
        });
        log.push_back(captured);
    });
    p.Fill();
    testsupport::RunLoopUntil([&] { return log.size() == 2; }, 1000);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

// Records each message's wParam and counts aborts; the flags make WndProc or AbortOnFault throw.
class Recorder : public Component {
public:
    std::vector<std::uintptr_t> got;
    int aborts = 0;
    bool throwInAbort = false;
    bool throwInWndProc = false;

protected:
    void WndProc(unsigned, std::uintptr_t wParam, std::intptr_t) override {
        got.push_back(wParam);
        if (throwInWndProc)
            throw std::runtime_error("boom");
    }
    void AbortOnFault() override {
        ++aborts;
        if (throwInAbort)
            throw std::runtime_error("abort failed");
    }
};

TEST(ComponentTest, MessagesAreDeliveredInOrderAndDroppedAfterDestruction) {
    Settle();
    // Two allocations must yield distinct message ids.
    auto msg = Component::AllocateMsg();
    EXPECT_NE(Component::AllocateMsg(), msg);

    Recorder kept;
    auto gone = std::make_unique<Recorder>();
    auto* goneRaw = gone.get();
    kept.PostMessage(msg, 1);
    goneRaw->PostMessage(msg, 2);
    kept.PostMessage(msg, 3);
    // Message 2 is still queued when its target is destroyed; it must be dropped, not delivered.
    gone.reset();
    Settle();
    EXPECT_EQ(kept.got, (std::vector<std::uintptr_t>{1, 3}));
}

TEST(ComponentTest, ExceptionInHandlerTakesTheBackgroundFaultPath) {
    struct Case {
        bool allowClose;
        bool handlerThrows;
        bool abortThrows;
        int expectedAborts;
    };
    // allowClose is the value the handler writes to canClose; with false no abort is expected.
    const Case cases[] = {
        {true, false, false, 1},
        {false, false, false, 0},
        {true, true, false, 1}, // a failing fault handler does not stop the abort
        {true, false, true, 1}, // nor does a failing abort escape into the loop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.allowClose << c.handlerThrows << c.abortThrows);
        Settle();
        Recorder r;
        r.throwInWndProc = true;
        r.throwInAbort = c.abortThrows;
        std::string seen;
        // The handler checks that the sender is the throwing component and that canClose starts
        // out true.
        r.OnBgException = [&](Component* sender, const std::exception& e, bool& canClose) {
            EXPECT_EQ(sender, &r);
            EXPECT_TRUE(canClose);
            seen = e.what();
            canClose = c.allowClose;
            if (c.handlerThrows)
                throw std::runtime_error("handler failed");
        };
        // WndProc throws "boom" on this message, which must reach OnBgException.
        r.PostMessage(Component::AllocateMsg());
        // No exception may escape the round, even when the handler or the abort throws.
        EXPECT_NO_THROW(Settle());
        EXPECT_EQ(seen, "boom");
        EXPECT_EQ(r.aborts, c.expectedAborts);
    }
}

// The default Application drives this thread's loop: WaitForInput does not dispatch, and
// ProcessMessages does.
TEST(ApplicationTest, DefaultDrivesTheThreadLoopAndInstalledOneWins) {
    Settle();
    auto& app = platform::Application::Current();
    bool ran = false;
    EventLoop::Current().Post([&] { ran = true; });
    app.WaitForInput(1000);
    EXPECT_FALSE(ran);
    app.ProcessMessages();
    EXPECT_TRUE(ran);

    platform::DefaultApplication other;
    platform::Application::Install(&other);
    EXPECT_EQ(&platform::Application::Current(), &other);
    // Installing nullptr must restore the same default object returned before.
    platform::Application::Install(nullptr);
    EXPECT_EQ(&platform::Application::Current(), &app);
}

} // namespace
