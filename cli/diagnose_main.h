#pragma once
// smtptest-cli --diagnose: runs the settings diagnosis and prints its report.

#include "cli/cli_options.h"

namespace cli {

// Prints the report on standard output (the trace, with --trace, on standard error) and returns
// the exit code: kExitOk when a working combination was found, else kExitNothingWorks.
int RunDiagnosis(const CliOptions& options);

} // namespace cli
