#pragma once
// Starts the system's exim4 (exim4-daemon-heavy) as a daemon in the foreground for one test: its
// own configuration, spool and log in a temporary folder, listening on a free loopback port,
// stopped by its process group. No system service is involved.

#include "support/daemon_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class EximServer {
public:
    // `authenticators` is the text of the configuration's authenticators section. Each entry of
    // `saslUsers` (login, password) goes into a Cyrus SASL password database in the folder, which
    // exim's cyrus_sasl authenticator then uses; its realm is kEximHostName.
    explicit EximServer(const std::string& authenticators,
                        const std::vector<std::pair<std::string, std::string>>& saslUsers = {});
    // The same, speaking TLS with this certificate: STARTTLS, or from the first byte with
    // `implicitTls`; AUTH offered before and after STARTTLS, or after it only.
    struct Tls {
        std::string cert, key;
        bool implicitTls = false;
        bool authOnlyAfterTls = false;
    };
    EximServer(const std::string& authenticators,
               const std::vector<std::pair<std::string, std::string>>& saslUsers, const Tls& tls);
    // Takes mail for any address without AUTH and delivers each message to a file of its own in
    // a maildir (StoredMessages); offers SMTPUTF8 or not (smtputf8_advertise_hosts). The main
    // log names the recipients of each message it received.
    struct Store {
        bool smtpUtf8 = true;
    };
    explicit EximServer(const Store& store);
    ~EximServer();
    EximServer(const EximServer&) = delete;
    EximServer& operator=(const EximServer&) = delete;

    static bool Available();
    static constexpr const char* kEximHostName = "exim.test";

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // The main log so far (what exim says about each AUTH attempt).
    std::string MainLog() const;
    // The files of the messages delivered so far (with a Store), oldest first.
    std::vector<std::string> StoredMessages() const;

private:
    void Start(const std::string& authenticators,
               const std::vector<std::pair<std::string, std::string>>& saslUsers, const Tls& tls,
               const Store* store);
    void RemoveFolder();

    std::unique_ptr<DaemonProcess> daemon_;
    std::uint16_t port_ = 0;
    std::string folder_;
};

} // namespace testsupport
