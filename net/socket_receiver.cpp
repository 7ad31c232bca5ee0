#include "net/socket_receiver.h"

#include "net/socket_link.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace net {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

void SocketReceiver::Reset() {
    rcv_.clear();
    line_.clear();
    peerClosed_ = false;
    closeError_ = 0;
    deliverPosted_ = false;
}

bool SocketReceiver::HasCompleteLine() const {
    const std::string& lineEnd = settings.lineEnd;
    char end = lineEnd.empty() ? '\n' : lineEnd.back();
    return rcv_.find(end) != std::string::npos;
}

bool SocketReceiver::LineWaiting() const {
    return settings.lineMode && HasCompleteLine();
}

std::uint32_t SocketReceiver::WatchMask() {
    if (LineWaiting())
        PostDeliver();
    else if (!peerClosed_)
        return EPOLLIN | EPOLLRDHUP;
    return 0;
}

bool SocketReceiver::Readable() {
    if (LineWaiting() || peerClosed_ || !ReadSome())
        return false;
    Deliver();
    return true;
}

void SocketReceiver::Adopt(std::string early) {
    rcv_ = std::move(early);
    if (!rcv_.empty())
        PostDeliver();
}

std::string SocketReceiver::Take() {
    std::string out;
    if (settings.lineMode)
        out.swap(line_);
    else
        out.swap(rcv_);
    return out;
}

void SocketReceiver::Discard() {
    rcv_.clear();
    line_.clear();
}

// One read of what the kernel holds. True when something changed (data or end of input).
bool SocketReceiver::ReadSome() {
    std::size_t old = rcv_.size();
    rcv_.resize(old + kReadChunk);
    ssize_t n;
    do
        n = ::recv(link_.fd, rcv_.data() + old, kReadChunk, 0);
    while (n < 0 && errno == EINTR);
    rcv_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
        // A layer's own end of stream ends the connection as the peer's FIN would.
        if (link_.RawReceived(rcv_, old, false))
            peerClosed_ = true;
        return true;
    }
    if (n < 0 && errno == EAGAIN)
        return false;
    peerClosed_ = true;
    closeError_ = n < 0 ? WsaFromErrno(errno) : 0;
    link_.RawReceived(rcv_, rcv_.size(), true);
    return true;
}

void SocketReceiver::PostDeliver() {
    link_.PostOnce(deliverPosted_, [this] {
        if (link_.state == TSocketState::wsConnected)
            Deliver();
    });
}

// Hands buffered input to OnDataAvailable: one line per call in line mode (further lines follow
// through the loop), everything at once otherwise. Ends the connection once the peer's end of
// input has been delivered.
void SocketReceiver::Deliver() {
    std::weak_ptr<char> alive = link_.token;
    const std::uint64_t c = link_.conn;
    auto stillOpen = [&] {
        return !alive.expired() && link_.conn == c && link_.state == TSocketState::wsConnected;
    };
    link_.BeforeDeliver();
    if (!stillOpen())
        return;
    if (settings.lineMode) {
        char end = settings.lineEnd.empty() ? '\n' : settings.lineEnd.back();
        std::size_t pos = rcv_.find(end);
        if (pos != std::string::npos) {
            if (pos + 1 > settings.lineLimit) {
                link_.EndConnection(wsa::WSAEMSGSIZE);
                return;
            }
            line_.assign(rcv_, 0, pos + 1);
            rcv_.erase(0, pos + 1);
            if (!link_.Fire(SocketEvent::DataAvailable, 0) || !stillOpen())
                return;
            // A line the handler did not read is dropped.
            line_.clear();
            if (peerClosed_)
                PostDeliver();
            link_.UpdateWatch();
            return;
        }
        if (rcv_.size() >= settings.lineLimit) {
            link_.EndConnection(wsa::WSAEMSGSIZE);
            return;
        }
        if (peerClosed_) {
            // The peer's last words without a line end still count as a line, unless the
            // connection broke (then they are likely cut short).
            if (!rcv_.empty() && closeError_ == 0) {
                line_ = std::move(rcv_);
                rcv_.clear();
                if (!link_.Fire(SocketEvent::DataAvailable, 0) || !stillOpen())
                    return;
                line_.clear();
            }
            link_.EndConnection(closeError_);
            return;
        }
    } else {
        if (!rcv_.empty() && (!link_.Fire(SocketEvent::DataAvailable, 0) || !stillOpen()))
            return;
        if (peerClosed_) {
            link_.EndConnection(closeError_);
            return;
        }
    }
    link_.UpdateWatch();
}

} // namespace net
