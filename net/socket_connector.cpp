/*
 * Turns the socket's settings into a TCP connection, either straight to a numeric address or
 * through a configured proxy tunnel. StartLookup resolves a host, and each answer comes back
 * through the link's loop to LookupDone. lookupSerial_ makes answers from a stopped or replaced
 * lookup drop themselves. OpenTcp builds the addresses, creates a non-blocking socket and starts
 * connect. ConnectDone later reads the result and either hands the connection to the tunnel
 * handshake or fires SessionConnected. Connection state, the descriptor, errors and events all
 * live in link_, which these methods share.
 */
#include "net/socket_connector.h"

#include "net/socket_link.h"
#include "platform/text_escape.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

// An empty string is not digits, so an empty port goes to the service lookup and gives 0 there.
bool IsDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name in the reserved top-level domain "invalid" (with or without the final dot).
bool IsInvalidTld(std::string_view host) {
    // The final dot is removed first, so "host.invalid." is judged like "host.invalid".
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    constexpr std::string_view tld = "invalid";
    if (host.size() < tld.size() ||
        strncasecmp(host.data() + host.size() - tld.size(), tld.data(), tld.size()) != 0)
        return false;
    // The label must match as a whole. "invalid" and "a.invalid" match, while "notinvalid" fails
    // because the character before the suffix is not a dot.
    return host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.';
}

} // namespace

int SocketConnector::LookupPort(const std::string& port) {
    if (IsDigits(port)) {
        // More than five digits are refused before stoi, which keeps a long number from
        // overflowing. Example: "0" and "65536" give 0, and "587" gives 587.
        if (port.size() > 5)
            return 0;
        int n = std::stoi(port);
        return n >= 1 && n <= 65535 ? n : 0;
    }
    servent entry{};
    servent* found = nullptr;
    char buf[4096];
    // The services database holds the port in network byte order, hence ntohs.
    if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
        return ntohs(static_cast<std::uint16_t>(found->s_port));
    // Machines without a services database still know the mail ports.
    static const struct {
        const char* name;
        int port;
    } kMailPorts[] = {{"smtp", 25}, {"submission", 587}, {"submissions", 465}, {"smtps", 465}};
    for (const auto& p : kMailPorts)
        if (strcasecmp(port.c_str(), p.name) == 0)
            return p.port;
    // 0 means an unknown service or a port out of range; callers report it as an invalid port.
    return 0;
}

// Only the plain IPv4 and IPv6 settings narrow the query. The "any" preferences ask for both
// families and are ordered afterwards in LookupDone.
int SocketConnector::AddressFamily(TSocketFamily family) {
    switch (family) {
    case TSocketFamily::sfIPv4:
        return AF_INET;
    case TSocketFamily::sfIPv6:
        return AF_INET6;
    default:
        return AF_UNSPEC;
    }
}

// ---- lookup ----

void SocketConnector::StopLookup() {
    // Raising the serial makes callbacks and posted answers from the earlier lookup see a stale
    // serial and do nothing.
    ++lookupSerial_;
    lookupActive_ = false;
    if (dns_)
        dns_->Cancel();
}

void SocketConnector::LookupDone(int err, std::vector<std::string> addresses) {
    lookupActive_ = false;
    TSocketFamily family = settings.family;
    if (family == TSocketFamily::sfAnyIPv4 || family == TSocketFamily::sfAnyIPv6) {
        bool v4First = family == TSocketFamily::sfAnyIPv4;
        std::stable_partition(addresses.begin(), addresses.end(), [&](const std::string& a) {
            return (a.find(':') == std::string::npos) == v4First;
        });
    }
    // A successful query with no addresses counts as a failure, because only the first address is
    // used.
    if (err == 0 && addresses.empty())
        err = wsa::WSANO_DATA;
    dnsResult_ = err ? std::string() : addresses.front();
    if (err)
        link_.lastError = err;
    link_.Fire(SocketEvent::DnsLookupDone, err);
}

void SocketConnector::StartLookup(const std::string& host) {
    StopLookup();
    lookupActive_ = true;
    lookupHost_ = host;
    dnsResult_.clear();
    // The serial is captured so that an answer arriving after StopLookup or a new StartLookup is
    // ignored.
    const std::uint64_t serial = lookupSerial_;
    // Answers that need no query come through the loop all the same, so the caller sees its own
    // state settle before the event.
    auto answer = [this, serial](int err, std::vector<std::string> addresses) {
        link_.Post([this, serial, err, addresses = std::move(addresses)] {
            if (serial == lookupSerial_ && lookupActive_)
                LookupDone(err, addresses);
        });
    };
    if (NumericAddress numeric; NumericAddressFamily(host, &numeric)) {
        answer(0, {numeric.text});
        return;
    }
    if (IsInvalidTld(host)) {
        // Names under .invalid never exist; answering at once keeps a typo (or a test) from
        // waiting on the name servers.
        answer(wsa::WSAHOST_NOT_FOUND, {});
        return;
    }
    if (tunnel.ResolvesNames()) {
        // The proxy looks the name up: it may know names that we cannot resolve here.
        answer(0, {host});
        return;
    }
    if (!dns_)
        dns_ = std::make_unique<DnsQuery>(link_.Loop());
    dns_->Start(host, AddressFamily(settings.family),
                [this, serial](int err, const std::vector<std::string>& addrs) {
                    if (serial == lookupSerial_ && lookupActive_)
                        LookupDone(err, addrs);
                });
}

void SocketConnector::Reattach() {
    // Whether a lookup was running is read before StopLookup clears lookupActive_.
    const bool restart = lookupActive_;
    StopLookup();
    // The query is recreated on the next lookup with whatever loop link_ returns at that time.
    dns_.reset();
    if (restart)
        StartLookup(lookupHost_);
    tunnel.Reattach();
}

// ---- connect ----

void SocketConnector::Connect() {
    const Settings& s = settings;
    const TSocketState state = link_.state;
    // A socket that is connecting or connected, directly or through SOCKS, cannot start another
    // connection.
    if (state == TSocketState::wsConnecting || state == TSocketState::wsConnected ||
        state == TSocketState::wsSocksConnected)
        link_.Raise(wsa::WSAEISCONN, "Connect: socket is already in use");
    // Without a tunnel the settings' address must already be numeric; OpenTcp refuses names.
    if (!tunnel.Configured()) {
        OpenTcp(s.addr, s.port);
        return;
    }
    if (!s.proto.empty() && strcasecmp(s.proto.c_str(), "tcp") != 0)
        link_.Raise(wsa::WSAEPROTONOSUPPORT,
                    "Connect: unsupported protocol '" + platform::EscapeControls(s.proto) + "'");
    const int port = LookupPort(s.port);
    if (port == 0)
        link_.Raise(wsa::WSAEINVAL, "Connect: invalid port or unknown service '" +
                                        platform::EscapeControls(s.port) + "'");
    if (s.addr.empty())
        link_.Raise(wsa::WSAEDESTADDRREQ, "Connect: address not assigned");
    // The port is checked here as a number so the tunnel can name the target; the connection to
    // the proxy itself is opened through the tunnel.
    tunnel.Start(port);
}

void SocketConnector::OpenTcp(const std::string& addr, const std::string& portText) {
    const Settings& s = settings;
    if (!s.proto.empty() && strcasecmp(s.proto.c_str(), "tcp") != 0)
        link_.Raise(wsa::WSAEPROTONOSUPPORT,
                    "Connect: unsupported protocol '" + platform::EscapeControls(s.proto) + "'");
    if (portText.empty())
        link_.Raise(wsa::WSAEINVAL, "Connect: port not assigned");
    int port = LookupPort(portText);
    if (port == 0)
        link_.Raise(wsa::WSAEINVAL, "Connect: invalid port or unknown service '" +
                                        platform::EscapeControls(portText) + "'");
    if (addr.empty())
        link_.Raise(wsa::WSAEDESTADDRREQ, "Connect: address not assigned");
    NumericAddress numeric;
    int family = NumericAddressFamily(addr, &numeric);
    if (family == 0)
        link_.Raise(wsa::WSAEINVAL,
                    "Connect: '" + platform::EscapeControls(addr) + "' is not a numeric address");

    sockaddr_storage remote{};
    sockaddr_storage local{};
    socklen_t len = 0;
    bool bindLocal = false;
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&remote);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<std::uint16_t>(port));
        sa->sin_addr = numeric.v4;
        len = sizeof(sockaddr_in);
        auto* la = reinterpret_cast<sockaddr_in*>(&local);
        la->sin_family = AF_INET;
        if (!s.localAddr.empty() && inet_pton(AF_INET, s.localAddr.c_str(), &la->sin_addr) != 1)
            link_.Raise(wsa::WSAEINVAL, "Connect: invalid local address '" +
                                            platform::EscapeControls(s.localAddr) + "'");
        bindLocal = la->sin_addr.s_addr != htonl(INADDR_ANY);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&remote);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<std::uint16_t>(port));
        sa->sin6_addr = numeric.v6;
        // The scope comes from the parsed address, so a link-local target keeps its interface.
        sa->sin6_scope_id = numeric.scope;
        len = sizeof(sockaddr_in6);
        auto* la = reinterpret_cast<sockaddr_in6*>(&local);
        la->sin6_family = AF_INET6;
        if (!s.localAddr6.empty() && inet_pton(AF_INET6, s.localAddr6.c_str(), &la->sin6_addr) != 1)
            link_.Raise(wsa::WSAEINVAL, "Connect: invalid local address '" +
                                            platform::EscapeControls(s.localAddr6) + "'");
        bindLocal = !IN6_IS_ADDR_UNSPECIFIED(&la->sin6_addr);
    }

    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int code = WsaFromErrno(errno);
        link_.Raise(code, "Connect: cannot create socket: " + WSocketErrorDesc(code));
    }
    // A short command or the final "." must not wait for the peer's delayed acknowledgement;
    // runs of lines are coalesced on purpose instead (SetCoalescing).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a bind failure the descriptor is closed here, since it is not yet owned by link_.
    if (bindLocal && bind(fd, reinterpret_cast<sockaddr*>(&local), len) < 0) {
        int code = WsaFromErrno(errno);
        close(fd);
        link_.Raise(code, "Connect: cannot bind local address: " + WSocketErrorDesc(code));
    }

    // The descriptor is handed to link_ only after every check has passed; until then, failures
    // leave the previous connection state alone.
    link_.ResetConnection();
    link_.fd = fd;
    link_.state = TSocketState::wsConnecting;
    link_.lastError = 0;
    int rc;
    // A connect interrupted by a signal is simply retried.
    do
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), len);
    while (rc < 0 && errno == EINTR);
    // Both an immediate success and a connection in progress are finished in ConnectDone once the
    // watched descriptor is ready.
    if (rc == 0 || errno == EINPROGRESS) {
        link_.UpdateWatch();
        return;
    }
    // Failures found at once are reported like late ones, through the loop.
    int code = WsaFromErrno(errno);
    link_.ReleaseFd();
    const std::uint64_t c = link_.conn;
    // The connection number is captured so the posted failure is dropped if a newer connection has
    // started or the state has moved on.
    link_.Post([this, c, code] {
        if (link_.conn == c && link_.state == TSocketState::wsConnecting)
            link_.ConnectFailed(code);
    });
}

void SocketConnector::ConnectDone() {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the non-blocking connect; if getsockopt fails, its own errno is
    // reported instead.
    if (getsockopt(link_.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    if (err) {
        link_.ConnectFailed(WsaFromErrno(err));
        return;
    }
    // With a tunnel, this connection only reaches the proxy, so SessionConnected waits for the
    // handshake to finish.
    if (tunnel.Active()) {
        tunnel.Begin();
        return;
    }
    link_.state = TSocketState::wsConnected;
    link_.lastError = 0;
    link_.UpdateWatch();
    link_.Fire(SocketEvent::SessionConnected, 0);
}

} // namespace net
