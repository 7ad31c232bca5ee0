/*
 * Runs the proxy leg of a connection attempt. Start turns the settings into a ProxyTunnel and its
 * first request in `out_`, looks the proxy up unless its name is numeric, and opens the TCP
 * connection to it. Once that connection stands, Begin sends `out_`. Events then feeds what the
 * proxy sends back into the tunnel, and Step carries out each answer: send more, reconnect, fail,
 * or hand the socket to the session. Callbacks that run later capture the link's `conn` value and
 * do nothing once another attempt has begun or the tunnel has stopped.
 */
#include "net/socket_tunnel.h"

#include "net/socket_connector.h"
#include "net/socket_link.h"
#include "platform/text_escape.h"

#include <cerrno>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace net {

// True when a proxy is set and it is an HTTP proxy or a SOCKS level other than "4". For example,
// level "4A" gives true and level "4" gives false.
bool SocketTunnel::ResolvesNames() const {
    return Configured() &&
           (settings.socksServer.empty() || strcasecmp(settings.socksLevel.c_str(), "4") != 0);
}

void SocketTunnel::Start(int targetPort) {
    const Settings& s = settings;
    ProxyTunnelSettings set;
    // A named SOCKS server takes precedence, and the HTTP proxy's settings are then ignored. "4"
    // and "5" must match exactly, while "4A" matches in any case.
    if (!s.socksServer.empty()) {
        const std::string& level = s.socksLevel;
        if (level == "4")
            set.kind = ProxyTunnelSettings::Socks4;
        else if (strcasecmp(level.c_str(), "4A") == 0)
            set.kind = ProxyTunnelSettings::Socks4A;
        else if (level == "5")
            set.kind = ProxyTunnelSettings::Socks5;
        else
            link_.Raise(wsa::WSAEINVAL,
                        "Connect: unknown SOCKS level '" + platform::EscapeControls(level) + "'");
        set.socksUserAuth = s.socksAuth == TSocksAuthentication::socksAuthenticateUsercode;
        set.user = s.socksUser;
        set.password = s.socksPass;
        proxyHost_ = s.socksServer;
        proxyPort_ = s.socksPort;
    } else {
        set.kind = ProxyTunnelSettings::Http;
        set.httpAuth = s.httpAuth;
        set.user = s.httpUser;
        set.password = s.httpPass;
        proxyHost_ = s.httpServer;
        proxyPort_ = s.httpPort;
    }
    // A port that LookupPort turns into 0 is refused before any state changes.
    if (SocketConnector::LookupPort(proxyPort_) == 0)
        link_.Raise(wsa::WSAEINVAL,
                    "Connect: invalid proxy port '" + platform::EscapeControls(proxyPort_) + "'");
    set.host = connector_.settings.addr;
    set.port = static_cast<std::uint16_t>(targetPort);

    // The old connection and any earlier tunnel or proxy lookup are cleared before the new tunnel
    // is created, so that stale callbacks see a different `conn` or no tunnel.
    link_.ResetConnection();
    Stop();
    tunnel_ = std::make_unique<ProxyTunnel>(std::move(set));
    link_.state = TSocketState::wsConnecting;
    link_.lastError = 0;
    ProxyTunnel::Step first = tunnel_->Start();
    const std::uint64_t c = link_.conn;
    // The failure is posted instead of reported here, so the handlers run after Start has
    // returned, and only if this attempt is still the current one.
    if (first.action == ProxyTunnel::Step::Failed) {
        // Settings the proxy could not be asked for: nothing goes on the wire.
        link_.Post([this, c, first] {
            if (link_.conn == c && tunnel_)
                Failed(first.code, first.text);
        });
        return;
    }
    out_ = std::move(first.bytes);
    // A numeric proxy address skips the lookup.
    if (NumericAddressFamily(proxyHost_)) {
        ConnectToProxy(proxyHost_);
        return;
    }
    LookUpProxy();
}

void SocketTunnel::Begin() {
    // The state moves to wsSocksConnected first, because Events compares against it after Send to
    // tell whether a handler ended the handshake.
    link_.state = TSocketState::wsSocksConnected;
    Send();
}

std::uint32_t SocketTunnel::WatchMask() const {
    // EPOLLOUT is requested only while handshake bytes are still waiting. This is why Send
    // refreshes the watch after it drains `out_`.
    return EPOLLIN | EPOLLRDHUP | (out_.empty() ? 0u : std::uint32_t{EPOLLOUT});
}

void SocketTunnel::Stop() {
    // Resetting `tunnel_` is what makes pending callbacks and posted failures do nothing.
    tunnel_.reset();
    out_.clear();
    if (proxyDns_)
        proxyDns_->Cancel();
}

void SocketTunnel::Reattach() {
    // The DnsQuery is bound to the loop it was made on, so it is dropped. A lookup that was still
    // running is started again on the new loop.
    const bool proxyLookup = proxyDns_ && proxyDns_->Active();
    proxyDns_.reset();
    if (proxyLookup)
        LookUpProxy();
}

// Reports a failed handshake: the proxy error event, then the failed connection.
void SocketTunnel::Failed(int code, const std::string& text) {
    // The handlers may close the socket. The weak copy of the token expires if the link goes away,
    // and `tunnel_` is empty if the attempt was stopped.
    std::weak_ptr<char> alive = link_.token;
    if (tunnel_ && tunnel_->IsHttp())
        link_.FireHttpTunnelError(code, tunnel_->AuthSchemes(), text);
    else
        link_.FireSocksError(code, text);
    // A handler that closed or aborted the socket has ended the attempt already.
    if (!alive.expired() && tunnel_)
        link_.ConnectFailed(code);
}

// Opens the TCP connection to the proxy; the handshake starts once it stands.
void SocketTunnel::ConnectToProxy(const std::string& address) {
    try {
        connector_.OpenTcp(address, proxyPort_);
    } catch (const ESocketException& e) {
        // An exception without a code still fails the connection, with WSAEINVAL.
        link_.ConnectFailed(e.Code() ? e.Code() : wsa::WSAEINVAL);
    }
}

void SocketTunnel::LookUpProxy() {
    const std::uint64_t c = link_.conn;
    // The query object is reused across lookups on the same loop.
    if (!proxyDns_)
        proxyDns_ = std::make_unique<DnsQuery>(link_.Loop());
    proxyDns_->Start(proxyHost_, SocketConnector::AddressFamily(connector_.settings.family),
                     [this, c](int err, const std::vector<std::string>& addrs) {
                         if (link_.conn != c || !tunnel_)
                             return;
                         if (err || addrs.empty())
                             link_.ConnectFailed(err ? err : wsa::WSANO_DATA);
                         else
                             ConnectToProxy(proxyHost_ = addrs.front());
                     });
}

void SocketTunnel::Send() {
    while (!out_.empty()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and the error comes back as EPIPE
        // instead.
        ssize_t n = ::send(link_.fd, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // On a partial send the sent prefix is dropped and the loop tries the rest.
            out_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // A return of 0 is reported as EPIPE. The early return skips UpdateWatch, because the
        // tunnel decides what comes next.
        Step(tunnel_->Closed(WsaFromErrno(n < 0 ? errno : EPIPE)));
        return;
    }
    link_.UpdateWatch();
}

void SocketTunnel::Events(std::uint32_t ev) {
    if (!out_.empty() && (ev & EPOLLOUT)) {
        std::weak_ptr<char> alive = link_.token;
        // Any queued request bytes are sent before anything is read. A handler reached through a
        // failure in Send may have ended the attempt.
        Send();
        if (alive.expired() || link_.state != TSocketState::wsSocksConnected)
            return;
    }
    if (!(ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        return;
    char buf[4096];
    ssize_t n;
    // One read of at most 4096 bytes per event, retried only when a signal interrupts it.
    do
        n = ::recv(link_.fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return;
    if (n <= 0)
        Step(tunnel_->Closed(n < 0 ? WsaFromErrno(errno) : 0));
    else
        Step(tunnel_->Received(std::string_view(buf, static_cast<std::size_t>(n))));
}

void SocketTunnel::Step(ProxyTunnel::Step step) {
    switch (step.action) {
    case ProxyTunnel::Step::Wait:
        // New request bytes are appended behind any that are still unsent, which keeps their order
        // on the wire.
        out_ += step.bytes;
        Send();
        return;
    case ProxyTunnel::Step::Reconnect:
        // The old descriptor is given up before the new connection to the same proxy, and the
        // step's bytes become the first request on it.
        link_.ReleaseFd();
        out_ = std::move(step.bytes);
        ConnectToProxy(proxyHost_);
        return;
    case ProxyTunnel::Step::Failed:
        Failed(step.code, step.text);
        return;
    case ProxyTunnel::Step::Done: {
        // What came after the proxy's reply already belongs to the peer behind it.
        std::string early = tunnel_->TakeLeftover();
        Stop();
        link_.Established(std::move(early));
        return;
    }
    }
}

} // namespace net
