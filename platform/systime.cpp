/*
 * Reads the realtime clock as 100-nanosecond file time, or a fixed value set for tests. Also reads
 * the monotonic clock in nanoseconds and fills buffers from the kernel's random source.
 */
#include "platform/systime.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/random.h>

namespace platform {

namespace {

std::atomic<bool> fixedTimeSet{false};
std::atomic<std::uint64_t> fixedTime{0};

} // namespace

std::uint64_t SystemTimeAsFileTime() {
    if (fixedTimeSet.load(std::memory_order_acquire))
        return fixedTime.load(std::memory_order_relaxed);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Times before 1970 cannot come from a sane clock; clamp rather than wrap.
    if (ts.tv_sec < 0)
        return kFileTimeUnixEpoch;
    // Example: tv_sec 1 and tv_nsec 250 give kFileTimeUnixEpoch + 10,000,000 + 2; the nanoseconds
    // below 100 are dropped.
    return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

void SetSystemTimeForTesting(std::optional<std::uint64_t> fileTime) {
    fixedTime.store(fileTime.value_or(0), std::memory_order_relaxed);
    // The value is stored before the flag with release order, so a reader whose acquire load sees
    // the flag also sees the value.
    fixedTimeSet.store(fileTime.has_value(), std::memory_order_release);
}

std::optional<std::uint64_t> PerformanceCounter() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(ts.tv_sec) * kPerformanceFrequency +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

bool CryptoRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances by each partial count.
        // GRND_NONBLOCK makes it fail rather than wait when the source is not ready. A size of 0
        // returns true at once.
        ssize_t got = getrandom(out, size, GRND_NONBLOCK);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace platform
