#pragma once
// The receiving job of a socket: reads what the kernel holds, hands it out whole or a line at a
// time, and ends the connection once the peer's end of input has been handed out.

#include "net/socket_types.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

class SocketLink;

class SocketReceiver {
public:
    explicit SocketReceiver(SocketLink& link) : link_(link) {}

    // How input is handed out; read afresh for every delivery.
    struct Settings {
        bool lineMode = false;
        std::string lineEnd = "\r\n";
        std::size_t lineLimit = kDefaultLineLimit;
    };
    Settings settings;

    void Reset();
    // What the loop should watch for on input. A complete line that waits for delivery is
    // posted instead: no reading meanwhile, so input stays in the kernel instead of piling up.
    std::uint32_t WatchMask();
    // Reads once and hands out what came when the socket is ready for more input; false when
    // nothing was read (the watch needs updating then).
    bool Readable();
    // Takes what the peer sent ahead of the connection's own start (behind a proxy's reply).
    void Adopt(std::string early);
    // The line handed out inside OnDataAvailable in line mode, else everything received.
    std::string Take();
    void Discard();
    // Bytes received and not handed out yet (line mode: the lines behind the current one).
    std::size_t Waiting() const { return rcv_.size(); }

private:
    bool HasCompleteLine() const;
    bool LineWaiting() const;
    bool ReadSome();
    void PostDeliver();
    void Deliver();

    SocketLink& link_;
    std::string rcv_;
    std::string line_;
    bool peerClosed_ = false;
    int closeError_ = 0;
    bool deliverPosted_ = false;
};

} // namespace net
