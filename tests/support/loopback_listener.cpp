/*
 * Sets up a loopback TCP socket that behaves one of three ways and reports the port the kernel
 * picked for it. Close is shared by the destructor and by each failure path in the constructor, so
 * a half-built listener leaves no descriptor open. Accept and AnyoneConnected both poll the
 * listening socket for readability, which on a listening socket means a finished connection is
 * waiting in the queue.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

LoopbackListener::LoopbackListener(Kind kind, int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The same address and length serve bind, getsockname and the filler's connect; getsockname
    // writes the real port and length back into them.
    socklen_t len = sizeof a;
    // A full queue is one connection long: with a backlog of 0 the kernel still takes one.
    if (kind == Kind::Full)
        backlog = 0;
    // The zeroed port makes bind pick a free one. A Refusing socket skips listen, so connects to
    // it are refused. The chain stops at the first failure, so a failed socket() is never bound.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (kind != Kind::Refusing && ::listen(fd_, backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        Close();
        throw std::runtime_error("cannot set up a loopback listener");
    }
    port_ = ntohs(a.sin_port);
    // The filler connects to the address getsockname filled in, which is this listener's own port.
    if (kind == Kind::Full) {
        // Completes at once (the queue has room for it) and then leaves no room.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            Close();
            throw std::runtime_error("cannot fill the loopback listener's queue");
        }
    }
}

LoopbackListener::~LoopbackListener() {
    Close();
}

int LoopbackListener::Accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both return -1 here; accept4 itself may still return -1.
    if (::poll(&p, 1, timeoutMs) != 1)
        return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool LoopbackListener::AnyoneConnected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void LoopbackListener::Close() {
    if (filler_ >= 0)
        ::close(filler_);
    if (fd_ >= 0)
        ::close(fd_);
    // Both set to -1 so a later Close, such as the destructor's after an explicit one, closes
    // nothing twice.
    filler_ = fd_ = -1;
}

} // namespace testsupport
