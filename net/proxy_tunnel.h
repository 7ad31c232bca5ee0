#pragma once
// The proxy handshake as a state machine without a socket: it says what to send, takes what the
// proxy answers, and ends with the tunnel standing or with a failure (code and text). The socket
// runs it between the TCP connection to the proxy and its connected event.
//
//   SOCKS4/4A:  request ------------------------------------------------> reply -> done
//   SOCKS5:     greeting -> method [-> user/password -> status] -> CONNECT -> reply -> done
//   HTTP:       CONNECT -> 2xx -> done
//               CONNECT [Basic] -> 407 naming the schemes -> CONNECT with Basic or Digest
//                       -> 2xx -> done  (a Digest 407 with stale=true: once more, new nonce)
//               CONNECT [-> 407] -> CONNECT with NTLM negotiate -> 407 with the challenge
//                       -> CONNECT with NTLM authenticate, on the same connection -> 2xx -> done
// After a 407, Digest and NTLM go on the same connection when the proxy keeps it (the body of
// the 407 is read past first), else on a new one; Basic always on a new one. A kept connection
// that the proxy closes after all is replaced once for Digest, while NTLM, bound to its
// connection, fails.

#include "net/http_connect_wire.h"
#include "net/proxy_digest.h"
#include "net/socks_wire.h"
#include "sasl/ntlm.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

enum class THttpTunnelAuthType : std::uint8_t;

struct ProxyTunnelSettings {
    enum Kind { Socks4, Socks4A, Socks5, Http } kind = Socks5;
    std::string host; // the target: a numeric address or a name
    std::uint16_t port = 0;
    bool socksUserAuth = false; // offer user code and password (SOCKS5) or send the user id (4)
    std::string user, password;
    THttpTunnelAuthType httpAuth{};
    // Client nonces for Digest; empty means the system's random source (tests fix it).
    std::function<std::string()> clientNonce;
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
    enum class Phase {
        Idle,
        Socks4Reply,
        Socks5Method,
        Socks5Auth,
        Socks5Reply,
        HttpReply,
        HttpBody, // reading past the body of a 407 before the next request on the connection
        Over
    };
    // The credentials that the HTTP request in flight carries.
    enum class Credentials { None, Basic, Digest, NtlmNegotiate, NtlmAuthenticate };

    Step Fail(int code, std::string text);
    Step Next(Step::Action action, std::string bytes);
    Step Socks5Request();
    Step HttpRequest(Credentials credentials);
    Step HttpAnswered(const proxy::HttpReply& reply);
    Step HttpRetry(const proxy::HttpReply& reply, Credentials credentials);
    Step HttpBodyRead();
    std::optional<Step> HttpClosed();
    void HttpStartReply();
    bool HttpReplyMayBeDecided(std::size_t before);

    ProxyTunnelSettings settings_;
    Phase phase_ = Phase::Idle;
    std::string in_;
    bool offeredUserPass_ = false;
    std::string authSchemes_;
    Credentials sent_ = Credentials::None;
    bool keptConnection_ =
        false;                 // the request in flight follows an earlier reply on its connection
    bool reconnected_ = false; // a closed kept connection was replaced already
    bool staleRetried_ = false;
    proxy::DigestChallenge digest_;
    std::uint32_t nonceCount_ = 0;
    sasl::TNTLM_Msg2_Info ntlmChallenge_;
    // HttpBody: how the body ends, and the request that follows it.
    proxy::HttpReply::Body body_ = proxy::HttpReply::Body::Length;
    std::uint64_t bodyLeft_ = 0;
    proxy::ChunkedBody chunked_;
    std::string pending_;
    Credentials pendingCredentials_ = Credentials::None;
    bool statusLineSeen_ = false; // of the HTTP reply being read
    std::size_t lineStart_ = 0;   // where its last, unfinished line starts
};

} // namespace net
