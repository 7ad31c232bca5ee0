/*
 * Formats log time stamps from the process locale's date and time formats. The no-argument
 * LogTimeStamp turns the platform's file time into local time, and LogLine puts the stamp in front
 * of the text.
 */
#include "app/log_line.h"

#include "platform/systime.h"

#include <langinfo.h>

namespace sendmail {

namespace {

std::string Format(const char* format, const std::tm& local) {
    char buffer[256];
    // strftime returns 0 when the result does not fit in 256 bytes, which gives an empty string.
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

} // namespace

std::string LogTimeStamp(const std::tm& local) {
    std::string stamp = Format(nl_langinfo(D_FMT), local);
    // At exactly 00:00:00 only the date is written.
    if (local.tm_hour != 0 || local.tm_min != 0 || local.tm_sec != 0)
        stamp += " " + Format(nl_langinfo(T_FMT), local);
    return stamp;
}

std::string LogTimeStamp() {
    std::uint64_t fileTime = platform::SystemTimeAsFileTime();
    // File time counts 100 ns ticks, so subtracting the epoch offset and dividing by 10000000
    // gives whole Unix seconds.
    auto seconds = static_cast<std::time_t>((fileTime - platform::kFileTimeUnixEpoch) / 10000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return LogTimeStamp(local);
}

std::string LogLine(const std::string& text) {
    return LogTimeStamp() + " - " + text;
}

} // namespace sendmail
