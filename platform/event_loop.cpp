#include "platform/event_loop.h"

#include "platform/clock.h"

#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

// epoll_event.data carries the watcher's serial in the upper half and the descriptor in the
// lower; serial 0 marks the loop's own wake and timer descriptors.
std::uint64_t PackData(int fd, std::uint32_t serial) {
    return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

EventLoop& EventLoop::Current() {
    thread_local EventLoop loop;
    return loop;
}

EventLoop::EventLoop() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        ThrowErrno("epoll_create1");
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        ThrowErrno("eventfd");
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0)
        ThrowErrno("timerfd_create");
    for (int fd : {wakeFd_, timerFd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = PackData(fd, 0);
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) < 0)
            ThrowErrno("epoll_ctl");
    }
}

EventLoop::~EventLoop() {
    for (int fd : {timerFd_, wakeFd_, epollFd_})
        if (fd >= 0)
            close(fd);
}

void EventLoop::Watch(int fd, std::uint32_t events, FdCallback callback) {
    Watcher w;
    w.callback = std::make_shared<FdCallback>(std::move(callback));
    w.events = events;
    w.serial = nextSerial_++;
    if (nextSerial_ == 0)
        nextSerial_ = 1;

    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = PackData(fd, w.serial);
    // The map may be stale when a descriptor was closed without Unwatch (epoll forgets closed
    // descriptors), so fall back between ADD and MOD.
    int op = watchers_.count(fd) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epollFd_, op, fd, &ev) < 0) {
        if (op == EPOLL_CTL_MOD && errno == ENOENT)
            op = EPOLL_CTL_ADD;
        else if (op == EPOLL_CTL_ADD && errno == EEXIST)
            op = EPOLL_CTL_MOD;
        else
            ThrowErrno("epoll_ctl");
        if (epoll_ctl(epollFd_, op, fd, &ev) < 0)
            ThrowErrno("epoll_ctl");
    }
    watchers_[fd] = std::move(w);
}

void EventLoop::Unwatch(int fd) {
    if (watchers_.erase(fd) == 0)
        return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::AddTimer(std::uint64_t ms, Task task) {
    TimerId id = nextTimer_++;
    std::uint64_t due = TickCount64() + ms;
    timers_.emplace(std::make_pair(due, id), std::move(task));
    timerDue_.emplace(id, due);
    ArmTimerFd();
    return id;
}

void EventLoop::CancelTimer(TimerId id) {
    auto it = timerDue_.find(id);
    if (it == timerDue_.end())
        return;
    timers_.erase(std::make_pair(it->second, id));
    timerDue_.erase(it);
    ArmTimerFd();
}

void EventLoop::ArmTimerFd() {
    itimerspec due_at{};
    if (!timers_.empty()) {
        // Absolute monotonic time; a due time already passed makes the descriptor readable at
        // once, which is what a zero-delay timer needs.
        std::uint64_t due = timers_.begin()->first.first;
        due_at.it_value.tv_sec = static_cast<time_t>(due / 1000);
        due_at.it_value.tv_nsec = static_cast<long>((due % 1000) * 1000000);
        if (due_at.it_value.tv_sec == 0 && due_at.it_value.tv_nsec == 0)
            due_at.it_value.tv_nsec = 1;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &due_at, nullptr);
}

void EventLoop::DrainFd(int fd) {
    std::uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {
    }
}

void EventLoop::Post(Task task) {
    std::lock_guard<std::mutex> lock(postMutex_);
    bool wasEmpty = posted_.empty();
    posted_.push_back(Posted{nextSeq_++, std::move(task)});
    // The eventfd is signalled exactly while the queue is not empty.
    if (wasEmpty) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    }
}

bool EventLoop::WaitForInput(int timeoutMs) {
    std::uint64_t start = TickCount64();
    for (;;) {
        epoll_event ev;
        int n = epoll_wait(epollFd_, &ev, 1, timeoutMs);
        if (n >= 0)
            return n > 0;
        if (errno != EINTR)
            return false;
        if (timeoutMs > 0) {
            std::uint64_t spent = TickCount64() - start;
            if (spent >= static_cast<std::uint64_t>(timeoutMs))
                return false;
            timeoutMs -= static_cast<int>(spent);
            start += spent;
        }
    }
}

void EventLoop::ProcessPending() {
    DispatchFdEvents();
    RunDueTimers();
    RunPostedTasks();
}

void EventLoop::DispatchFdEvents() {
    epoll_event events[64];
    int n = epoll_wait(epollFd_, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        auto serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        if (serial == 0)
            continue;
        // Looked up afresh for each event: an earlier callback of this round may have removed
        // or replaced this watch.
        auto it = watchers_.find(fd);
        if (it == watchers_.end() || it->second.serial != serial)
            continue;
        std::shared_ptr<FdCallback> callback = it->second.callback;
        (*callback)(events[i].events);
    }
}

void EventLoop::RunDueTimers() {
    DrainFd(timerFd_);
    // Re-armed on every exit, also when a task throws, so the remaining timers still signal.
    struct Rearm {
        EventLoop* loop;
        ~Rearm() { loop->ArmTimerFd(); }
    } rearm{this};
    const std::uint64_t now = TickCount64();
    // Timers added while this round runs wait for the next one, even with zero delay.
    const TimerId limit = nextTimer_;
    for (;;) {
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > now || it->first.second >= limit)
            break;
        Task task = std::move(it->second);
        timerDue_.erase(it->first.second);
        timers_.erase(it);
        task();
    }
}

void EventLoop::RunPostedTasks() {
    std::uint64_t limit;
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        limit = nextSeq_;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(postMutex_);
            if (posted_.empty() || posted_.front().seq >= limit)
                break;
            task = std::move(posted_.front().task);
            posted_.pop_front();
            if (posted_.empty())
                DrainFd(wakeFd_);
        }
        task();
    }
}

} // namespace platform
