#pragma once
// Component base: stands for a hidden message window. It owns its notification ids, receives the
// messages posted to it through the thread's EventLoop, drops them once destroyed, and catches
// exceptions that escape its handlers (the background-fault path).

#include "platform/exception.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace platform {

class EventLoop;

class Component {
public:
    using BgExceptionEvent =
        std::function<void(Component* sender, const std::exception& e, bool& canClose)>;

    Component();
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // A fresh private notification id, unique in the process (like a registered window message).
    static unsigned AllocateMsg();

    // Queues `msg` for this component's WndProc on the loop of the thread that owns it. Any
    // thread may post; a message posted to a component that is destroyed before it is handled is
    // dropped.
    void PostMessage(unsigned msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    // Thread whose loop receives this component's messages (the creating thread, until moved).
    EventLoop& Loop() const { return *loop_; }
    // Moves the message window to the calling thread's loop.
    virtual void ThreadAttach();

    // Ends a blocking wait of this component; any thread may set it (a wait asleep notices it
    // within a second; the loop's quit message, EventLoop::PostQuit, ends it at once).
    bool Terminated() const { return terminated_.load(); }
    void SetTerminated(bool value) { terminated_.store(value); }
    bool MultiThreaded() const { return multiThreaded_; }
    virtual void SetMultiThreaded(bool value) { multiThreaded_ = value; }

    BgExceptionEvent OnBgException;

    // Runs `fn`; an exception of any type escaping it takes the background-fault path.
    template <typename F>
    void Guard(F&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            HandleBackgroundException(e);
        } catch (...) {
            // Whatever a handler throws must not escape into the loop and skip the abort.
            HandleBackgroundException(Exception("Unknown exception"));
        }
    }

protected:
    // Receives the posted messages; runs inside Guard.
    virtual void WndProc(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);
    // Fires OnBgException (CanClose starts true); when it stays true, calls AbortOnFault.
    virtual void HandleBackgroundException(const std::exception& e);
    // What a fault does when the handler lets it close the component; must not throw.
    virtual void AbortOnFault() {}

private:
    EventLoop* loop_;
    // Shared with queued messages, which check it before delivery.
    std::shared_ptr<std::atomic<bool>> alive_;
    std::atomic<bool> terminated_{false};
    bool multiThreaded_ = false;
};

} // namespace platform
