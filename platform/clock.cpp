/*
 * Reads the monotonic clock and folds seconds and nanoseconds into whole milliseconds, dropping
 * sub-millisecond parts.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {

std::uint64_t TickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace platform
