#pragma once
// Real proxies from Debian, started for one test in a temporary folder on free loopback ports
// and stopped by process group (which also ends the workers each daemon forked):
//
//   Dante          danted, SOCKS4 and SOCKS5 without authentication
//   DanteLogin     danted, SOCKS5 user name/password checked against a test account
//   Tinyproxy      HTTP CONNECT without authentication
//   TinyproxyBasic HTTP CONNECT with Basic authentication
//   SshDynamic     an sshd on loopback with a test host key and a test authorized key, and
//                  "ssh -D" through it (SOCKS4, SOCKS4A and SOCKS5 without authentication)
//
// Every proxy lets connections to 127.0.0.1 through, except: danted refuses BlockedPort() by
// rule, tinyproxy tunnels only to the allowed port given at start.
//
// DanteLogin and SshDynamic run their daemon in a private mount namespace (root only): danted
// sees a passwd/shadow pair that holds the test account, sshd a private /run for its privilege
// separation folder. The machine's own files stay untouched.

#include "support/daemon_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class RealProxy {
public:
    enum class Kind { Dante, DanteLogin, Tinyproxy, TinyproxyBasic, SshDynamic };

    static constexpr const char* kUser = "smtpproxytest";
    static constexpr const char* kPassword = "Pr0xy-pass.w0rd";

    // Empty when this machine can run `kind`, else why not (for a test skip).
    static std::string Unavailable(Kind kind);

    // `password` is the test account's (DanteLogin, TinyproxyBasic): any text without a single
    // quote or white space.
    RealProxy(Kind kind, std::uint16_t allowedPort, const std::string& password = kPassword);
    ~RealProxy();
    RealProxy(const RealProxy&) = delete;
    RealProxy& operator=(const RealProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    std::uint16_t BlockedPort() const { return blockedPort_; }
    // What the proxy wrote to its log so far (Dante logs each connection it passes on, with the
    // target as address.port).
    std::string Log() const;

private:
    void Stop();
    // Runs one daemon of the proxy and waits for it to listen on `port`.
    void Start(const std::vector<std::string>& argv, std::uint16_t port, const std::string& log);
    void StartDante(bool login, const std::string& password);
    void StartTinyproxy(bool basic, std::uint16_t allowedPort, const std::string& password);
    void StartSsh();

    std::string folder_;
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;
    std::uint16_t port_ = 0;
    std::uint16_t blockedPort_ = 0;
    std::string log_;
};

} // namespace testsupport
