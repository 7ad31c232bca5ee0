#pragma once
// The SASL mechanisms the client speaks, one row each: the name a server offers, the client's
// type, the window's drop-down item (null: the window has none) and the command line's --auth
// value. The rows stand in the order a recommendation prefers them on TLS that verified.

#include "smtp/client_core.h"

#include <span>
#include <string_view>

namespace diagnose {

struct Mechanism {
    const char* name;
    smtp::TSmtpAuthType type;
    const char* windowName;
    const char* cliName;
    // The secret itself (password or access token) crosses the wire: Base64 is no protection.
    bool sendsPassword;
    bool usesToken; // logs in with the OAuth access token instead of the password
};

std::span<const Mechanism> Mechanisms();
// The row of a mechanism name (any case), or null when the client does not speak it.
const Mechanism* FindMechanism(std::string_view name);
// Why `m` cannot be tried with these secrets ("the password", "an OAuth access token"), or null
// when it can. The older mechanisms go with an empty password when no token was given either.
// The place of `m` in a recommendation's order, lower first. SCRAM (the password stays home and
// the server proves it knows it) always leads. On TLS that verified, the mechanisms that send the
// secret (token, PLAIN, LOGIN) come next: the channel protects it and the server can check it
// against any store. On a clear session or TLS that did not verify (either only when allowed),
// the challenge-response mechanisms (CRAM-MD5, CRAM-SHA1, NTLM) come before them, since a
// listener there sees whatever crosses the wire.
int Preference(const Mechanism& m, bool verifiedTls);
const char* MissingSecret(const Mechanism& m, std::string_view password, std::string_view token);

} // namespace diagnose
