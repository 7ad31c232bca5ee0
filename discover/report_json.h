#pragma once
// The discovery's report as JSON (docs/diagnosis.schema.json, the document with "address"); each
// host's diagnosis inside it is a diagnosis document as --diagnose --json writes it.

#include "discover/report.h"

#include <string>

namespace discover {

std::string ReportJson(const Report& report);

} // namespace discover
