#pragma once
// The report as JSON for machines. The document follows docs/diagnosis.schema.json; its
// "schema_version" changes only when a member changes meaning or goes away.

#include "diagnose/report.h"

#include <string>

namespace diagnose {

inline constexpr int kJsonSchemaVersion = 1;

std::string ReportJson(const Report& report);

} // namespace diagnose
