#pragma once
// smtptest-cli --diagnose: runs the settings diagnosis and prints its report.

#include "cli/cli_options.h"
#include "platform/messages.h"

namespace cli {

// Prints the report on standard output (the trace, with --trace, on standard error) and returns
// the exit code: kExitOk when a working combination was found, else kExitNothingWorks.
int RunDiagnosis(const CliOptions& options);

// The command line's texts in the user's language (gettext, the catalogue beside the program;
// the process locale must be set).
const platform::Messages& Texts();

} // namespace cli
