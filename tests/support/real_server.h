#pragma once
// Starts the aiosmtpd-based server of smtp_server.py on a free loopback port for one test and
// stops it when destroyed. Received messages land in Folder() as <n>.eml and <n>.json.

#include "support/port_child.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class RealSmtpServer {
public:
    RealSmtpServer();
    // Offers AUTH and accepts exactly this login (see smtp_server.py).
    RealSmtpServer(const std::string& user, const std::string& password);
    // Speaks TLS with this certificate: STARTTLS, or from the first byte when `implicitTls`.
    // AUTH (with user and password as above, when given) is offered only under TLS.
    struct TlsOptions {
        std::string cert, key;
        bool implicitTls = false;
        std::string user, password;
    };
    explicit RealSmtpServer(const TlsOptions& tls);
    // Any options of smtp_server.py (for instance --refuse DATA).
    explicit RealSmtpServer(const std::vector<std::string>& options);
    ~RealSmtpServer();
    RealSmtpServer(const RealSmtpServer&) = delete;
    RealSmtpServer& operator=(const RealSmtpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    const std::string& Folder() const { return folder_; }
    // Bytes of message n (from 1), empty when it has not arrived.
    std::string Message(int n) const;
    // The envelope record of message n (JSON text), empty when it has not arrived.
    std::string Envelope(int n) const;
    // Every login attempt the server saw, one per line.
    std::string AuthLog() const;

private:
    void Start(const std::vector<std::string>& extraArgs);

    std::unique_ptr<PortChild> child_;
    std::uint16_t port_ = 0;
    std::string folder_;
};

} // namespace testsupport
