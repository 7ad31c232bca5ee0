#pragma once
// The thread's message queue: epoll for descriptors, an eventfd for posted messages, a timerfd
// for timers. One per thread, made on first use. Its epoll descriptor is itself pollable, which is
// how another loop (the window's) embeds it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
    void DrainFd(int fd);
    void DispatchFdEvents();
    void RunDueTimers();
    void RunPostedTasks();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    int timerFd_ = -1;

    struct Watcher {
        std::shared_ptr<FdCallback> callback;
        std::uint32_t events = 0;
        // Tells a stale epoll event (from a replaced or removed watch) from the current one.
        std::uint32_t serial = 0;
    };
    std::unordered_map<int, Watcher> watchers_;
    std::uint32_t nextSerial_ = 1;

    // Ordered by (due time, id) so that timers due together run in the order they were added.
    std::map<std::pair<std::uint64_t, TimerId>, Task> timers_;
    std::unordered_map<TimerId, std::uint64_t> timerDue_;
    TimerId nextTimer_ = 1;

    struct Posted {
        std::uint64_t seq;
        Task task;
    };
    std::mutex postMutex_;
    std::deque<Posted> posted_;
    std::uint64_t nextSeq_ = 0;
};

} // namespace platform
