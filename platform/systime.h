#pragma once
// System time, the high-resolution performance counter and the cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// Current UTC time as a count of 100-nanosecond intervals since 1 January 1601.
std::uint64_t SystemTimeAsFileTime();
// Makes SystemTimeAsFileTime() return `fileTime` until reset with std::nullopt.
void SetSystemTimeForTesting(std::optional<std::uint64_t> fileTime);

// Intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// High-resolution counter (nanoseconds from an arbitrary fixed point), or nothing when the
// system cannot supply one.
std::optional<std::uint64_t> PerformanceCounter();
inline bool PerformanceCounterAvailable() {
    return PerformanceCounter().has_value();
}
// Counts per second of PerformanceCounter().
inline constexpr std::uint64_t kPerformanceFrequency = 1000000000ULL;

// Fills `size` bytes from the system's cryptographic random source without waiting for it;
// false when the source could not deliver them all (the buffer is then unspecified).
bool CryptoRandomBytes(void* buffer, std::size_t size);

} // namespace platform
