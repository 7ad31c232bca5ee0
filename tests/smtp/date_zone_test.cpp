// The Date header's time is the local time of the process's zone with that zone's offset,
// daylight saving included: fixed instants read under fixed zones, with the text the server gets.

#include "platform/systime.h"
#include "smtp/headers.h"
#include "support/file_time.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using namespace smtp;

namespace {

using testsupport::FileTimeOfUtc;

TEST(DateZone, LocalTimeAndOffsetOfTheZone) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi, s; // UTC
        const char* date;
    };
    const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3"; // as a rule: no zone files needed
    const Case cases[] = {
        {"UTC0", 2026, 12, 16, 11, 5, 9, "Wed, 16 Dec 2026 11:05:09 +0000"},
        {"MSK-3", 2026, 12, 16, 11, 5, 9, "Wed, 16 Dec 2026 14:05:09 +0300"},
        {"MSK-3", 2026, 12, 16, 22, 30, 0, "Thu, 17 Dec 2026 01:30:00 +0300"},
        {kBerlin, 2026, 1, 15, 12, 0, 0, "Thu, 15 Jan 2026 13:00:00 +0100"},
        {kBerlin, 2026, 7, 15, 12, 0, 0, "Wed, 15 Jul 2026 14:00:00 +0200"},
        {"EST5EDT,M3.2.0,M11.1.0", 2026, 1, 1, 3, 0, 0, "Wed, 31 Dec 2025 22:00:00 -0500"},
        {"IST-5:30", 2026, 6, 1, 0, 0, 0, "Mon, 1 Jun 2026 05:30:00 +0530"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + std::string(" ") + c.date);
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        platform::SetSystemTimeForTesting(FileTimeOfUtc(c.y, c.mo, c.d, c.h, c.mi, c.s));
        EXPECT_EQ(FormatRfcDate(MessageTimeNow()), c.date);
    }
    platform::SetSystemTimeForTesting(std::nullopt);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(DateZone, WithoutAFixedTimeTheSystemClockCounts) {
    const TMessageTime t = MessageTimeNow();
    EXPECT_NEAR(static_cast<double>(t.unixMs), static_cast<double>(std::time(nullptr)) * 1000,
                5000);
}

} // namespace
