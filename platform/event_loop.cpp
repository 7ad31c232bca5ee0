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

int EventLoop::Fd() {
    if (!polledOutside_.exchange(true)) {
        // Posts queued so far did not signal; the outer loop must see them.
        std::lock_guard<std::mutex> lock(postMutex_);
        if (!posted_.empty())
            Signal();
    }
    return epollFd_;
}

EventLoop::TimerId EventLoop::AddTimer(std::uint64_t ms, Task task) {
    TimerId id = nextTimer_++;
    std::uint64_t due = TickCount64() + ms;
    timers_.emplace(std::make_pair(due, id), std::move(task));
    timerDueById_.emplace(id, due);
    ArmTimerFd();
    return id;
}

void EventLoop::CancelTimer(TimerId id) {
    auto it = timerDueById_.find(id);
    if (it == timerDueById_.end())
        return;
    timers_.erase(std::make_pair(it->second, id));
    timerDueById_.erase(it);
    ArmTimerFd();
}

void EventLoop::ArmTimerFd() {
    const bool want = !timers_.empty();
    const std::uint64_t due = want ? timers_.begin()->first.first : 0;
    if (want == timerArmed_ && (!want || due == timerDue_))
        return;
    itimerspec due_at{};
    if (want) {
        // Absolute monotonic time; a due time already passed makes the descriptor readable at
        // once, which is what a zero-delay timer needs.
        due_at.it_value.tv_sec = static_cast<time_t>(due / 1000);
        due_at.it_value.tv_nsec = static_cast<long>((due % 1000) * 1000000);
        if (due_at.it_value.tv_sec == 0 && due_at.it_value.tv_nsec == 0)
            due_at.it_value.tv_nsec = 1;
    }
    // Setting it also clears an expiry not yet read.
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &due_at, nullptr);
    timerArmed_ = want;
    timerDue_ = due;
}

// Called with postMutex_ held.
void EventLoop::Signal() {
    if (signalled_)
        return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    signalled_ = true;
}

bool EventLoop::HasPosted() {
    std::lock_guard<std::mutex> lock(postMutex_);
    return !posted_.empty();
}

void EventLoop::Post(Task task) {
    std::lock_guard<std::mutex> lock(postMutex_);
    posted_.push_back(Posted{nextSeq_++, std::move(task)});
    // The own thread is not asleep: its next WaitForInput sees the queue. Only another thread,
    // or an outer loop polling Fd(), needs the descriptor.
    if (std::this_thread::get_id() != owner_ || polledOutside_.load(std::memory_order_relaxed))
        Signal();
}

void EventLoop::PostQuit() {
    // A message like any other: what was posted before it is dispatched first.
    Post([this] { quit_ = true; });
}

bool EventLoop::WaitForInput(int timeoutMs) {
    if (HasPosted())
        return true;
    // Whatever ends the sleep, the next round polls the descriptors.
    pollNext_ = true;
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
    if (pollNext_ || ++roundsSincePoll_ >= kPollEvery || !HasPosted()) {
        pollNext_ = false;
        roundsSincePoll_ = 0;
        DispatchFdEvents();
    }
    RunDueTimers();
    RunPostedTasks();
}

void EventLoop::DispatchFdEvents() {
    epoll_event events[64];
    int n = epoll_wait(epollFd_, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        auto serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        if (serial == 0) {
            // The wake descriptor is read once the queue is empty; an expired timer descriptor
            // is read here (and is disarmed then), its timers run from the table below.
            if (fd == timerFd_) {
                std::uint64_t expiries;
                if (read(timerFd_, &expiries, sizeof expiries) > 0)
                    timerArmed_ = false;
            }
            continue;
        }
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
    // Re-armed on every exit, also when a task throws, so the remaining timers still signal;
    // that costs a system call only when the earliest timer changed.
    struct Rearm {
        EventLoop* loop;
        ~Rearm() { loop->ArmTimerFd(); }
    } rearm{this};
    if (timers_.empty())
        return;
    const std::uint64_t now = TickCount64();
    // Timers added while this round runs wait for the next one, even with zero delay.
    const TimerId limit = nextTimer_;
    for (;;) {
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > now || it->first.second >= limit)
            break;
        Task task = std::move(it->second);
        timerDueById_.erase(it->first.second);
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
    // The eventfd is read once when the queue has run empty (also when a task throws), not
    // after every task: tasks that post the next one keep it signalled without a system call.
    struct Quiet {
        EventLoop* loop;
        ~Quiet() {
            std::lock_guard<std::mutex> lock(loop->postMutex_);
            if (loop->signalled_ && loop->posted_.empty()) {
                std::uint64_t value;
                [[maybe_unused]] auto n = read(loop->wakeFd_, &value, sizeof value);
                loop->signalled_ = false;
            }
        }
    } quiet{this};
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(postMutex_);
            if (posted_.empty() || posted_.front().seq >= limit)
                break;
            task = std::move(posted_.front().task);
            posted_.pop_front();
        }
        task();
    }
}

} // namespace platform
