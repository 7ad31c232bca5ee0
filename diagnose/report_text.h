#pragma once
// The report as text for people: a table per port, the findings, the recommendation.

#include "diagnose/report.h"

#include <cstdint>
#include <string>

namespace diagnose {

// The gettext domain of the report's texts (po/, built into share/locale/LANG/LC_MESSAGES).
inline constexpr const char* kTextDomain = "smtptest";

enum class TextLayout : std::uint8_t {
    Columns, // values in a column from the 21st character on: for a terminal's fixed-width font
    Lines,   // "key: value", no blank lines: for a proportional font and a log pane
};

// In the language of `texts` (the findings and advice are in the language the diagnosis was
// judged in: Options::texts).
std::string ReportText(const Report& report, const platform::Messages& texts = {},
                       TextLayout layout = TextLayout::Columns);

} // namespace diagnose
