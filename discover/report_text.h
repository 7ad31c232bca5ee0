#pragma once
// The discovery's report as text for people: the lookups, a line per candidate with its source
// and result, the findings, the settings to use, and the diagnosis of the host recommended.

#include "discover/report.h"

#include <string>

namespace discover {

std::string ReportText(const Report& report);

} // namespace discover
