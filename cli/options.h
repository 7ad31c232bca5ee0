#pragma once
// Command-line arguments of the command-line program, turned into the options of the send
// procedure. Reading files, the environment and the terminal happens here, before any
// connection, so bad input never opens one.

#include "app/send_mail.h"
#include "cli/cli_options.h"
#include "cli/help_text.h"
#include "cli/values.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// The exit code of a failed step.
int ExitCodeFor(sendmail::SendStep step);

Environment SystemEnvironment();

// Throws UsageError (or the auth name's or the port's conversion error, as the window shows it).
CliOptions ParseArguments(const std::vector<std::string>& args, const Environment& env);

} // namespace cli
