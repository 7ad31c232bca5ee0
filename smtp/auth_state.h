#pragma once
// What the AUTH exchange (auth.cpp, auth_sasl.cpp) works from and keeps between its lines.

#include "smtp/client_types.h"

#include <memory>
#include <string>

namespace sasl {
class ScramClient;
}

namespace smtp {

struct AuthState {
    std::string username, password, oauthToken;
    TSmtpAuthType type = TSmtpAuthType::smtpAuthNone;
    // Passed to the NTLM message builders (0: LM and NTLMv1 responses).
    int ntlmResponseLevel = 0;
    // What the trace shows instead of the next command line, when that line carries a secret.
    std::string traceMask;
    // The SCRAM exchange under way, and the test hook's nonce (empty: random).
    std::shared_ptr<sasl::ScramClient> scram;
    std::string scramNonce;
};

} // namespace smtp
