#pragma once
// A TCP socket on 127.0.0.1 at a port the system picks, for tests that need a port behaving a
// given way. Nothing here ever uses a fixed port.

#include <cstdint>
#include <string>

namespace testsupport {

class LoopbackListener {
public:
    enum class Kind {
        // Listens and accepts nothing by itself: connections complete in the kernel and wait
        // in the queue until the test takes one with Accept() (or never does).
        Listening,
        // Bound without listening: connection attempts are refused.
        Refusing,
        // Listens with its queue already full: the kernel drops further handshakes, as a
        // firewall that drops packets does, so a connection attempt stays in progress.
        Full,
    };

    // Throws when the socket cannot be set up.
    explicit LoopbackListener(Kind kind = Kind::Listening, int backlog = 8);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }

    // Waits up to `timeoutMs` for a connection and takes it; its descriptor (the caller closes
    // it), or -1 when none came.
    int Accept(int timeoutMs);
    // True when a connection arrived (it stays in the queue).
    bool AnyoneConnected() const;
    // Stops listening; waiting connections are reset.
    void Close();

private:
    int fd_ = -1;
    int filler_ = -1; // the connection that fills the queue of a Full listener
    std::uint16_t port_ = 0;
};

} // namespace testsupport
