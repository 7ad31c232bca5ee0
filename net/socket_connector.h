#pragma once
// The connecting job of a socket: name lookup, the TCP connection, and the proxy tunnel between
// the connection to a proxy and the session with the peer behind it.

#include "net/dns.h"
#include "net/socket_tunnel.h"
#include "net/socket_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace net {

class SocketLink;

class SocketConnector {
public:
    explicit SocketConnector(SocketLink& link) : link_(link), tunnel(link, *this) {}

    // Where to connect and from where; read when a lookup or connection starts.
    struct Settings {
        TSocketFamily family = TSocketFamily::sfIPv4;
        std::string addr, port, proto = "tcp", localAddr = "0.0.0.0", localAddr6 = "::";
    };
    Settings settings;

    // Port number of a numeric port or service name; 0 when unknown.
    static int LookupPort(const std::string& port);
    static int AddressFamily(TSocketFamily family);

    void StartLookup(const std::string& host);
    void StopLookup();
    bool LookupActive() const { return lookupActive_; }
    // The first address the last lookup found; empty while one runs or when it failed.
    const std::string& DnsResult() const { return dnsResult_; }

    // Connects to the socket's Addr:Port, directly or through its proxy.
    void Connect();
    // Starts the TCP connection to addr:port (the peer, or the proxy).
    void OpenTcp(const std::string& addr, const std::string& port);
    // The descriptor reports the outcome of the TCP connect.
    void ConnectDone();
    // The resolvers are bound to a loop: running lookups start afresh on the socket's new one.
    void Reattach();
    // Drops the resolvers before the descriptor goes.
    void Forget() { dns_.reset(); }

private:
    void LookupDone(int err, std::vector<std::string> addresses);

    SocketLink& link_;
    std::unique_ptr<DnsQuery> dns_;
    std::uint64_t lookupSerial_ = 0;
    bool lookupActive_ = false;
    std::string lookupHost_;
    std::string dnsResult_;

public:
    SocketTunnel tunnel;
};

} // namespace net
