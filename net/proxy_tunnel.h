#pragma once
// The proxy handshake as a state machine without a socket: it says what to send, takes what the
// proxy answers, and ends with the tunnel standing or with a failure (code and text). The socket
// runs it between the TCP connection to the proxy and its connected event.
//
//   SOCKS4/4A:  request ------------------------------------------------> reply -> done
//   SOCKS5:     greeting -> method [-> user/password -> status] -> CONNECT -> reply -> done
//   HTTP:       CONNECT -> 2xx -> done
//               CONNECT -> 407 offering Basic (htatDetect, credentials set)
//                       -> new connection, CONNECT with Basic -> 2xx -> done

#include "net/proxy_protocol.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class THttpTunnelAuthType : std::uint8_t;

struct ProxyTunnelSettings {
    enum Kind { Socks4, Socks4A, Socks5, Http } kind = Socks5;
    std::string host; // the target: a numeric address or a name
    std::uint16_t port = 0;
    bool socksUserAuth = false; // offer user code and password (SOCKS5) or send the user id (4)
    std::string user, password;
    THttpTunnelAuthType httpAuth{};
};

class ProxyTunnel {
public:
    struct Step {
        enum Action {
            Wait,      // send `bytes` (may be empty) and wait for the proxy's answer
            Reconnect, // open a new connection to the proxy, then send `bytes`
            Done,      // the tunnel stands; TakeLeftover() holds bytes that came through it
            Failed,    // `code` and `text` say why; nothing more is to be sent
        } action = Wait;
        std::string bytes;
        int code = 0;
        std::string text;
    };

    explicit ProxyTunnel(ProxyTunnelSettings settings);

    // The first bytes to send once the connection to the proxy stands (or a failure when the
    // settings cannot be expressed, before anything is sent).
    Step Start();
    // Takes bytes received from the proxy.
    Step Received(std::string_view data);
    // The proxy closed the connection (`error` is a socket error code or 0).
    Step Closed(int error);

    bool IsHttp() const { return settings_.kind == ProxyTunnelSettings::Http; }
    // Scheme names the HTTP proxy offered in its last 407, comma-separated.
    const std::string& AuthSchemes() const { return authSchemes_; }
    std::string TakeLeftover() { return std::move(in_); }

private:
    enum class Phase { Idle, Socks4Reply, Socks5Method, Socks5Auth, Socks5Reply, HttpReply, Over };

    Step Fail(int code, std::string text);
    Step Next(Step::Action action, std::string bytes);
    Step Socks5Request();
    Step HttpRequest(bool withCredentials);
    Step HttpAnswered(const proxy::HttpReply& reply);
    bool HttpReplyMayBeDecided(std::size_t before);

    ProxyTunnelSettings settings_;
    Phase phase_ = Phase::Idle;
    std::string in_;
    bool offeredUserPass_ = false;
    bool sentCredentials_ = false;
    std::string authSchemes_;
    bool statusLineSeen_ = false; // of the HTTP reply being read
    std::size_t lineStart_ = 0;   // where its last, unfinished line starts
};

} // namespace platform
