#pragma once
// The line format of the tool's log, the same in the window and on the command line: the local
// date and time, " - ", the text. Date and time follow the process locale (setlocale LC_TIME):
// its short date format, a space, its long time format; at exactly 00:00:00 only the date.

#include <ctime>
#include <string>

namespace sendmail {

// The time stamp of a local time.
std::string LogTimeStamp(const std::tm& local);
// The time stamp of now (platform::SystemTimeAsFileTime, which tests can fix).
std::string LogTimeStamp();
// LogTimeStamp() + " - " + text.
std::string LogLine(const std::string& text);

} // namespace sendmail
