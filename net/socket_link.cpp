#include "net/socket_link.h"

#include "platform/event_loop.h"

#include <unistd.h>

namespace platform {

void SocketLink::Raise(int code, const std::string& msg) {
    s.lastError_ = code;
    throw ESocketException(msg, code);
}

bool SocketLink::Fire(TWSocket::ErrEvent TWSocket::*event, int code) {
    TWSocket::ErrEvent fn = s.*event;
    if (!fn)
        return true;
    std::weak_ptr<char> alive = token;
    TWSocket* self = &s;
    self->Guard([&] { fn(self, static_cast<std::uint16_t>(code)); });
    return !alive.expired();
}

void SocketLink::Post(std::function<void()> task) {
    std::weak_ptr<char> alive = token;
    s.Loop().Post([alive, task = std::move(task)] {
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
    EventLoop& loop = s.Loop();
    if (!force && watchLoop_ == &loop && mask == watchMask_)
        return;
    if (watchLoop_ && watchLoop_ != &loop)
        watchLoop_->Unwatch(fd);
    loop.Watch(fd, mask, [this](std::uint32_t ev) { OnEvents(ev); });
    watchLoop_ = &loop;
    watchMask_ = mask;
}

} // namespace platform
