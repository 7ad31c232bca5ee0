#pragma once
// The proxy leg of the connecting job: the handshake with a SOCKS or HTTP proxy, run over the
// socket's descriptor between the TCP connection to the proxy and the session with the peer.

#include "net/dns.h"
#include "net/proxy_tunnel.h"
#include "net/socket_types.h"

#include <cstdint>
#include <memory>
#include <string>

namespace net {

class SocketLink;
class SocketConnector;

// Drives a ProxyTunnel over the socket's descriptor until the tunnel to the peer stands.
class SocketTunnel {
public:
    SocketTunnel(SocketLink& link, SocketConnector& connector)
        : link_(link), connector_(connector) {}

    // The proxy to go through: a SOCKS server when one is named, else an HTTP proxy when one is
    // named, else none. Read when a connection starts.
    struct Settings {
        std::string socksServer, socksPort, socksLevel = "5";
        TSocksAuthentication socksAuth = TSocksAuthentication::socksNoAuthentication;
        std::string socksUser, socksPass;
        std::string httpServer, httpPort;
        THttpTunnelAuthType httpAuth = THttpTunnelAuthType::htatDetect;
        std::string httpUser, httpPass;
    };
    Settings settings;

    bool Configured() const {
        return !settings.socksServer.empty() || !settings.httpServer.empty();
    }
    // SOCKS4 takes addresses only; the other proxies look names up themselves.
    bool ResolvesNames() const;

    bool Active() const { return tunnel_ != nullptr; }
    // Starts a connection through the configured proxy to the socket's Addr and `targetPort`.
    void Start(int targetPort);
    // The TCP connection to the proxy stands: the handshake begins.
    void Begin();
    void Events(std::uint32_t events);
    std::uint32_t WatchMask() const;
    void Stop();
    // Starts a running lookup of the proxy afresh on the socket's (new) loop.
    void Reattach();

private:
    void Send();
    void Step(ProxyTunnel::Step step);
    void Failed(int code, const std::string& text);
    void ConnectToProxy(const std::string& address);
    void LookUpProxy();

    SocketLink& link_;
    SocketConnector& connector_;
    std::unique_ptr<ProxyTunnel> tunnel_;
    std::unique_ptr<DnsQuery> proxyDns_;
    std::string proxyHost_, proxyPort_, out_;
};

} // namespace net
