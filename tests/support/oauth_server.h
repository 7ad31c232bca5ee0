#pragma once
// Starts oauth_smtp_server.js (Node.js with the smtp-server package) on a free loopback port for
// one test: an independent XOAUTH2 server that accepts one user with one access token. The
// package is installed with npm into a cache folder when it is not there yet (scripts/setup.sh
// puts it there ahead of time).

#include "support/port_child.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace testsupport {

class NodeOAuthServer {
public:
    // `startTlsFirst`: STARTTLS offered, and AUTH in clear text answered 538 (must issue a
    // STARTTLS command first), with PLAIN and LOGIN offered beside XOAUTH2.
    NodeOAuthServer(const std::string& user, const std::string& token, bool startTlsFirst = false);
    ~NodeOAuthServer();
    NodeOAuthServer(const NodeOAuthServer&) = delete;
    NodeOAuthServer& operator=(const NodeOAuthServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // Bytes of message n (from 1), empty when it has not arrived.
    std::string Message(int n) const;
    // Every login attempt: method, user and token, one per line.
    std::string AuthLog() const;

private:
    std::unique_ptr<PortChild> child_;
    std::uint16_t port_ = 0;
    std::string folder_;
};

// plain_smtp_server.js on the same package: no AUTH or STARTTLS, SMTPUTF8 offered or hidden;
// messages land in Folder() as <n>.eml, each MAIL and RCPT in envelope.log.
class NodeSmtpServer {
public:
    explicit NodeSmtpServer(bool smtpUtf8);
    ~NodeSmtpServer();
    NodeSmtpServer(const NodeSmtpServer&) = delete;
    NodeSmtpServer& operator=(const NodeSmtpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    const std::string& Folder() const { return folder_; }

private:
    std::unique_ptr<PortChild> child_;
    std::uint16_t port_ = 0;
    std::string folder_;
};

// The folder whose node_modules holds smtp-server: $SMTPTEST_NODE_DIR, else
// ~/.cache/smtptest-node.
std::string NodePackagesDir();

} // namespace testsupport
