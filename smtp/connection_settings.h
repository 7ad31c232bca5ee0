#pragma once
// Where and how a session connects: server, TLS, trusted authorities, proxy, credentials and the
// time limit of a blocking step. One value, filled once by a front end and applied to a client in
// one place, so the send procedure and the diagnosis' probes connect the same way; what a use
// needs otherwise (a probe's own port, no credentials, ...) it expresses as a modified copy.

#include "smtp/client_core.h"

#include <cstdint>
#include <string>

namespace net {
class TSslContext;
}

namespace smtp {

class TSslSmtpCli;

enum class TlsMode : std::uint8_t {
    None,     // clear text
    StartTls, // STARTTLS after the first EHLO, then EHLO again
    Implicit, // TLS from the first byte (usually port 465)
};

struct ConnectionSettings {
    std::string host;
    int port = 25;
    TlsMode tls = TlsMode::None;
    // Trusted authorities (PEM); empty: the system's.
    std::string caFile;
    // Verify the server's chain and name; a handshake that does not verify fails.
    bool verifyPeer = true;
    TSmtpProxyType proxyType = TSmtpProxyType::smtpNoProxy;
    std::string proxyHost;
    std::string proxyPort;
    std::string proxyUser;
    std::string proxyPassword;
    std::string login;
    std::string password;
    // Access token of the OAuth mechanisms (XOAUTH2, OAUTHBEARER).
    std::string oauthToken;
    // Seconds a blocking step may wait for its reply; 0: no limit.
    int timeoutSeconds = 15;
};

// Sets the settings on `client` and on `context`, which becomes the client's TLS context. With
// TlsMode::StartTls the client upgrades by itself where its chains do; a caller that issues
// STARTTLS on its own passes TlsMode::None.
void Apply(const ConnectionSettings& settings, TSslSmtpCli& client, net::TSslContext& context);

} // namespace smtp
