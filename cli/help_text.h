#pragma once
// The --help text: what the program does and how it ends, around the option table's entries.

#include <string>

namespace cli {

// The --help text; the diagnosis has a section of its own.
std::string HelpText(const std::string& program);
// The --help section of the diagnosis, exit codes included.
std::string DiagnoseHelpText(const std::string& program);

} // namespace cli
