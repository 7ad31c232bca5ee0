#pragma once

#include "platform/clock.h"
#include "platform/event_loop.h"

namespace testsupport {

template <typename Pred>
bool RunLoopUntil(Pred done, int limitMs) {
    auto& loop = platform::EventLoop::Current();
    const auto deadline = platform::TickCount64() + static_cast<std::uint64_t>(limitMs);
    while (!done()) {
        const auto now = platform::TickCount64();
        if (now >= deadline)
            return done();
        loop.WaitForInput(static_cast<int>(std::min<std::uint64_t>(deadline - now, 50)));
        loop.ProcessPending();
    }
    return true;
}

} // namespace testsupport
