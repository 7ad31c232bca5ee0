#pragma once
// Judging a diagnosis: the findings, each with its fix, and the settings to recommend.

#include "diagnose/options.h"
#include "diagnose/report.h"

namespace diagnose {

// Fills report.findings and report.recommended from what the probes saw.
void Judge(Report& report, const Options& options);

// The command line that uses these settings, through the options' proxy when there is one (the
// password and the proxy's password are left to SMTPTEST_PASSWORD and SMTPTEST_PROXY_PASSWORD).
std::string CommandLine(const Recommendation& r, const Options& options);

} // namespace diagnose
