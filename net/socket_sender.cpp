#include "net/socket_sender.h"

#include "net/socket_link.h"
#include "platform/clock.h"

#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace net {

namespace {
// While coalescing, short writes gather in user space up to this size before one system call
// takes them all: a system call per message line costs more than building the line.
constexpr std::size_t kGatherLimit = 64 * 1024;
// A queue whose sent head has grown past this is compacted.
constexpr std::size_t kCompactAt = 64 * 1024;
// How long a graceful close waits for the peer to take what is still queued.
constexpr int kCloseFlushMs = 10000;
} // namespace

void SocketSender::Reset() {
    snd_.clear();
    sndOff_ = 0;
    gathered_.clear();
    dataSentPosted_ = false;
    broken_ = false;
    coalescing_ = false;
    held_ = false;
    pushPosted_ = false;
}

// The one place that writes to the connection. `more` is a hint for the transport: more data
// follows at once, so a partial segment may wait for it.
ssize_t SocketSender::RawWrite(const char* data, std::size_t len, bool more) {
    return ::send(link_.fd, data, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

// Moves what coalescing gathered to the send queue, ahead of anything queued after it.
void SocketSender::QueueGathered() {
    if (gathered_.empty())
        return;
    if (snd_.empty()) {
        snd_.swap(gathered_);
        sndOff_ = 0;
    } else {
        snd_.append(gathered_);
    }
    gathered_.clear();
}

// Hands queued bytes to the kernel until it takes no more; 0 or the error code.
int SocketSender::WriteQueued(bool more) {
    while (SendPending()) {
        ssize_t n = RawWrite(snd_.data() + sndOff_, snd_.size() - sndOff_, more);
        if (n > 0) {
            sndOff_ += static_cast<std::size_t>(n);
            held_ = more;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        return WsaFromErrno(n < 0 ? errno : EPIPE);
    }
    if (!SendPending()) {
        snd_.clear();
        sndOff_ = 0;
    } else if (sndOff_ >= kCompactAt && sndOff_ * 2 >= snd_.size()) {
        snd_.erase(0, sndOff_);
        sndOff_ = 0;
    }
    return 0;
}

int SocketSender::FlushBeforeClose() {
    const std::uint64_t end = platform::TickCount64() + kCloseFlushMs;
    QueueGathered();
    for (;;) {
        if (int err = WriteQueued(false))
            return err;
        if (!SendPending())
            return 0;
        const std::uint64_t now = platform::TickCount64();
        if (now >= end)
            return wsa::WSAETIMEDOUT;
        // The peer's input is read and dropped meanwhile, so neither side waits on the other.
        pollfd p{link_.fd, POLLOUT | POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(end - now)) < 0 && errno != EINTR)
            return WsaFromErrno(errno);
        char buf[4096];
        while (::recv(link_.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
}

void SocketSender::PostDataSent() {
    link_.PostOnce(dataSentPosted_, [this] {
        if (link_.state != TSocketState::wsConnected || SendPending())
            return;
        const std::uint64_t before = writes_;
        writesAtEvent_ = writes_;
        const std::uint64_t c = link_.conn;
        if (!link_.Fire(SocketEvent::DataSent, 0) || link_.conn != c)
            return;
        // The writer did not go on: it waits for something, so nothing may stay held.
        if (writes_ == before) {
            link_.SendGathered();
            Push();
        }
    });
}

// Writes the queue; a failure ends the connection through the loop, never from inside the
// caller (a Send or an event handler that goes on using the socket).
void SocketSender::WriteOrFail(bool more) {
    if (broken_)
        return;
    if (int err = WriteQueued(more)) {
        broken_ = true;
        const std::uint64_t c = link_.conn;
        link_.Post([this, c, err] {
            if (link_.conn == c && link_.state == TSocketState::wsConnected)
                link_.EndConnection(err);
        });
    }
}

void SocketSender::WriteGathered() {
    if (gathered_.empty() || link_.state != TSocketState::wsConnected)
        return;
    QueueGathered();
    WriteOrFail(false);
    link_.UpdateWatch();
}

// Sends a partial segment the kernel holds back for more.
void SocketSender::Push() {
    if (!held_ || link_.fd < 0)
        return;
    held_ = false;
    // Setting TCP_NODELAY (again) sends what is pending at once.
    int one = 1;
    setsockopt(link_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SocketSender::SetCoalescing(bool on) {
    if (coalescing_ == on)
        return;
    coalescing_ = on;
    // A write that follows at once takes what is gathered or held along; only when none comes
    // is the push needed on its own.
    if (!on)
        link_.PostOnce(pushPosted_, [this] {
            if (!coalescing_) {
                link_.SendGathered();
                Push();
            }
        });
}

int SocketSender::Send(const void* data, std::size_t len) {
    if (link_.state != TSocketState::wsConnected)
        return -1;
    ++writes_;
    if (coalescing_ && !broken_ && !SendPending() && gathered_.size() + len < kGatherLimit) {
        gathered_.append(static_cast<const char*>(data), len);
        PostDataSent();
        return static_cast<int>(len);
    }
    QueueGathered();
    snd_.append(static_cast<const char*>(data), len);
    if (broken_)
        return static_cast<int>(len);
    WriteOrFail(coalescing_);
    if (!broken_ && !SendPending())
        PostDataSent();
    link_.UpdateWatch();
    return static_cast<int>(len);
}

void SocketSender::Queue(const void* data, std::size_t len) {
    QueueGathered();
    snd_.append(static_cast<const char*>(data), len);
}

void SocketSender::Gather(const void* data, std::size_t len) {
    (SendPending() ? snd_ : gathered_).append(static_cast<const char*>(data), len);
}

int SocketSender::Writable() {
    if (!WantsWrite())
        return 0;
    if (int err = WriteQueued(coalescing_))
        return err;
    if (!SendPending() && writes_ != writesAtEvent_)
        PostDataSent();
    return 0;
}

std::size_t SocketSender::Unsent() const {
    std::size_t n = snd_.size() - sndOff_ + gathered_.size();
    int queued = 0;
    if (link_.fd >= 0 && ::ioctl(link_.fd, SIOCOUTQ, &queued) == 0 && queued > 0)
        n += static_cast<std::size_t>(queued);
    return n;
}

} // namespace net
