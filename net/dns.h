#pragma once
// Asynchronous host-name lookup with c-ares, driven by an EventLoop: the resolver's sockets are
// watched by the loop and its retry time-out is a loop timer. One lookup per object at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace platform {
class EventLoop;
}

namespace net {

class DnsQuery {
public:
    // `error` is 0 or a Windows sockets code (11001 host not found, ...); `addresses` are
    // numeric texts, in the resolver's order.
    using Callback = std::function<void(int error, const std::vector<std::string>& addresses)>;
    // A record query's answer as the server sent it (read it with net/dns_answers.h); `error`
    // as above, the answer empty unless it is 0.
    using AnswerCallback = std::function<void(int error, const std::string& answer)>;

    explicit DnsQuery(platform::EventLoop& loop);
    // Cancels a running lookup; its callback never runs.
    ~DnsQuery();
    DnsQuery(const DnsQuery&) = delete;
    DnsQuery& operator=(const DnsQuery&) = delete;

    // Starts looking up `host` for `family` (AF_INET, AF_INET6 or AF_UNSPEC), replacing a
    // running lookup. `done` always runs from the loop, never from inside Start.
    void Start(const std::string& host, int family, Callback done);
    // Asks for the records of class IN and `type` (ns_t_srv, ns_t_mx, ...) under `name`, on the
    // same terms as Start.
    void StartRecords(const std::string& name, int type, AnswerCallback done);
    // Stops a running lookup without calling its callback.
    void Cancel();
    bool Active() const;

private:
    struct State;
    void Launch(const std::function<void(State&)>& setCallback,
                const std::function<void(State&)>& ask);
    platform::EventLoop& loop_;
    std::shared_ptr<State> state_;
};

// Windows sockets code for a c-ares status.
int WsaFromAresStatus(int status);

// A numeric address as the socket takes it.
struct NumericAddress {
    std::string text;        // without brackets; an IPv6 zone stays ("fe80::1%eth0")
    in_addr v4{};            // for AF_INET
    in6_addr v6{};           // for AF_INET6
    std::uint32_t scope = 0; // interface of an IPv6 zone
};
// Family (AF_INET or AF_INET6) of a numeric address text, or 0 when it is not one. IPv6 may
// carry a zone (an interface name or number after "%"); either kind may stand in brackets as
// an address literal ("[::1]", "[IPv6:::1]", "[127.0.0.1]").
int NumericAddressFamily(const std::string& host, NumericAddress* out = nullptr);

} // namespace net
