#pragma once
// A test server run as a child process that prints "PORT n" as its first line and ends when its
// standard input closes.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class PortChild {
public:
    // Runs `argv` (argv[0] is the program's path); `env` empty: the child inherits ours. Throws
    // `notStarted` when no port line comes, after stopping the child.
    PortChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& notStarted);
    // Closes its input, gives it two seconds to end, then kills it.
    ~PortChild();
    PortChild(const PortChild&) = delete;
    PortChild& operator=(const PortChild&) = delete;

    std::uint16_t Port() const { return port_; }

private:
    void Stop();

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace testsupport
