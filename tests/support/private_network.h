#pragma once
// The real world's shape for one test: a network namespace of its own (loopback only, up) and a
// mount namespace in which /etc/hosts and /etc/resolv.conf are files of the test. The test
// process enters both when this is made and returns to its own when it goes; everything it
// starts meanwhile (the program under test, servers, proxies) lives there too, and names the
// hosts file lists resolve to loopback for all of them. The machine's own files stay untouched.

#include <string>

namespace testsupport {

class PrivateNetwork {
public:
    // Empty when this process can enter one (root, no other threads), else why not (a skip).
    static std::string Unavailable();

    // `hosts`: lines of a hosts file ("127.0.0.1 name"), beside localhost. The resolver is
    // pointed at a loopback address where nothing answers, so other names fail at once.
    explicit PrivateNetwork(const std::string& hosts);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

private:
    void Return();

    int ownDir_ = -1, ownNet_ = -1, ownMounts_ = -1;
    std::string folder_;
};

} // namespace testsupport
