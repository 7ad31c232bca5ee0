#include "net/wsocket.h"

#include "platform/clock.h"
#include "net/dns.h"
#include "platform/event_loop.h"
#include "net/proxy_tunnel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<unsigned> createdCount{0};

constexpr std::size_t kReadChunk = 64 * 1024;
// While coalescing, short writes gather in user space up to this size before one system call
// takes them all: a system call per message line costs more than building the line.
constexpr std::size_t kGatherLimit = 64 * 1024;
// How much unread input a graceful close discards; unread input would make the kernel answer
// the close with a reset, which can destroy data still in flight towards the peer.
constexpr std::size_t kCloseDrainLimit = 1024 * 1024;
// How long a graceful close waits for the peer to take what is still queued.
constexpr int kCloseFlushMs = 10000;

bool IsDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Port number of a numeric port or service name; 0 when unknown.
int LookupPort(const std::string& port) {
    if (IsDigits(port)) {
        if (port.size() > 5)
            return 0;
        int n = std::stoi(port);
        return n >= 1 && n <= 65535 ? n : 0;
    }
    servent entry{};
    servent* found = nullptr;
    char buf[4096];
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
    return 0;
}

// A name in the reserved top-level domain "invalid" (with or without the final dot).
bool IsInvalidTld(std::string_view host) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    constexpr std::string_view tld = "invalid";
    if (host.size() < tld.size() ||
        strncasecmp(host.data() + host.size() - tld.size(), tld.data(), tld.size()) != 0)
        return false;
    return host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.';
}

} // namespace

struct TWSocket::Impl {
    explicit Impl(TWSocket* owner) : s(owner) {}
    ~Impl() {
        dns.reset();
        ReleaseFd();
    }

    TWSocket* s;
    // Posted tasks hold it weakly; it dies with the socket.
    std::shared_ptr<char> token = std::make_shared<char>(0);

    int fd = -1;
    EventLoop* watchLoop = nullptr;
    std::uint32_t watchMask = 0;
    // Changes whenever a connection starts or ends, so that work queued for an earlier
    // connection never touches a later one.
    std::uint64_t conn = 0;

    std::string rcv;
    std::string line; // the line handed out by ReceiveStr inside OnDataAvailable
    bool peerClosed = false;
    int closeError = 0;
    bool deliverPosted = false;

    std::string snd;
    std::size_t sndOff = 0;
    bool dataSentPosted = false;
    bool sendBroken = false;
    // Coalescing: Send gathers short writes in `gathered` (never while the kernel refuses bytes, so
    // `gathered` is empty whenever `snd` has some), writes carry MSG_MORE, and `held` says the
    // kernel may be keeping a partial segment back for more; `writes` counts Send calls, to
    // tell whether a writer went on. What is gathered goes out at kGatherLimit, with the next
    // write made with coalescing off, when coalescing ends, and when a data-sent event passes
    // without a new Send (the writer waits for something).
    std::string gathered;
    bool coalescing = false;
    bool held = false;
    bool pushPosted = false;
    std::uint64_t writes = 0;
    // `writes` when OnDataSent last fired: a queue that empties after a flush of gathered bytes
    // (their event has fired already) owes no second event.
    std::uint64_t writesAtEvent = 0;

    std::unique_ptr<DnsQuery> dns;
    std::uint64_t lookupSerial = 0;
    bool lookupActive = false;
    std::string lookupHost;

    // Connection through a proxy: the handshake runs between the TCP connection to the proxy
    // and OnSessionConnected.
    std::unique_ptr<ProxyTunnel> tunnel;
    std::unique_ptr<DnsQuery> proxyDns;
    std::string proxyHost, proxyPort, tunnelOut;

    [[noreturn]] void Raise(int code, const std::string& msg) {
        s->lastError_ = code;
        throw ESocketException(msg, code);
    }

    // Runs an event handler inside Guard. False when the handler destroyed the socket.
    bool Fire(ErrEvent TWSocket::*event, int code) {
        ErrEvent fn = s->*event;
        if (!fn)
            return true;
        std::weak_ptr<char> alive = token;
        TWSocket* self = s;
        self->Guard([&] { fn(self, static_cast<std::uint16_t>(code)); });
        return !alive.expired();
    }

    void Post(std::function<void()> task) {
        std::weak_ptr<char> alive = token;
        s->Loop().Post([alive, task = std::move(task)] {
            if (!alive.expired())
                task();
        });
    }

    // ---- descriptor and watch ----

    void ReleaseFd() {
        if (fd < 0)
            return;
        if (watchLoop)
            watchLoop->Unwatch(fd);
        close(fd);
        fd = -1;
        watchLoop = nullptr;
        watchMask = 0;
    }

    bool HasCompleteLine() const {
        char end = s->lineEnd_.empty() ? '\n' : s->lineEnd_.back();
        return rcv.find(end) != std::string::npos;
    }

    bool SendPending() const { return sndOff < snd.size(); }

    void UpdateWatch(bool force = false) {
        if (fd < 0)
            return;
        std::uint32_t mask = 0;
        if (s->state_ == TSocketState::wsConnecting) {
            mask = EPOLLOUT;
        } else if (s->state_ == TSocketState::wsSocksConnected) {
            mask = EPOLLIN | EPOLLRDHUP | (tunnelOut.empty() ? 0u : std::uint32_t{EPOLLOUT});
        } else if (s->state_ == TSocketState::wsConnected) {
            // No reading while a complete line waits for delivery: input stays in the kernel
            // instead of piling up here.
            bool lineWaiting = s->lineMode_ && HasCompleteLine();
            if (lineWaiting)
                PostDeliver();
            else if (!peerClosed)
                mask |= EPOLLIN | EPOLLRDHUP;
            if (SendPending() && !sendBroken)
                mask |= EPOLLOUT;
        }
        EventLoop& loop = s->Loop();
        if (!force && watchLoop == &loop && mask == watchMask)
            return;
        if (watchLoop && watchLoop != &loop)
            watchLoop->Unwatch(fd);
        loop.Watch(fd, mask, [this](std::uint32_t ev) { OnEvents(ev); });
        watchLoop = &loop;
        watchMask = mask;
    }

    // ---- connection ----

    void ResetConnectionState() {
        ++conn;
        rcv.clear();
        line.clear();
        peerClosed = false;
        closeError = 0;
        deliverPosted = false;
        snd.clear();
        sndOff = 0;
        gathered.clear();
        dataSentPosted = false;
        sendBroken = false;
        coalescing = false;
        held = false;
        pushPosted = false;
    }

    // Ends the connection and fires OnSessionClosed(code) when one was open or being made.
    // False when the handler destroyed the socket.
    bool EndConnection(int code) {
        TSocketState prev = s->state_;
        ReleaseFd();
        ResetConnectionState();
        StopTunnel();
        s->state_ = TSocketState::wsClosed;
        if (code)
            s->lastError_ = code;
        if (prev == TSocketState::wsConnected || prev == TSocketState::wsConnecting ||
            prev == TSocketState::wsSocksConnected)
            return Fire(&TWSocket::OnSessionClosed, code);
        return true;
    }

    void ConnectFailed(int code) {
        ReleaseFd();
        ResetConnectionState();
        StopTunnel();
        s->state_ = TSocketState::wsClosed;
        s->lastError_ = code;
        Fire(&TWSocket::OnSessionConnected, code);
    }

    void ConnectDone() {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err) {
            ConnectFailed(WsaFromErrno(err));
            return;
        }
        if (tunnel) {
            s->state_ = TSocketState::wsSocksConnected;
            TunnelSend();
            return;
        }
        s->state_ = TSocketState::wsConnected;
        s->lastError_ = 0;
        UpdateWatch();
        Fire(&TWSocket::OnSessionConnected, 0);
    }

    // ---- sending ----

    // The one place that writes to the connection. `more` is a hint for the transport: more
    // data follows at once, so a partial segment may wait for it.
    ssize_t RawWrite(const char* data, std::size_t len, bool more) {
        return ::send(fd, data, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    }

    // Moves what coalescing gathered to the send queue, ahead of anything queued after it.
    void QueueGathered() {
        if (gathered.empty())
            return;
        if (snd.empty()) {
            snd.swap(gathered);
            sndOff = 0;
        } else {
            snd.append(gathered);
        }
        gathered.clear();
    }

    // Hands queued bytes to the kernel until it takes no more; 0 or the error code.
    int WriteQueued(bool more) {
        while (SendPending()) {
            ssize_t n = RawWrite(snd.data() + sndOff, snd.size() - sndOff, more);
            if (n > 0) {
                sndOff += static_cast<std::size_t>(n);
                held = more;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            return WsaFromErrno(n < 0 ? errno : EPIPE);
        }
        if (!SendPending()) {
            snd.clear();
            sndOff = 0;
        } else if (sndOff >= kReadChunk && sndOff * 2 >= snd.size()) {
            snd.erase(0, sndOff);
            sndOff = 0;
        }
        return 0;
    }

    // Hands everything queued to the network, waiting for the peer to take it (reading and
    // dropping its input meanwhile, so neither side waits on the other); the error, or
    // WSAETIMEDOUT when the peer does not take it in time.
    int FlushBeforeClose() {
        const std::uint64_t end = TickCount64() + kCloseFlushMs;
        QueueGathered();
        for (;;) {
            if (int err = WriteQueued(false))
                return err;
            if (!SendPending())
                return 0;
            const std::uint64_t now = TickCount64();
            if (now >= end)
                return wsa::WSAETIMEDOUT;
            pollfd p{fd, POLLOUT | POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(end - now)) < 0 && errno != EINTR)
                return WsaFromErrno(errno);
            char buf[4096];
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
    }

    // Queues `task` unless one is queued already; it is dropped when the connection it was
    // queued for has ended meanwhile.
    template <typename F>
    void PostOnce(bool& queued, F task) {
        if (queued)
            return;
        queued = true;
        std::uint64_t c = conn;
        Post([this, c, &queued, task] {
            if (conn != c)
                return;
            queued = false;
            task();
        });
    }

    void PostDataSent() {
        PostOnce(dataSentPosted, [this] {
            if (s->state_ != TSocketState::wsConnected || SendPending())
                return;
            const std::uint64_t before = writes;
            writesAtEvent = writes;
            const std::uint64_t c = conn;
            if (!Fire(&TWSocket::OnDataSent, 0) || conn != c)
                return;
            // The writer did not go on: it waits for something, so nothing may stay held.
            if (writes == before) {
                s->SendGathered();
                Push();
            }
        });
    }

    // Writes the queue; a failure ends the connection through the loop, never from inside the
    // caller (a Send or an event handler that goes on using the socket).
    void WriteOrFail(bool more) {
        if (sendBroken)
            return;
        if (int err = WriteQueued(more)) {
            sendBroken = true;
            std::uint64_t c = conn;
            Post([this, c, err] {
                if (conn == c && s->state_ == TSocketState::wsConnected)
                    EndConnection(err);
            });
        }
    }

    // Sends what coalescing gathered, as the last piece for now.
    void WriteGathered() {
        if (gathered.empty() || s->state_ != TSocketState::wsConnected)
            return;
        QueueGathered();
        WriteOrFail(false);
        UpdateWatch();
    }

    // Sends a partial segment the kernel holds back for more.
    void Push() {
        if (!held || fd < 0)
            return;
        held = false;
        // Setting TCP_NODELAY (again) sends what is pending at once.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void SetCoalescing(bool on) {
        if (coalescing == on)
            return;
        coalescing = on;
        // A write that follows at once takes what is gathered or held along; only when none
        // comes is the push needed on its own.
        if (!on)
            PostOnce(pushPosted, [this] {
                if (!coalescing) {
                    s->SendGathered();
                    Push();
                }
            });
    }

    int Send(const void* data, std::size_t len) {
        if (s->state_ != TSocketState::wsConnected)
            return -1;
        ++writes;
        if (coalescing && !sendBroken && !SendPending() && gathered.size() + len < kGatherLimit) {
            gathered.append(static_cast<const char*>(data), len);
            PostDataSent();
            return static_cast<int>(len);
        }
        QueueGathered();
        snd.append(static_cast<const char*>(data), len);
        if (sendBroken)
            return static_cast<int>(len);
        WriteOrFail(coalescing);
        if (!sendBroken && !SendPending())
            PostDataSent();
        UpdateWatch();
        return static_cast<int>(len);
    }

    // ---- receiving ----

    // One read of what the kernel holds. True when something changed (data or end of input).
    bool ReadSome() {
        std::size_t old = rcv.size();
        rcv.resize(old + kReadChunk);
        ssize_t n;
        do
            n = ::recv(fd, rcv.data() + old, kReadChunk, 0);
        while (n < 0 && errno == EINTR);
        rcv.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) {
            s->RawReceived(rcv, old, false);
            return true;
        }
        if (n < 0 && errno == EAGAIN)
            return false;
        peerClosed = true;
        closeError = n < 0 ? WsaFromErrno(errno) : 0;
        s->RawReceived(rcv, rcv.size(), true);
        return true;
    }

    void PostDeliver() {
        PostOnce(deliverPosted, [this] {
            if (s->state_ == TSocketState::wsConnected)
                Deliver();
        });
    }

    // Hands buffered input to OnDataAvailable: one line per call in line mode (further lines
    // follow through the loop), everything at once otherwise. Ends the connection once the
    // peer's end of input has been delivered.
    void Deliver() {
        std::weak_ptr<char> alive = token;
        const std::uint64_t c = conn;
        auto stillOpen = [&] {
            return !alive.expired() && conn == c && s->state_ == TSocketState::wsConnected;
        };
        s->BeforeDeliver();
        if (!stillOpen())
            return;
        if (s->lineMode_) {
            char end = s->lineEnd_.empty() ? '\n' : s->lineEnd_.back();
            std::size_t pos = rcv.find(end);
            if (pos != std::string::npos) {
                if (pos + 1 > s->lineLimit_) {
                    EndConnection(wsa::WSAEMSGSIZE);
                    return;
                }
                line.assign(rcv, 0, pos + 1);
                rcv.erase(0, pos + 1);
                if (!Fire(&TWSocket::OnDataAvailable, 0) || !stillOpen())
                    return;
                // A line the handler did not read is dropped.
                line.clear();
                if (peerClosed)
                    PostDeliver();
                UpdateWatch();
                return;
            }
            if (rcv.size() >= s->lineLimit_) {
                EndConnection(wsa::WSAEMSGSIZE);
                return;
            }
            if (peerClosed) {
                // The peer's last words without a line end still count as a line, unless the
                // connection broke (then they are likely cut short).
                if (!rcv.empty() && closeError == 0) {
                    line = std::move(rcv);
                    rcv.clear();
                    if (!Fire(&TWSocket::OnDataAvailable, 0) || !stillOpen())
                        return;
                    line.clear();
                }
                EndConnection(closeError);
                return;
            }
        } else {
            if (!rcv.empty() && (!Fire(&TWSocket::OnDataAvailable, 0) || !stillOpen()))
                return;
            if (peerClosed) {
                EndConnection(closeError);
                return;
            }
        }
        UpdateWatch();
    }

    void OnEvents(std::uint32_t ev) {
        if (s->state_ == TSocketState::wsConnecting) {
            ConnectDone();
            return;
        }
        if (s->state_ == TSocketState::wsSocksConnected) {
            TunnelEvents(ev);
            return;
        }
        if (s->state_ != TSocketState::wsConnected)
            return;
        if (SendPending() && !sendBroken && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            if (int err = WriteQueued(coalescing)) {
                EndConnection(err);
                return;
            }
            if (!SendPending() && writes != writesAtEvent)
                PostDataSent();
        }
        bool lineWaiting = s->lineMode_ && HasCompleteLine();
        if (!lineWaiting && !peerClosed && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
            ReadSome()) {
            Deliver();
            return;
        }
        UpdateWatch();
    }

    // ---- proxy tunnel ----

    bool UsesSocks() const { return !s->socksServer_.empty(); }
    bool UsesProxy() const { return UsesSocks() || !s->httpServer_.empty(); }
    bool ProxyResolvesNames() const {
        return UsesProxy() && (!UsesSocks() || strcasecmp(s->socksLevel_.c_str(), "4") != 0);
    }

    int AddressFamily() const {
        switch (s->family_) {
        case TSocketFamily::sfIPv4:
            return AF_INET;
        case TSocketFamily::sfIPv6:
            return AF_INET6;
        default:
            return AF_UNSPEC;
        }
    }

    void StopTunnel() {
        tunnel.reset();
        tunnelOut.clear();
        if (proxyDns)
            proxyDns->Cancel();
    }

    // Reports a failed handshake: the proxy error event, then the failed connection.
    void TunnelFailed(int code, const std::string& text) {
        std::weak_ptr<char> alive = token;
        TWSocket* self = s;
        if (tunnel && tunnel->IsHttp()) {
            if (auto fn = s->OnHttpTunnelError) {
                const std::string schemes = tunnel->AuthSchemes();
                self->Guard([&] { fn(self, static_cast<std::uint16_t>(code), schemes, text); });
            }
        } else if (auto fn = s->OnSocksError) {
            self->Guard([&] { fn(self, code, text); });
        }
        // A handler that closed or aborted the socket has ended the attempt already.
        if (!alive.expired() && tunnel)
            ConnectFailed(code);
    }

    // Opens the TCP connection to the proxy; the handshake starts once it stands.
    void ConnectToProxy(const std::string& address) {
        try {
            s->OpenTcp(address, proxyPort);
        } catch (const ESocketException& e) {
            ConnectFailed(e.Code() ? e.Code() : wsa::WSAEINVAL);
        }
    }

    void TunnelSend() {
        while (!tunnelOut.empty()) {
            ssize_t n = ::send(fd, tunnelOut.data(), tunnelOut.size(), MSG_NOSIGNAL);
            if (n > 0) {
                tunnelOut.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            TunnelStep(tunnel->Closed(WsaFromErrno(n < 0 ? errno : EPIPE)));
            return;
        }
        UpdateWatch();
    }

    void TunnelEvents(std::uint32_t ev) {
        if (!tunnelOut.empty() && (ev & EPOLLOUT)) {
            std::weak_ptr<char> alive = token;
            TunnelSend();
            if (alive.expired() || s->state_ != TSocketState::wsSocksConnected)
                return;
        }
        if (!(ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            return;
        char buf[4096];
        ssize_t n;
        do
            n = ::recv(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0)
            TunnelStep(tunnel->Closed(n < 0 ? WsaFromErrno(errno) : 0));
        else
            TunnelStep(tunnel->Received(std::string_view(buf, static_cast<std::size_t>(n))));
    }

    void TunnelStep(ProxyTunnel::Step step) {
        switch (step.action) {
        case ProxyTunnel::Step::Wait:
            tunnelOut += step.bytes;
            TunnelSend();
            return;
        case ProxyTunnel::Step::Reconnect: {
            ReleaseFd();
            tunnelOut = std::move(step.bytes);
            ConnectToProxy(proxyHost);
            return;
        }
        case ProxyTunnel::Step::Failed:
            TunnelFailed(step.code, step.text);
            return;
        case ProxyTunnel::Step::Done:
            // What came after the proxy's reply already belongs to the peer behind it.
            rcv = tunnel->TakeLeftover();
            StopTunnel();
            s->state_ = TSocketState::wsConnected;
            s->lastError_ = 0;
            if (!rcv.empty())
                PostDeliver();
            UpdateWatch();
            Fire(&TWSocket::OnSessionConnected, 0);
            return;
        }
    }

    // Starts a connection through the configured proxy to Addr:Port.
    void StartProxyConnect(int targetPort) {
        ProxyTunnelSettings set;
        if (UsesSocks()) {
            const std::string& level = s->socksLevel_;
            if (level == "4")
                set.kind = ProxyTunnelSettings::Socks4;
            else if (strcasecmp(level.c_str(), "4A") == 0)
                set.kind = ProxyTunnelSettings::Socks4A;
            else if (level == "5")
                set.kind = ProxyTunnelSettings::Socks5;
            else
                Raise(wsa::WSAEINVAL, "Connect: unknown SOCKS level '" + level + "'");
            set.socksUserAuth = s->socksAuth_ == TSocksAuthentication::socksAuthenticateUsercode;
            set.user = s->socksUser_;
            set.password = s->socksPass_;
            proxyHost = s->socksServer_;
            proxyPort = s->socksPort_;
        } else {
            set.kind = ProxyTunnelSettings::Http;
            set.httpAuth = s->httpAuth_;
            set.user = s->httpUser_;
            set.password = s->httpPass_;
            proxyHost = s->httpServer_;
            proxyPort = s->httpPort_;
        }
        if (LookupPort(proxyPort) == 0)
            Raise(wsa::WSAEINVAL, "Connect: invalid proxy port '" + proxyPort + "'");
        set.host = s->addr_;
        set.port = static_cast<std::uint16_t>(targetPort);

        ResetConnectionState();
        StopTunnel();
        tunnel = std::make_unique<ProxyTunnel>(std::move(set));
        s->state_ = TSocketState::wsConnecting;
        s->lastError_ = 0;
        ProxyTunnel::Step first = tunnel->Start();
        const std::uint64_t c = conn;
        if (first.action == ProxyTunnel::Step::Failed) {
            // Settings the proxy could not be asked for: nothing goes on the wire.
            Post([this, c, first] {
                if (conn == c && tunnel)
                    TunnelFailed(first.code, first.text);
            });
            return;
        }
        tunnelOut = std::move(first.bytes);
        if (NumericAddressFamily(proxyHost)) {
            ConnectToProxy(proxyHost);
            return;
        }
        LookUpProxy();
    }

    void LookUpProxy() {
        const std::uint64_t c = conn;
        if (!proxyDns)
            proxyDns = std::make_unique<DnsQuery>(s->Loop());
        proxyDns->Start(proxyHost, AddressFamily(),
                        [this, c](int err, const std::vector<std::string>& addrs) {
                            if (conn != c || !tunnel)
                                return;
                            if (err || addrs.empty())
                                ConnectFailed(err ? err : wsa::WSANO_DATA);
                            else
                                ConnectToProxy(proxyHost = addrs.front());
                        });
    }

    // ---- lookup ----

    void StopLookup() {
        ++lookupSerial;
        lookupActive = false;
        if (dns)
            dns->Cancel();
    }

    void LookupDone(int err, std::vector<std::string> addresses) {
        lookupActive = false;
        TSocketFamily family = s->family_;
        if (family == TSocketFamily::sfAnyIPv4 || family == TSocketFamily::sfAnyIPv6) {
            bool v4First = family == TSocketFamily::sfAnyIPv4;
            std::stable_partition(addresses.begin(), addresses.end(), [&](const std::string& a) {
                return (a.find(':') == std::string::npos) == v4First;
            });
        }
        if (err == 0 && addresses.empty())
            err = wsa::WSANO_DATA;
        s->dnsResult_ = err ? std::string() : addresses.front();
        if (err)
            s->lastError_ = err;
        Fire(&TWSocket::OnDnsLookupDone, err);
    }

    void StartLookup(const std::string& host) {
        StopLookup();
        lookupActive = true;
        lookupHost = host;
        s->dnsResult_.clear();
        const std::uint64_t serial = lookupSerial;
        if (NumericAddress numeric; NumericAddressFamily(host, &numeric)) {
            // Answered through the loop all the same, so the caller sees its own state settle
            // before the event.
            Post([this, serial, address = numeric.text] {
                if (serial == lookupSerial && lookupActive)
                    LookupDone(0, {address});
            });
            return;
        }
        if (IsInvalidTld(host)) {
            // Names under .invalid never exist; answering at once keeps a typo (or a test) from
            // waiting on the name servers.
            Post([this, serial] {
                if (serial == lookupSerial && lookupActive)
                    LookupDone(wsa::WSAHOST_NOT_FOUND, {});
            });
            return;
        }
        if (ProxyResolvesNames()) {
            // The proxy looks the name up: it may know names that we cannot resolve here.
            Post([this, serial, host] {
                if (serial == lookupSerial && lookupActive)
                    LookupDone(0, {host});
            });
            return;
        }
        if (!dns)
            dns = std::make_unique<DnsQuery>(s->Loop());
        dns->Start(host, AddressFamily(),
                   [this, serial](int err, const std::vector<std::string>& addrs) {
                       if (serial == lookupSerial && lookupActive)
                           LookupDone(err, addrs);
                   });
    }
};

TWSocket::TWSocket() : impl_(std::make_unique<Impl>(this)) {
    createdCount.fetch_add(1);
}

TWSocket::~TWSocket() = default;

unsigned TWSocket::CreatedCount() {
    return createdCount.load();
}

void TWSocket::ThreadAttach() {
    Component::ThreadAttach();
    Impl& m = *impl_;
    if (m.fd >= 0 && m.watchLoop)
        m.UpdateWatch(true);
    // The resolver is bound to a loop: a running lookup starts afresh on the new one.
    bool restart = m.lookupActive;
    m.StopLookup();
    m.dns.reset();
    if (restart)
        m.StartLookup(m.lookupHost);
    const bool proxyLookup = m.proxyDns && m.proxyDns->Active();
    m.proxyDns.reset();
    if (proxyLookup)
        m.LookUpProxy();
}

void TWSocket::DnsLookup(const std::string& host) {
    if (host.empty()) {
        impl_->StopLookup();
        impl_->Raise(wsa::WSAEINVAL, "DNS lookup: host name is empty");
    }
    impl_->StartLookup(host);
}

void TWSocket::CancelDnsLookup() {
    if (!impl_->lookupActive)
        return;
    impl_->StopLookup();
    lastError_ = wsa::WSAEINTR;
    impl_->Fire(&TWSocket::OnDnsLookupDone, wsa::WSAEINTR);
}

void TWSocket::Connect() {
    Impl& m = *impl_;
    if (state_ == TSocketState::wsConnecting || state_ == TSocketState::wsConnected ||
        state_ == TSocketState::wsSocksConnected)
        m.Raise(wsa::WSAEISCONN, "Connect: socket is already in use");
    if (!m.UsesProxy()) {
        OpenTcp(addr_, port_);
        return;
    }
    if (!proto_.empty() && strcasecmp(proto_.c_str(), "tcp") != 0)
        m.Raise(wsa::WSAEPROTONOSUPPORT, "Connect: unsupported protocol '" + proto_ + "'");
    const int port = LookupPort(port_);
    if (port == 0)
        m.Raise(wsa::WSAEINVAL, "Connect: invalid port or unknown service '" + port_ + "'");
    if (addr_.empty())
        m.Raise(wsa::WSAEDESTADDRREQ, "Connect: address not assigned");
    m.StartProxyConnect(port);
}

void TWSocket::OpenTcp(const std::string& addr, const std::string& portText) {
    Impl& m = *impl_;
    if (!proto_.empty() && strcasecmp(proto_.c_str(), "tcp") != 0)
        m.Raise(wsa::WSAEPROTONOSUPPORT, "Connect: unsupported protocol '" + proto_ + "'");
    if (portText.empty())
        m.Raise(wsa::WSAEINVAL, "Connect: port not assigned");
    int port = LookupPort(portText);
    if (port == 0)
        m.Raise(wsa::WSAEINVAL, "Connect: invalid port or unknown service '" + portText + "'");
    if (addr.empty())
        m.Raise(wsa::WSAEDESTADDRREQ, "Connect: address not assigned");
    NumericAddress numeric;
    int family = NumericAddressFamily(addr, &numeric);
    if (family == 0)
        m.Raise(wsa::WSAEINVAL, "Connect: '" + addr + "' is not a numeric address");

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
        if (!localAddr_.empty() && inet_pton(AF_INET, localAddr_.c_str(), &la->sin_addr) != 1)
            m.Raise(wsa::WSAEINVAL, "Connect: invalid local address '" + localAddr_ + "'");
        bindLocal = la->sin_addr.s_addr != htonl(INADDR_ANY);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&remote);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<std::uint16_t>(port));
        sa->sin6_addr = numeric.v6;
        sa->sin6_scope_id = numeric.scope;
        len = sizeof(sockaddr_in6);
        auto* la = reinterpret_cast<sockaddr_in6*>(&local);
        la->sin6_family = AF_INET6;
        if (!localAddr6_.empty() && inet_pton(AF_INET6, localAddr6_.c_str(), &la->sin6_addr) != 1)
            m.Raise(wsa::WSAEINVAL, "Connect: invalid local address '" + localAddr6_ + "'");
        bindLocal = !IN6_IS_ADDR_UNSPECIFIED(&la->sin6_addr);
    }

    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int code = WsaFromErrno(errno);
        m.Raise(code, "Connect: cannot create socket: " + WSocketErrorDesc(code));
    }
    // A short command or the final "." must not wait for the peer's delayed acknowledgement;
    // runs of lines are coalesced on purpose instead (SetCoalescing).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bindLocal && bind(fd, reinterpret_cast<sockaddr*>(&local), len) < 0) {
        int code = WsaFromErrno(errno);
        close(fd);
        m.Raise(code, "Connect: cannot bind local address: " + WSocketErrorDesc(code));
    }

    m.ResetConnectionState();
    m.fd = fd;
    state_ = TSocketState::wsConnecting;
    lastError_ = 0;
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), len);
    while (rc < 0 && errno == EINTR);
    if (rc == 0 || errno == EINPROGRESS) {
        m.UpdateWatch();
        return;
    }
    // Failures found at once are reported like late ones, through the loop.
    int code = WsaFromErrno(errno);
    m.ReleaseFd();
    std::uint64_t c = m.conn;
    m.Post([&m, c, code] {
        if (m.conn == c && m.s->state_ == TSocketState::wsConnecting)
            m.ConnectFailed(code);
    });
}

int TWSocket::Send(const void* data, std::size_t len) {
    return impl_->Send(data, len);
}

void TWSocket::PutDataInSendBuffer(const void* data, std::size_t len) {
    PutRawInSendBuffer(data, len);
}

int TWSocket::SendRaw(const void* data, std::size_t len) {
    return impl_->Send(data, len);
}

void TWSocket::PutRawInSendBuffer(const void* data, std::size_t len) {
    impl_->QueueGathered();
    impl_->snd.append(static_cast<const char*>(data), len);
}

void TWSocket::GatherRaw(const void* data, std::size_t len) {
    Impl& m = *impl_;
    (m.SendPending() ? m.snd : m.gathered).append(static_cast<const char*>(data), len);
}

void TWSocket::SendGathered() {
    impl_->WriteGathered();
}

void TWSocket::RawReceived(std::string&, std::size_t, bool) {}

void TWSocket::DiscardReceived() {
    impl_->rcv.clear();
    impl_->line.clear();
}

void TWSocket::SetCoalescing(bool on) {
    impl_->SetCoalescing(on);
}

bool TWSocket::Coalescing() const {
    return impl_->coalescing;
}

bool TWSocket::AllSent() const {
    return impl_->gathered.empty() && !impl_->SendPending();
}

std::size_t TWSocket::UnsentBytes() const {
    const Impl& m = *impl_;
    std::size_t n = m.snd.size() - m.sndOff + m.gathered.size();
    int queued = 0;
    if (m.fd >= 0 && ::ioctl(m.fd, SIOCOUTQ, &queued) == 0 && queued > 0)
        n += static_cast<std::size_t>(queued);
    return n;
}

std::string TWSocket::ReceiveStr() {
    Impl& m = *impl_;
    std::string out;
    if (lineMode_)
        out.swap(m.line);
    else
        out.swap(m.rcv);
    return out;
}

void TWSocket::Close() {
    Impl& m = *impl_;
    std::weak_ptr<char> alive = m.token;
    if (m.lookupActive) {
        CancelDnsLookup();
        if (alive.expired())
            return;
    }
    int err = 0;
    if (state_ == TSocketState::wsConnected && m.fd >= 0) {
        err = m.sendBroken ? wsa::WSAECONNRESET : m.FlushBeforeClose();
        char buf[4096];
        std::size_t drained = 0;
        ssize_t n;
        while (drained < kCloseDrainLimit && (n = recv(m.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            drained += static_cast<std::size_t>(n);
        // A FIN after lost data would tell the peer that all arrived: reset instead.
        if (err == 0) {
            shutdown(m.fd, SHUT_WR);
        } else {
            const linger reset{1, 0};
            setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    m.EndConnection(err);
}

void TWSocket::Abort() {
    Impl& m = *impl_;
    std::weak_ptr<char> alive = m.token;
    if (m.lookupActive) {
        CancelDnsLookup();
        if (alive.expired())
            return;
    }
    m.EndConnection(0);
}

std::string TWSocket::LocalHostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) < 0) {
        int code = WsaFromErrno(errno);
        throw ESocketException("Winsock Get Host Name failed", code);
    }
    return buf;
}

} // namespace platform
