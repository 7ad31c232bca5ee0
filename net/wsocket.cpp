/*
 * Implements the event-driven TCP socket by handing its work to three jobs held in Impl: the
 * connector gets the connection, then the sender and the receiver carry it, and the accessors
 * reach each job's own settings. Impl is the SocketLink the jobs call back through. It fires the
 * socket's events, forwards the layer hooks, picks the epoll mask for the current state and makes
 * the moves that touch every job at once. Descriptor events arrive in OnEvents, which passes them
 * to the connector, the proxy tunnel, or the sender and receiver, depending on the state. After
 * each event it fires, Impl checks the shared token, so a handler that destroys the socket stops
 * all further work on it.
 */
#include "net/wsocket.h"

#include "net/socket_connector.h"
#include "net/socket_link.h"
#include "net/socket_receiver.h"
#include "net/socket_sender.h"

#include <atomic>
#include <cerrno>
#include <iterator>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

// Counts every socket constructed in the process and is never lowered here; it is atomic so that
// sockets made on several threads are each counted.
std::atomic<unsigned> createdCount{0};

// How much unread input a graceful close discards; unread input would make the kernel answer
// the close with a reset, which can destroy data still in flight towards the peer.
constexpr std::size_t kCloseDrainLimit = 1024 * 1024;

} // namespace

// The socket is its three jobs, stacked: the connector gets the connection (through a proxy
// when one is set), then the sender and the receiver carry it. Moves that touch every job, the
// dispatch of descriptor events by state, and the jobs' ways into the socket live here.
struct TWSocket::Impl final : SocketLink {
    // The jobs are built in declaration order (rx, tx, cx), and each keeps this Impl as its link
    // back to the socket.
    explicit Impl(TWSocket& owner) : self(owner), rx(*this), tx(*this), cx(*this) {}
    // The connector's work is forgotten before the descriptor is released.
    ~Impl() override {
        cx.Forget();
        ReleaseFd();
    }

    TWSocket& self;
    SocketReceiver rx;
    SocketSender tx;
    SocketConnector cx;

    platform::EventLoop& Loop() const override { return self.Loop(); }

    bool Fire(SocketEvent event, int code) override {
        // Handlers are indexed by SocketEvent value, so the table's order must match the enum; the
        // static_assert ties the table's length to the last enumerator, DataSent.
        static constexpr ErrEvent TWSocket::*kHandlers[] = {
            &TWSocket::OnDnsLookupDone, &TWSocket::OnSessionConnected, &TWSocket::OnSessionClosed,
            &TWSocket::OnDataAvailable, &TWSocket::OnDataSent,
        };
        static_assert(std::size(kHandlers) == static_cast<std::size_t>(SocketEvent::DataSent) + 1);
        // The handler is copied, so it stays alive even if it reassigns its own event member while
        // it runs.
        ErrEvent fn = self.*kHandlers[static_cast<std::size_t>(event)];
        if (!fn)
            return true;
        // The token is taken before the call: if the handler destroys the socket, the token
        // expires and the false result tells the caller to touch nothing more. The lambda reads
        // only locals, never the destroyed Impl.
        std::weak_ptr<char> alive = token;
        TWSocket* sender = &self;
        sender->Guard([&] { fn(sender, static_cast<std::uint16_t>(code)); });
        return !alive.expired();
    }

    // This follows the same pattern as Fire, with a copied handler, but it does not report whether
    // the socket survived.
    void FireSocksError(int code, const std::string& text) override {
        if (auto fn = self.OnSocksError) {
            TWSocket* sender = &self;
            sender->Guard([&] { fn(sender, code, text); });
        }
    }

    void FireHttpTunnelError(int code, std::string authSchemes, const std::string& text) override {
        if (auto fn = self.OnHttpTunnelError) {
            TWSocket* sender = &self;
            sender->Guard([&] { fn(sender, static_cast<std::uint16_t>(code), authSchemes, text); });
        }
    }

    bool RawReceived(std::string& received, std::size_t from, bool eof) override {
        return self.RawReceived(received, from, eof);
    }
    void BeforeDeliver() override { self.BeforeDeliver(); }
    void SendGathered() override { self.SendGathered(); }

    // The mask follows the state: while connecting it waits for writability (the end of the
    // connect), during a proxy handshake the tunnel chooses, and once connected it takes the
    // receiver's mask plus EPOLLOUT only while the sender wants to write. Any other state watches
    // nothing.
    void UpdateWatch(bool force = false) override {
        if (fd < 0)
            return;
        std::uint32_t mask = 0;
        if (state == TSocketState::wsConnecting)
            mask = EPOLLOUT;
        else if (state == TSocketState::wsSocksConnected)
            mask = cx.tunnel.WatchMask();
        else if (state == TSocketState::wsConnected)
            mask = rx.WatchMask() | (tx.WantsWrite() ? std::uint32_t{EPOLLOUT} : 0u);
        Watch(mask, force);
    }

    // Each reset moves conn on and empties what the receiver and the sender hold, so no data
    // carries over into the next connection.
    void ResetConnection() override {
        ++conn;
        rx.Reset();
        tx.Reset();
    }

    // The previous state decides whether OnSessionClosed fires: only a connection that was open,
    // being made or in a proxy handshake reports its end. A zero code leaves LastError as it was.
    // The result is false only when that handler destroyed the socket.
    bool EndConnection(int code) override {
        TSocketState prev = state;
        ReleaseFd();
        ResetConnection();
        cx.tunnel.Stop();
        state = TSocketState::wsClosed;
        if (code)
            lastError = code;
        if (prev == TSocketState::wsConnected || prev == TSocketState::wsConnecting ||
            prev == TSocketState::wsSocksConnected)
            return Fire(SocketEvent::SessionClosed, code);
        return true;
    }

    // A failed connect reports through OnSessionConnected with its code, never through
    // OnSessionClosed, and always records the code in LastError.
    void ConnectFailed(int code) override {
        ReleaseFd();
        ResetConnection();
        cx.tunnel.Stop();
        state = TSocketState::wsClosed;
        lastError = code;
        Fire(SocketEvent::SessionConnected, code);
    }

    // Bytes that came before the connection counted as made go to the receiver first. The state
    // changes before UpdateWatch so that the new mask includes reading.
    void Established(std::string early) override {
        rx.Adopt(std::move(early));
        state = TSocketState::wsConnected;
        lastError = 0;
        UpdateWatch();
        Fire(SocketEvent::SessionConnected, 0);
    }

    // A close ends a running lookup first, so that whoever waits for it learns that it ended;
    // false when that handler destroyed the socket.
    bool EndLookup() {
        std::weak_ptr<char> alive = token;
        if (cx.LookupActive())
            self.CancelDnsLookup();
        return !alive.expired();
    }

    // While connecting, any event means the connect has finished; during a proxy handshake the
    // tunnel takes the event. When connected, writing comes first, so a write error ends the
    // connection before anything is read. A true result from Readable ends the dispatch without
    // touching the watch.
    void OnEvents(std::uint32_t ev) override {
        if (state == TSocketState::wsConnecting) {
            cx.ConnectDone();
            return;
        }
        if (state == TSocketState::wsSocksConnected) {
            cx.tunnel.Events(ev);
            return;
        }
        if (state != TSocketState::wsConnected)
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

// ---- settings, kept by the job that uses them ----

TSocketFamily TWSocket::SocketFamily() const {
    // Each setting is kept by the job that uses it: the connector, the receiver, or the
    // connector's tunnel for the proxy settings.
    return impl_->cx.settings.family;
}
void TWSocket::SetSocketFamily(TSocketFamily f) {
    impl_->cx.settings.family = f;
}
const std::string& TWSocket::Addr() const {
    return impl_->cx.settings.addr;
}
void TWSocket::SetAddr(std::string v) {
    impl_->cx.settings.addr = std::move(v);
}
const std::string& TWSocket::Port() const {
    return impl_->cx.settings.port;
}
void TWSocket::SetPort(std::string v) {
    impl_->cx.settings.port = std::move(v);
}
const std::string& TWSocket::Proto() const {
    return impl_->cx.settings.proto;
}
void TWSocket::SetProto(std::string v) {
    impl_->cx.settings.proto = std::move(v);
}
const std::string& TWSocket::LocalAddr() const {
    return impl_->cx.settings.localAddr;
}
void TWSocket::SetLocalAddr(std::string v) {
    impl_->cx.settings.localAddr = std::move(v);
}
const std::string& TWSocket::LocalAddr6() const {
    return impl_->cx.settings.localAddr6;
}
void TWSocket::SetLocalAddr6(std::string v) {
    impl_->cx.settings.localAddr6 = std::move(v);
}
const std::string& TWSocket::DnsResult() const {
    return impl_->cx.DnsResult();
}

bool TWSocket::LineMode() const {
    return impl_->rx.settings.lineMode;
}
void TWSocket::SetLineMode(bool v) {
    impl_->rx.settings.lineMode = v;
}
const std::string& TWSocket::LineEnd() const {
    return impl_->rx.settings.lineEnd;
}
void TWSocket::SetLineEnd(std::string v) {
    impl_->rx.settings.lineEnd = std::move(v);
}
std::size_t TWSocket::LineLimit() const {
    return impl_->rx.settings.lineLimit;
}
void TWSocket::SetLineLimit(std::size_t v) {
    impl_->rx.settings.lineLimit = v;
}

const std::string& TWSocket::SocksServer() const {
    return impl_->cx.tunnel.settings.socksServer;
}
void TWSocket::SetSocksServer(std::string v) {
    impl_->cx.tunnel.settings.socksServer = std::move(v);
}
const std::string& TWSocket::SocksPort() const {
    return impl_->cx.tunnel.settings.socksPort;
}
void TWSocket::SetSocksPort(std::string v) {
    impl_->cx.tunnel.settings.socksPort = std::move(v);
}
const std::string& TWSocket::SocksLevel() const {
    return impl_->cx.tunnel.settings.socksLevel;
}
void TWSocket::SetSocksLevel(std::string v) {
    impl_->cx.tunnel.settings.socksLevel = std::move(v);
}
TSocksAuthentication TWSocket::SocksAuthentication() const {
    return impl_->cx.tunnel.settings.socksAuth;
}
void TWSocket::SetSocksAuthentication(TSocksAuthentication v) {
    impl_->cx.tunnel.settings.socksAuth = v;
}
const std::string& TWSocket::SocksUsercode() const {
    return impl_->cx.tunnel.settings.socksUser;
}
void TWSocket::SetSocksUsercode(std::string v) {
    impl_->cx.tunnel.settings.socksUser = std::move(v);
}
const std::string& TWSocket::SocksPassword() const {
    return impl_->cx.tunnel.settings.socksPass;
}
void TWSocket::SetSocksPassword(std::string v) {
    impl_->cx.tunnel.settings.socksPass = std::move(v);
}
const std::string& TWSocket::HttpTunnelServer() const {
    return impl_->cx.tunnel.settings.httpServer;
}
void TWSocket::SetHttpTunnelServer(std::string v) {
    impl_->cx.tunnel.settings.httpServer = std::move(v);
}
const std::string& TWSocket::HttpTunnelPort() const {
    return impl_->cx.tunnel.settings.httpPort;
}
void TWSocket::SetHttpTunnelPort(std::string v) {
    impl_->cx.tunnel.settings.httpPort = std::move(v);
}
THttpTunnelAuthType TWSocket::HttpTunnelAuthType() const {
    return impl_->cx.tunnel.settings.httpAuth;
}
void TWSocket::SetHttpTunnelAuthType(THttpTunnelAuthType v) {
    impl_->cx.tunnel.settings.httpAuth = v;
}
const std::string& TWSocket::HttpTunnelUsercode() const {
    return impl_->cx.tunnel.settings.httpUser;
}
void TWSocket::SetHttpTunnelUsercode(std::string v) {
    impl_->cx.tunnel.settings.httpUser = std::move(v);
}
const std::string& TWSocket::HttpTunnelPassword() const {
    return impl_->cx.tunnel.settings.httpPass;
}
void TWSocket::SetHttpTunnelPassword(std::string v) {
    impl_->cx.tunnel.settings.httpPass = std::move(v);
}

TSocketState TWSocket::State() const {
    return impl_->state;
}
int TWSocket::LastError() const {
    return impl_->lastError;
}

// After a move to another thread, a descriptor that was already watched is registered again with
// force on this thread's loop, and then the connector reattaches.
void TWSocket::ThreadAttach() {
    platform::Component::ThreadAttach();
    Impl& m = *impl_;
    if (m.fd >= 0 && m.Watched())
        m.UpdateWatch(true);
    m.cx.Reattach();
}

void TWSocket::DnsLookup(const std::string& host) {
    // An empty name first stops any running lookup, then the error is raised with WSAEINVAL.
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
    // LastError is set before the event fires, so the handler can also read WSAEINTR from it.
    impl_->lastError = wsa::WSAEINTR;
    impl_->Fire(SocketEvent::DnsLookupDone, wsa::WSAEINTR);
}

void TWSocket::Connect() {
    impl_->cx.Connect();
}

// Here Send and SendRaw take the same path. A layer overrides Send and PutDataInSendBuffer, while
// SendRaw and PutRawInSendBuffer keep handing bytes to the sender as they are.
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

// Without a layer, the bytes stay as they were read and never end the stream by themselves.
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

std::size_t TWSocket::ReceivedWaiting() const {
    return impl_->rx.Waiting();
}

void TWSocket::Close() {
    Impl& m = *impl_;
    // A lookup's handler may destroy the socket; in that case nothing more may run here.
    if (!m.EndLookup())
        return;
    int err = 0;
    // Only an open connection with a descriptor gets the flush, drain and FIN; any other state
    // goes straight to EndConnection.
    if (m.state == TSocketState::wsConnected && m.fd >= 0) {
        // A broken sender counts as a reset; otherwise the flush's result decides between a FIN
        // and a reset.
        err = m.tx.Broken() ? wsa::WSAECONNRESET : m.tx.FlushBeforeClose();
        char buf[4096];
        std::size_t drained = 0;
        ssize_t n;
        // Reads without blocking until nothing is waiting or at least kCloseDrainLimit bytes have
        // gone; with 4096-byte reads, 1 MiB takes 256 full reads.
        while (drained < kCloseDrainLimit && (n = recv(m.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            drained += static_cast<std::size_t>(n);
        // A FIN after lost data would tell the peer that all arrived: reset instead.
        if (err == 0) {
            shutdown(m.fd, SHUT_WR);
        } else {
            // A linger of zero seconds makes the close send a reset instead of a FIN.
            const linger reset{1, 0};
            setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    // Releases the descriptor and fires OnSessionClosed with err, which is zero after a clean FIN.
    m.EndConnection(err);
}

void TWSocket::Abort() {
    Impl& m = *impl_;
    if (!m.EndLookup())
        return;
    // There is no flush or drain, so queued bytes are dropped together with the descriptor.
    m.EndConnection(0);
}

std::string TWSocket::LocalHostName() {
    // Reading at most 255 bytes into a zeroed buffer keeps the result terminated even when the
    // name is truncated.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) < 0) {
        int code = WsaFromErrno(errno);
        throw ESocketException("Winsock Get Host Name failed", code);
    }
    return buf;
}

} // namespace net
