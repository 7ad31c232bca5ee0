#pragma once
// Helpers shared by the files of the AUTH exchange.

#include <string>

namespace smtp {

// The text after the reply code and its separator, when it is well-formed Base64 with at least
// one group; a challenge that is not would be answered with garbage.
bool ReadChallenge(const std::string& reply, std::string& decoded);

} // namespace smtp
