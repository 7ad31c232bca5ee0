#pragma once
// What a TLS handshake showed of the server's certificate, as the report holds it.

#include "diagnose/report.h"

#include <string>

namespace net {
class TSslWSocket;
}

namespace diagnose {

// Whole days from now until `validTo` ("YYYY-MM-DD hh:mm:ss", UTC), rounded up; negative, at
// least one, once past; 0 for a text that is no such time.
int DaysLeft(const std::string& validTo);

// Keeps the handshake's outcome in `tls`, with the chain the socket received and whether a
// verifying client would accept it for `host` (against the system's authorities, and against
// `caFile` when one is given).
void KeepTls(TlsInfo& tls, const net::TSslWSocket& socket, bool ok, const std::string& error,
             const std::string& host, const std::string& caFile);

} // namespace diagnose
