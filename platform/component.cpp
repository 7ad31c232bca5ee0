#include "platform/component.h"

#include "platform/event_loop.h"

namespace platform {

Component::Component()
    : loop_(&EventLoop::Current()), alive_(std::make_shared<std::atomic<bool>>(true)) {}

Component::~Component() {
    alive_->store(false);
}

unsigned Component::AllocateMsg() {
    // Above the range of fixed message numbers, like registered window messages.
    static std::atomic<unsigned> next{0xC000};
    return next.fetch_add(1);
}

void Component::PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    loop_->Post([alive, this, msg, wParam, lParam] {
        if (!alive->load())
            return;
        Guard([&] { WndProc(msg, wParam, lParam); });
    });
}

void Component::ThreadAttach() {
    loop_ = &EventLoop::Current();
}

void Component::WndProc(unsigned, std::uintptr_t, std::intptr_t) {}

void Component::HandleBackgroundException(const std::exception& e) {
    bool canClose = true;
    // Nothing may escape into the loop: a failing fault handler is as good as none.
    try {
        if (OnBgException)
            OnBgException(this, e, canClose);
    } catch (...) {
    }
    if (!canClose)
        return;
    try {
        AbortOnFault();
    } catch (...) {
    }
}

} // namespace platform
