#pragma once
// The report as JSON for machines. The document follows docs/diagnosis.schema.json; its
// "schema_version" changes only when a member changes meaning or goes away.

#include "diagnose/report.h"

#include <string>

namespace diagnose {

inline constexpr int kJsonSchemaVersion = 1;

std::string ReportJson(const Report& report);

// Pieces for documents that embed a diagnosis (the discovery's): a JSON string of any bytes, and
// the recommendation object (or null) indented for `depth`.
std::string JsonString(const std::string& text);
std::string RecommendationJson(const Recommendation& r, int depth);

} // namespace diagnose
