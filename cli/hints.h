#pragma once
// What the command line says after a failed step, below the outcome line: the likely cause when
// the session's facts show one, with the option that helps, and the pointer to --diagnose. The
// hints name options only, never a credential.

#include "app/send_mail.h"
#include "cli/cli_options.h"

#include <string>
#include <vector>

namespace cli {

// The hint lines for `error`, a failed step of the send or login check that `options` asked for;
// empty for an error of no step.
std::vector<std::string> HintLines(const sendmail::SendError& error, const CliOptions& options,
                                   const std::string& program);

} // namespace cli
