#pragma once
// Judging a diagnosis: the findings, each with its fix, and the settings to recommend.

#include "diagnose/options.h"
#include "diagnose/report.h"

namespace diagnose {

// Fills report.findings and report.recommended from what the probes saw.
void Judge(Report& report, const Options& options);

// The command line that uses these settings (the password is left to SMTPTEST_PASSWORD).
std::string CommandLine(const Recommendation& r, const std::string& login,
                        const std::string& caFile);

} // namespace diagnose
