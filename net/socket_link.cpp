/*
 * Descriptor upkeep shared by a socket's jobs: raising errors, posting tasks that die with the
 * socket, and keeping a single watch of the descriptor on the socket's current loop.
 */
#include "net/socket_link.h"

#include "platform/event_loop.h"

#include <unistd.h>

namespace net {

void SocketLink::Raise(int code, const std::string& msg) {
    lastError = code;
    throw ESocketException(msg, code);
}

void SocketLink::Post(std::function<void()> task) {
    // Once the socket is destroyed its token expires, and tasks it queued are skipped.
    std::weak_ptr<char> alive = token;
    Loop().Post([alive, task = std::move(task)] {
        if (!alive.expired())
            task();
    });
}

void SocketLink::ReleaseFd() {
    if (fd < 0)
        return;
    if (watchLoop_)
        watchLoop_->Unwatch(fd);
    close(fd);
    fd = -1;
    watchLoop_ = nullptr;
    watchMask_ = 0;
}

void SocketLink::Watch(std::uint32_t mask, bool force) {
    platform::EventLoop& loop = Loop();
    // An unchanged loop and mask need no new registration unless forced.
    if (!force && watchLoop_ == &loop && mask == watchMask_)
        return;
    if (watchLoop_ && watchLoop_ != &loop)
        watchLoop_->Unwatch(fd);
    loop.Watch(fd, mask, [this](std::uint32_t ev) { OnEvents(ev); });
    watchLoop_ = &loop;
    watchMask_ = mask;
}

} // namespace net
