#pragma once
// What the jobs of one socket (getting connected, sending, receiving) share: the descriptor and
// its watch on the loop, the state and number of the current connection, and the way events
// reach the socket's user. The socket that composes the jobs supplies the moves that touch all
// of them, and the only ways the jobs have into the socket: its loop, its events and the hooks
// of a layer above it.

#include "net/socket_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class EventLoop;
}

namespace net {

// The socket's events that carry nothing but an error code.
enum class SocketEvent : std::uint8_t {
    DnsLookupDone,
    SessionConnected,
    SessionClosed,
    DataAvailable,
    DataSent,
};

class SocketLink {
public:
    SocketLink() = default;
    virtual ~SocketLink() { ReleaseFd(); }
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    int fd = -1;
    TSocketState state = TSocketState::wsClosed;
    int lastError = 0;
    // Changes whenever a connection starts or ends, so that work queued for an earlier
    // connection never touches a later one.
    std::uint64_t conn = 0;
    // Posted tasks hold it weakly; it dies with the socket.
    std::shared_ptr<char> token = std::make_shared<char>(0);

    [[noreturn]] void Raise(int code, const std::string& msg);
    void Post(std::function<void()> task);
    // Queues `task` unless one is queued already; it is dropped when the connection it was
    // queued for has ended meanwhile.
    template <typename F>
    void PostOnce(bool& queued, F task) {
        if (queued)
            return;
        queued = true;
        const std::uint64_t c = conn;
        Post([this, c, &queued, task] {
            if (conn != c)
                return;
            queued = false;
            task();
        });
    }

    void ReleaseFd();
    bool Watched() const { return watchLoop_ != nullptr; }
    // Watches the descriptor on the socket's loop for `mask`; `force` registers it again even
    // when nothing changed (the loop's registration was lost with a thread change).
    void Watch(std::uint32_t mask, bool force);

    // Ways into the composing socket.
    virtual platform::EventLoop& Loop() const = 0;
    // Runs the event's handler inside the socket's guard. False when the handler destroyed the
    // socket.
    virtual bool Fire(SocketEvent event, int code) = 0;
    // The proxy refused the tunnel; a handler may destroy the socket.
    virtual void FireSocksError(int code, const std::string& text) = 0;
    virtual void FireHttpTunnelError(int code, std::string authSchemes,
                                     const std::string& text) = 0;
    // The hooks of a layer between the network and the socket's users (see TWSocket).
    virtual bool RawReceived(std::string& received, std::size_t from, bool eof) = 0;
    virtual void BeforeDeliver() = 0;
    virtual void SendGathered() = 0;

    // Moves of the composing socket.
    virtual void UpdateWatch(bool force = false) = 0;
    // Starts a connection's state afresh in every job.
    virtual void ResetConnection() = 0;
    // Ends the connection and fires OnSessionClosed(code) when one was open or being made.
    // False when the handler destroyed the socket.
    virtual bool EndConnection(int code) = 0;
    virtual void ConnectFailed(int code) = 0;
    // The connection to the peer stands; `early` is what the peer sent with the proxy's reply.
    virtual void Established(std::string early) = 0;

protected:
    virtual void OnEvents(std::uint32_t events) = 0;

private:
    platform::EventLoop* watchLoop_ = nullptr;
    std::uint32_t watchMask_ = 0;
};

} // namespace net
