#include "net/wsocket.h"

#include "net/socket_connector.h"
#include "net/socket_link.h"
#include "net/socket_receiver.h"
#include "net/socket_sender.h"

#include <atomic>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<unsigned> createdCount{0};

// How much unread input a graceful close discards; unread input would make the kernel answer
// the close with a reset, which can destroy data still in flight towards the peer.
constexpr std::size_t kCloseDrainLimit = 1024 * 1024;

} // namespace

// The socket is its three jobs, stacked: the connector gets the connection (through a proxy
// when one is set), then the sender and the receiver carry it. Moves that touch every job, and
// the dispatch of descriptor events by state, live here.
struct TWSocket::Impl final : SocketLink {
    explicit Impl(TWSocket& owner) : SocketLink(owner), rx(*this), tx(*this), cx(*this) {}
    ~Impl() override {
        cx.Forget();
        ReleaseFd();
    }

    SocketReceiver rx;
    SocketSender tx;
    SocketConnector cx;

    void UpdateWatch(bool force = false) override {
        if (fd < 0)
            return;
        std::uint32_t mask = 0;
        if (s.state_ == TSocketState::wsConnecting)
            mask = EPOLLOUT;
        else if (s.state_ == TSocketState::wsSocksConnected)
            mask = cx.tunnel.WatchMask();
        else if (s.state_ == TSocketState::wsConnected)
            mask = rx.WatchMask() | (tx.WantsWrite() ? std::uint32_t{EPOLLOUT} : 0u);
        Watch(mask, force);
    }

    void ResetConnection() override {
        ++conn;
        rx.Reset();
        tx.Reset();
    }

    bool EndConnection(int code) override {
        TSocketState prev = s.state_;
        ReleaseFd();
        ResetConnection();
        cx.tunnel.Stop();
        s.state_ = TSocketState::wsClosed;
        if (code)
            s.lastError_ = code;
        if (prev == TSocketState::wsConnected || prev == TSocketState::wsConnecting ||
            prev == TSocketState::wsSocksConnected)
            return Fire(&TWSocket::OnSessionClosed, code);
        return true;
    }

    void ConnectFailed(int code) override {
        ReleaseFd();
        ResetConnection();
        cx.tunnel.Stop();
        s.state_ = TSocketState::wsClosed;
        s.lastError_ = code;
        Fire(&TWSocket::OnSessionConnected, code);
    }

    void Established(std::string early) override {
        rx.Adopt(std::move(early));
        s.state_ = TSocketState::wsConnected;
        s.lastError_ = 0;
        UpdateWatch();
        Fire(&TWSocket::OnSessionConnected, 0);
    }

    // A close ends a running lookup first, so that whoever waits for it learns that it ended;
    // false when that handler destroyed the socket.
    bool EndLookup() {
        std::weak_ptr<char> alive = token;
        if (cx.LookupActive())
            s.CancelDnsLookup();
        return !alive.expired();
    }

    void OnEvents(std::uint32_t ev) override {
        if (s.state_ == TSocketState::wsConnecting) {
            cx.ConnectDone();
            return;
        }
        if (s.state_ == TSocketState::wsSocksConnected) {
            cx.tunnel.Events(ev);
            return;
        }
        if (s.state_ != TSocketState::wsConnected)
            return;
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            if (int err = tx.Writable()) {
                EndConnection(err);
                return;
            }
        }
        if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && rx.Readable())
            return;
        UpdateWatch();
    }
};

TWSocket::TWSocket() : impl_(std::make_unique<Impl>(*this)) {
    createdCount.fetch_add(1);
}

TWSocket::~TWSocket() = default;

unsigned TWSocket::CreatedCount() {
    return createdCount.load();
}

void TWSocket::ThreadAttach() {
    Component::ThreadAttach();
    Impl& m = *impl_;
    if (m.fd >= 0 && m.Watched())
        m.UpdateWatch(true);
    m.cx.Reattach();
}

void TWSocket::DnsLookup(const std::string& host) {
    if (host.empty()) {
        impl_->cx.StopLookup();
        impl_->Raise(wsa::WSAEINVAL, "DNS lookup: host name is empty");
    }
    impl_->cx.StartLookup(host);
}

void TWSocket::CancelDnsLookup() {
    if (!impl_->cx.LookupActive())
        return;
    impl_->cx.StopLookup();
    lastError_ = wsa::WSAEINTR;
    impl_->Fire(&TWSocket::OnDnsLookupDone, wsa::WSAEINTR);
}

void TWSocket::Connect() {
    impl_->cx.Connect();
}

int TWSocket::Send(const void* data, std::size_t len) {
    return impl_->tx.Send(data, len);
}

void TWSocket::PutDataInSendBuffer(const void* data, std::size_t len) {
    PutRawInSendBuffer(data, len);
}

int TWSocket::SendRaw(const void* data, std::size_t len) {
    return impl_->tx.Send(data, len);
}

void TWSocket::PutRawInSendBuffer(const void* data, std::size_t len) {
    impl_->tx.Queue(data, len);
}

void TWSocket::GatherRaw(const void* data, std::size_t len) {
    impl_->tx.Gather(data, len);
}

void TWSocket::SendGathered() {
    impl_->tx.WriteGathered();
}

bool TWSocket::RawReceived(std::string&, std::size_t, bool) {
    return false;
}

void TWSocket::DiscardReceived() {
    impl_->rx.Discard();
}

void TWSocket::SetCoalescing(bool on) {
    impl_->tx.SetCoalescing(on);
}

bool TWSocket::Coalescing() const {
    return impl_->tx.Coalescing();
}

bool TWSocket::AllSent() const {
    return impl_->tx.AllSent();
}

bool TWSocket::SendBacklogged() const {
    return impl_->tx.Backlogged();
}

std::size_t TWSocket::UnsentBytes() const {
    return impl_->tx.Unsent();
}

std::string TWSocket::ReceiveStr() {
    return impl_->rx.Take();
}

void TWSocket::Close() {
    Impl& m = *impl_;
    if (!m.EndLookup())
        return;
    int err = 0;
    if (state_ == TSocketState::wsConnected && m.fd >= 0) {
        err = m.tx.Broken() ? wsa::WSAECONNRESET : m.tx.FlushBeforeClose();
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
    if (!m.EndLookup())
        return;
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
