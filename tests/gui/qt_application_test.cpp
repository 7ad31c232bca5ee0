// The window program's application object: the platform loop rides on Qt's, a wait sleeps until
// either has input, and closing the main window makes the application terminating.

#include "app/main_window.h"
#include "app/qt_application.h"
#include "platform/clock.h"
#include "platform/event_loop.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

platform::Application& App() {
    return platform::Application::Current();
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class QtApplicationTest : public testing::Test {
protected:
    void TearDown() override { App().SetTerminating(false); }
};

TEST_F(QtApplicationTest, IsTheProcessApplicationObject) {
    EXPECT_NE(dynamic_cast<TQtApplication*>(&App()), nullptr);
}

TEST_F(QtApplicationTest, PlatformLoopRunsUnderQtsEventLoop) {
    bool ran = false;
    platform::EventLoop::Current().Post([&] { ran = true; });
    // Qt's own loop, knowing nothing of ours.
    QTimer::singleShot(2000, qApp, [] { qApp->exit(1); });
    platform::EventLoop::Current().Post([] { qApp->exit(0); });
    EXPECT_EQ(qApp->exec(), 0);
    EXPECT_TRUE(ran);
}

TEST_F(QtApplicationTest, WaitEndsWhenEitherLoopHasInputAndNeverSpins) {
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::uint64_t maxMs;
    } cases[] = {
        {"platform timer", [] { platform::EventLoop::Current().AddTimer(100, [] {}); }, 4000},
        {"platform post from a Qt timer",
         [] { QTimer::singleShot(100, qApp, [] { platform::EventLoop::Current().Post([] {}); }); },
         4000},
        {"Qt timer", [] { QTimer::singleShot(100, qApp, [] {}); }, 4000},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        App().ProcessMessages();
        c.arm();
        const std::uint64_t start = platform::TickCount64();
        App().WaitForInput(5000); // missing the input would sleep all of it
        EXPECT_LT(platform::TickCount64() - start, c.maxMs);
        App().ProcessMessages();
    }

    // Nothing to do: it sleeps for the whole limit instead of polling.
    App().ProcessMessages();
    const double cpuBefore = CpuSeconds();
    const std::uint64_t start = platform::TickCount64();
    App().WaitForInput(400);
    const std::uint64_t slept = platform::TickCount64() - start;
    EXPECT_GE(slept, 350u);
    EXPECT_LT(CpuSeconds() - cpuBefore, 0.1);
}

TEST_F(QtApplicationTest, NestedWaitInsideAPlatformTaskStillServesThePlatformLoop) {
    // A task of our loop (run through Qt's socket notifier) waits for another task of our
    // loop, as a blocking send started from a socket event would.
    bool innerRan = false, outerDone = false;
    platform::EventLoop::Current().Post([&] {
        platform::EventLoop::Current().AddTimer(50, [&] { innerRan = true; });
        const std::uint64_t start = platform::TickCount64();
        while (!innerRan && platform::TickCount64() - start < 5000) {
            App().WaitForInput(1000);
            App().ProcessMessages();
        }
        outerDone = true;
    });
    const std::uint64_t start = platform::TickCount64();
    while (!outerDone && platform::TickCount64() - start < 10000) {
        App().WaitForInput(1000);
        App().ProcessMessages();
    }
    EXPECT_TRUE(innerRan);
    EXPECT_TRUE(outerDone);
    EXPECT_LT(platform::TickCount64() - start, 1500u);
}

TEST_F(QtApplicationTest, ClosingTheMainWindowMakesItTerminating) {
    auto& app = static_cast<TQtApplication&>(App());
    TForm4 other, main;
    app.SetMainForm(&main);
    other.show();
    main.show();
    other.close();
    EXPECT_FALSE(App().Terminating());
    main.close();
    EXPECT_TRUE(App().Terminating());
}

} // namespace
