// The log line's time is the local time of the process's zone, daylight saving included, never
// UTC: fixed instants read under fixed zones, with the text the user reads.

#include "app/log_line.h"
#include "platform/systime.h"
#include "support/file_time.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

using testsupport::FileTimeOfUtc;

TEST(LogLineZone, LocalTimeOfTheZoneWithDaylightSaving) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi, s; // UTC
        const char* line;
    };
    const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3"; // as a rule: no zone files needed
    const Case cases[] = {
        {"MSK-3", 2026, 12, 16, 11, 5, 9, "12/16/26 14:05:09 - text"},
        {"MSK-3", 2026, 12, 16, 22, 30, 0, "12/17/26 01:30:00 - text"}, // the next day already
        {"MSK-3", 2026, 12, 15, 21, 0, 0, "12/16/26 - text"},           // local midnight
        {kBerlin, 2026, 1, 15, 12, 0, 0, "01/15/26 13:00:00 - text"},   // winter: UTC+1
        {kBerlin, 2026, 7, 15, 12, 0, 0, "07/15/26 14:00:00 - text"},   // summer: UTC+2
        {kBerlin, 2026, 3, 29, 0, 59, 59, "03/29/26 01:59:59 - text"},  // last second of winter
        {kBerlin, 2026, 3, 29, 1, 0, 0, "03/29/26 03:00:00 - text"},    // first of summer
        {kBerlin, 2026, 10, 24, 22, 0, 0, "10/25/26 - text"},           // summer midnight
    };
    std::setlocale(LC_TIME, "C.UTF-8"); // short date %m/%d/%y, long time %H:%M:%S
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + std::string(" ") + c.line);
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        platform::SetSystemTimeForTesting(FileTimeOfUtc(c.y, c.mo, c.d, c.h, c.mi, c.s));
        EXPECT_EQ(sendmail::LogLine("text"), c.line);
    }
    platform::SetSystemTimeForTesting(std::nullopt);
    std::setlocale(LC_TIME, "C");
    ::unsetenv("TZ");
    ::tzset();
}

} // namespace
