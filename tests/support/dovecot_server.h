#pragma once
// Starts the system's Dovecot with only its SMTP submission service, for tests: configuration,
// runtime files, log and password file in a temporary folder, listening on a free loopback
// port, relaying accepted mail to a sink the test names. Stopped by its process group; no
// system service is involved.

#include "support/daemon_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class DovecotServer {
public:
    // `users` (login, password) go into a passwd-file with plain-text passwords, from which
    // Dovecot derives what each mechanism needs (SCRAM's salted keys included).
    DovecotServer(const std::vector<std::pair<std::string, std::string>>& users,
                  std::uint16_t relayPort);
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // Dovecot's log so far.
    std::string Log() const;

private:
    void RemoveFolder();

    std::unique_ptr<DaemonProcess> daemon_;
    std::uint16_t port_ = 0;
    std::string folder_;
};

} // namespace testsupport
