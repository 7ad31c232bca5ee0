#pragma once
// Debian's Squid as an HTTP proxy that demands Basic or Digest authentication, started in a
// temporary folder on a free loopback port (the machine's own configuration and service are not
// touched) and stopped with the helpers it forked.
//
// Digest accepts kDigestUser, Basic kBasicUser, both with kPassword; each scheme knows only its
// own user, so a login that works shows which scheme the client chose. CONNECT is let through
// to one port only.

#include "support/daemon_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace testsupport {

class SquidProxy {
public:
    static constexpr const char* kDigestUser = "digestuser";
    static constexpr const char* kBasicUser = "basicuser";
    static constexpr const char* kPassword = "Sq-pass.w0rd";
    static constexpr const char* kRealm = "smtptest";

    struct Options {
        std::uint16_t allowedPort = 0;
        bool basic = true, digest = true;
        // Off: every reply, the 407 included, ends its connection.
        bool persistentConnections = true;
        // Both users' password (any text without a single quote).
        std::string password = kPassword;
    };

    explicit SquidProxy(const Options& options);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // Milliseconds from the start until the port listened.
    long StartupMs() const { return startupMs_; }
    // The access log (one line per request, with the user name).
    std::string AccessLog() const;

private:
    void Stop();

    std::string folder_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::uint16_t port_ = 0;
    long startupMs_ = 0;
};

} // namespace testsupport
