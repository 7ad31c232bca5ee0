#pragma once
// A UTC calendar time as the system clock's file time, for tests that fix the clock.

#include "platform/systime.h"

#include <cstdint>
#include <ctime>

namespace testsupport {

inline std::uint64_t FileTimeOfUtc(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<std::uint64_t>(timegm(&t)) * 10000000 + platform::kFileTimeUnixEpoch;
}

} // namespace testsupport
