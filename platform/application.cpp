/*
 * Keeps the installed application object of the process and supplies the default one, which drives
 * the thread's EventLoop.
 */
#include "platform/application.h"

#include "platform/event_loop.h"

#include <atomic>
#include <climits>

namespace platform {

namespace {
std::atomic<Application*> installed{nullptr};
} // namespace

Application& Application::Current() {
    if (Application* app = installed.load())
        return *app;
    // When nothing is installed, one default object is made on first use and kept for the life of
    // the process.
    static DefaultApplication fallback;
    return fallback;
}

void Application::Install(Application* app) {
    installed.store(app);
}

void DefaultApplication::ProcessMessages() {
    EventLoop::Current().ProcessPending();
}

void DefaultApplication::WaitForInput(unsigned ms) {
    // Clamps the wait to int, so 4294967295 ms becomes INT_MAX.
    EventLoop::Current().WaitForInput(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

} // namespace platform
