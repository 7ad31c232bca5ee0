#pragma once
// The thread's message queue: epoll for descriptors, an in-process queue for posted messages, a
// timerfd for timers. One per thread, made on first use. Its epoll descriptor is itself pollable,
// which is how another loop (the window's) embeds it.
//
// No round makes a system call that does nothing: a post from the loop's own thread only queues
// (WaitForInput looks at the queue before it sleeps), the eventfd is signalled only to wake
// another thread's wait or an outer loop that polls Fd(), the timerfd is set only when the
// earliest timer changes, and while posted messages keep the loop busy the descriptors are polled
// every few rounds instead of every round.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

    // Pollable descriptor: readable whenever ProcessPending would have something to do. Asking
    // for it tells the loop that an outer loop polls it, so from then on a post from this thread
    // signals it as well.
    int Fd();

    // Watches fd for the given epoll events (EPOLLIN, EPOLLOUT, ...); a second call replaces the
    // mask and callback. Unwatch is safe from inside the fd's own callback.
    void Watch(int fd, std::uint32_t events, FdCallback callback);
    void Unwatch(int fd);

    // One-shot timer, run from ProcessPending after at least `ms` milliseconds.
    TimerId AddTimer(std::uint64_t ms, Task task);
    void CancelTimer(TimerId id);

    // Queues a task; any thread may call it. Tasks run in the order they were posted.
    void Post(Task task);

    // Posts the loop's quit message; any thread may call it (the loop must outlive the call).
    // Once the loop's thread has dispatched it, QuitPosted holds until ClearQuit: a blocking wait
    // on that thread then ends with its component terminated.
    void PostQuit();
    bool QuitPosted() const { return quit_; }
    void ClearQuit() { quit_ = false; }

    // Sleeps until a descriptor, a timer or a posted task is ready, or `timeoutMs` passed
    // (negative: no limit). Dispatches nothing. True when something is ready; returns at once
    // while posted tasks wait.
    bool WaitForInput(int timeoutMs);

    // Dispatches what is ready now: descriptor events, due timers, and the posted tasks that were
    // queued before it started (tasks they post wait for the next call). Never sleeps. While
    // posted tasks keep it busy, descriptors are polled at least every kPollEvery rounds.
    void ProcessPending();

    // A poll is a system call and costs more than a round of short tasks (a message line each
    // while the data pump streams); 64 rounds still keep input waiting only microseconds.
    static constexpr int kPollEvery = 64;

private:
    EventLoop();
    void ArmTimerFd();
    void Signal();
    bool HasPosted();
    void DispatchFdEvents();
    void RunDueTimers();
    void RunPostedTasks();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    int timerFd_ = -1;
    const std::thread::id owner_ = std::this_thread::get_id();
    // An outer loop polls Fd(): posts from this thread must make it readable too.
    std::atomic<bool> polledOutside_{false};
    // Rounds since the descriptors were last polled; a wait that slept forces the next poll.
    int roundsSincePoll_ = 0;
    bool pollNext_ = true;
    // What the timerfd is set to (nothing while timerArmed_ is false).
    bool timerArmed_ = false;
    std::uint64_t timerDue_ = 0;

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
    std::unordered_map<TimerId, std::uint64_t> timerDueById_;
    TimerId nextTimer_ = 1;

    struct Posted {
        std::uint64_t seq;
        Task task;
    };
    std::mutex postMutex_;
    std::deque<Posted> posted_;
    std::uint64_t nextSeq_ = 0;
    // Set by the dispatched quit message, so touched by the loop's own thread only.
    bool quit_ = false;
    // The eventfd holds a count; kept while posted tasks wait and read once the queue is empty.
    bool signalled_ = false;
};

} // namespace platform
