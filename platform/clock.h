#pragma once
// Millisecond clocks. Tests may replace the wall clock used for time stamps.

#include <cstdint>

namespace platform {

// Milliseconds from an arbitrary fixed point; never goes back.
std::uint64_t TickCount64();
// The same, truncated to 32 bits as the classic tick count (wraps after 49.7 days).
inline std::uint32_t TickCount() {
    return static_cast<std::uint32_t>(TickCount64());
}

} // namespace platform
