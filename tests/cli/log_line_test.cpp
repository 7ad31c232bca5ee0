/*
 * Checks that sendmail::LogLine stamps its text with the local date and, unless the clock reads
 * exactly 00:00:00, the time too. The fixture pins the locale and zone before each test and
 * restores them afterwards.
 */
#include "app/log_line.h"
#include "platform/systime.h"
#include "support/file_time.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

class LogLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::setlocale(LC_TIME, "C.UTF-8"); // short date %m/%d/%y, long time %H:%M:%S
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        // Clears the forced clock so later tests see the real time again.
        platform::SetSystemTimeForTesting(std::nullopt);
        std::setlocale(LC_TIME, "C");
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(LogLineTest, LocaleDateAndTimeAndTheMidnightRule) {
    struct Case {
        int h, mi, s, ms;
        const char* line;
    };
    const Case cases[] = {
        {14, 5, 9, 0, "12/16/26 14:05:09 - text"}, {0, 0, 0, 0, "12/16/26 - text"},
        {0, 0, 0, 999, "12/16/26 - text"}, // midnight to the second
        {0, 0, 1, 0, "12/16/26 00:00:01 - text"},  {23, 59, 59, 0, "12/16/26 23:59:59 - text"},
    };
    for (const auto& c : cases) {
        // Each millisecond adds 10000 units of the file time, so 999 ms still falls within second
        // 00:00:00 and takes the date-only form.
        platform::SetSystemTimeForTesting(testsupport::FileTimeOfUtc(2026, 12, 16, c.h, c.mi, c.s) +
                                          static_cast<std::uint64_t>(c.ms) * 10000);
        EXPECT_EQ(sendmail::LogLine("text"), c.line);
    }
}

} // namespace
