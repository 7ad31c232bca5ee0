#pragma once
// The command line's options, one row each: the names it answers to, whether it takes a value,
// its entry in --help and what it does with the value. The parser and the help text both read
// the rows; what holds between options is checked after all are read (options.cpp).

#include "cli/cli_options.h"
#include "cli/secrets.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// What the rows fill while the arguments are read.
struct ParseState {
    CliOptions result;
    std::string serverValue;
    // Each --port value as given; one may hold a list ("25,587").
    std::vector<std::string> portTexts;
    std::string authName;
    bool authGiven = false;
    std::vector<std::string> recipients;
    std::optional<std::string> bodyValue;
    bool startTls = false;
    bool implicitTls = false;
    GivenSecrets secrets;
};

// The part of --help a row shows in.
enum class HelpSection : std::uint8_t { Server, Authentication, Message, Output, Diagnosis };

struct OptionRow {
    std::vector<std::string_view> names;
    bool takesValue;
    HelpSection section;
    // The left column of --help ("-s, --server HOST[:PORT]", "    --trace") and the text beside
    // it, its lines separated by '\n'.
    std::string_view synopsis;
    std::string description;
    // `value` is empty for an option that takes none.
    void (*handle)(ParseState& state, const std::string& value);
};

// The rows in the order --help shows them.
std::span<const OptionRow> OptionTable();
// The row answering to `name` ("-s", "--server"), or null.
const OptionRow* FindOption(std::string_view name);
// The entries of a section's rows, as --help prints them.
std::string OptionHelp(HelpSection section);

} // namespace cli
