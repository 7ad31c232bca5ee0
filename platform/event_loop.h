#pragma once
// The thread's message queue: epoll for descriptors, an eventfd for posted messages, a timerfd
// for timers. One per thread, made on first use. Its epoll descriptor is itself pollable, which is
// how another loop (the window's) embeds it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <unordered_map>

namespace platform {

class EventLoop {
public:
    using FdCallback = std::function<void(std::uint32_t epollEvents)>;
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    // The loop of the calling thread.
    static EventLoop& Current();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Pollable descriptor: readable whenever ProcessPending would have something to do.
    int Fd() const { return epollFd_; }

    // Watches fd for the given epoll events (EPOLLIN, EPOLLOUT, ...); a second call replaces the
    // mask and callback. Unwatch is safe from inside the fd's own callback.
    void Watch(int fd, std::uint32_t events, FdCallback callback);
    void Unwatch(int fd);

    // One-shot timer, run from ProcessPending after at least `ms` milliseconds.
    TimerId AddTimer(std::uint64_t ms, Task task);
    void CancelTimer(TimerId id);

    // Queues a task; any thread may call it. Tasks run in the order they were posted.
    void Post(Task task);

    // Sleeps until a descriptor, a timer or a posted task is ready, or `timeoutMs` passed
    // (negative: no limit). Dispatches nothing. True when something is ready.
    bool WaitForInput(int timeoutMs);

    // Dispatches what is ready now: descriptor events, due timers, and the posted tasks that were
    // queued before it started (tasks they post wait for the next call). Never sleeps.
    void ProcessPending();

private:
    EventLoop();
    void ArmTimerFd();
    void DrainWakeFd();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    int timerFd_ = -1;

    struct Watcher {
        std::shared_ptr<FdCallback> callback;
        std::uint32_t events = 0;
    };
    std::unordered_map<int, Watcher> watchers_;

    struct Timer {
        std::uint64_t due;
        Task task;
    };
    std::multimap<std::uint64_t, TimerId> timerOrder_;
    std::unordered_map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;

    std::mutex postMutex_;
    std::deque<Task> posted_;
};

} // namespace platform
