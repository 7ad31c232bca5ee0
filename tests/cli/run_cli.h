#pragma once
// The command-line runner with the log line's text and a listener that tells whether anything
// connected.

#include "cli/cli_runner.h"
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace clitest {

// The text of the log line after its time stamp ("12/16/26 14:05:09 - ").
inline std::string LogText(const std::string& out) {
    static const std::regex stamp(R"(^\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)? - )");
    std::smatch m;
    if (!std::regex_search(out, m, stamp))
        return "no log line: " + out;
    std::string text = out.substr(static_cast<std::size_t>(m.length()));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A loopback listener that never accepts by itself: AnyoneConnected() tells whether a connection
// arrived. Closed(), a port where nothing listens.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::string Port() const { return std::to_string(port_); }
    bool AnyoneConnected() const {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0)
            ::close(c);
        return c >= 0;
    }
    static std::string ClosedPort() { return std::to_string(testsupport::UnusedPort()); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace clitest
