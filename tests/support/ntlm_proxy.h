#pragma once
// Starts ntlm_proxy.py, an HTTP CONNECT proxy that demands NTLM and checks the client's answer
// with python3-ntlm-auth, on a free loopback port for one test, and stops it when destroyed.

#include "support/port_child.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class NtlmTestProxy {
public:
    struct Options {
        std::string user, password, domain;
        std::string alsoOffer;            // more schemes for the first 407, comma-separated
        bool closeAfterChallenge = false; // ends the connection right after its challenge
    };
    explicit NtlmTestProxy(const Options& options);
    ~NtlmTestProxy();
    NtlmTestProxy(const NtlmTestProxy&) = delete;
    NtlmTestProxy& operator=(const NtlmTestProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // One line per request: the scheme of its credentials ("none", "Basic", "NTLM 1", "NTLM 3"),
    // and "accepted" or "refused" after each authenticate message.
    std::string Log() const;

private:
    std::unique_ptr<PortChild> child_;
    std::uint16_t port_ = 0;
    std::string folder_;
};

} // namespace testsupport
