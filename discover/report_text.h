#pragma once
// The discovery's report as text for people: the lookups, a line per candidate with its source
// and result, the findings, the settings to use, and the diagnosis of the host recommended.

#include "diagnose/report_text.h"
#include "discover/report.h"

#include <string>

namespace discover {

// In the language of `texts` (the results, trust and findings are in the language the discovery
// was judged in: Options::texts); the recommended host's diagnosis in the same texts and layout.
std::string ReportText(const Report& report, const platform::Messages& texts = {},
                       diagnose::TextLayout layout = diagnose::TextLayout::Columns);

} // namespace discover
