#pragma once
// The SASL mechanisms the client speaks, one row each: the name a server offers, the client's
// type, the window's drop-down item and the command line's --auth value.

#include "smtp/client_core.h"

#include <span>
#include <string_view>

namespace diagnose {

struct Mechanism {
    const char* name;
    smtp::TSmtpAuthType type;
    const char* windowName;
    const char* cliName;
    bool sendsPassword; // the password itself crosses the wire (Base64 is no protection)
};

std::span<const Mechanism> Mechanisms();
// The row of a mechanism name (any case), or null when the client does not speak it.
const Mechanism* FindMechanism(std::string_view name);

} // namespace diagnose
