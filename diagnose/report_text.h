#pragma once
// The report as text for people: a table per port, the findings, the recommendation.

#include "diagnose/report.h"

#include <string>

namespace diagnose {

std::string ReportText(const Report& report);

} // namespace diagnose
