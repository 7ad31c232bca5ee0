#include "net/proxy_tunnel.h"

#include "net/wsocket.h"

#include <algorithm>
#include <strings.h>

namespace platform {

using namespace proxy;

namespace {

const char* SchemeName(THttpTunnelAuthType t) {
    switch (t) {
    case THttpTunnelAuthType::htatDigest:
        return "Digest";
    case THttpTunnelAuthType::htatNtlm:
        return "NTLM";
    default:
        return "Basic";
    }
}

} // namespace

ProxyTunnel::ProxyTunnel(ProxyTunnelSettings settings) : settings_(std::move(settings)) {}

ProxyTunnel::Step ProxyTunnel::Fail(int code, std::string text) {
    phase_ = Phase::Over;
    Step s;
    s.action = Step::Failed;
    s.code = code;
    s.text = std::move(text);
    return s;
}

ProxyTunnel::Step ProxyTunnel::Next(Step::Action action, std::string bytes) {
    Step s;
    s.action = action;
    s.bytes = std::move(bytes);
    return s;
}

ProxyTunnel::Step ProxyTunnel::Start() {
    in_.clear();
    statusLineSeen_ = false;
    lineStart_ = 0;
    switch (settings_.kind) {
    case ProxyTunnelSettings::Socks4:
    case ProxyTunnelSettings::Socks4A: {
        Request r = Socks4Connect(settings_.kind == ProxyTunnelSettings::Socks4A, settings_.host,
                                  settings_.port, settings_.socksUserAuth ? settings_.user : "");
        if (r.code)
            return Fail(r.code, r.text);
        phase_ = Phase::Socks4Reply;
        return Next(Step::Wait, std::move(r.bytes));
    }
    case ProxyTunnelSettings::Socks5: {
        // A target that cannot be named fails before the proxy hears anything.
        if (Request r = Socks5Connect(settings_.host, settings_.port); r.code)
            return Fail(r.code, r.text);
        offeredUserPass_ = settings_.socksUserAuth && !settings_.user.empty();
        if (offeredUserPass_) {
            if (Request r = Socks5UserPass(settings_.user, settings_.password); r.code)
                return Fail(r.code, r.text);
        }
        phase_ = Phase::Socks5Method;
        return Next(Step::Wait, Socks5Greeting(offeredUserPass_));
    }
    case ProxyTunnelSettings::Http:
        return HttpRequest(settings_.httpAuth == THttpTunnelAuthType::htatBasic &&
                           !settings_.user.empty());
    }
    return Fail(kSocksBadSettings, "unknown proxy kind");
}

ProxyTunnel::Step ProxyTunnel::Socks5Request() {
    Request r = Socks5Connect(settings_.host, settings_.port);
    if (r.code)
        return Fail(r.code, r.text);
    phase_ = Phase::Socks5Reply;
    return Next(Step::Wait, std::move(r.bytes));
}

ProxyTunnel::Step ProxyTunnel::HttpRequest(bool withCredentials) {
    std::string authorization;
    if (withCredentials) {
        authorization = BasicCredentials(settings_.user, settings_.password);
        if (authorization.empty())
            return Fail(kHttpBadTarget, "HTTP tunnel: a user code for Basic authentication "
                                        "cannot contain a colon");
    }
    Request r = HttpConnect(settings_.host, settings_.port, authorization);
    if (r.code)
        return Fail(r.code, r.text);
    sentCredentials_ = withCredentials;
    phase_ = Phase::HttpReply;
    return Next(Step::Wait, std::move(r.bytes));
}

ProxyTunnel::Step ProxyTunnel::HttpAnswered(const HttpReply& reply) {
    const std::string statusText =
        std::to_string(reply.status) + (reply.reason.empty() ? "" : " " + reply.reason);
    if (reply.status >= 200 && reply.status < 300) {
        in_.erase(0, reply.result.used);
        phase_ = Phase::Over;
        return Next(Step::Done, {});
    }
    const int code = kHttpStatusBase + reply.status;
    // Some proxies refuse wrong credentials with 401 instead of 407.
    if (sentCredentials_ && (reply.status == 401 || reply.status == 407))
        return Fail(code, "HTTP proxy refused the credentials: " + statusText);
    if (reply.status != 407)
        return Fail(code, "HTTP proxy refused the tunnel: " + statusText);

    authSchemes_.clear();
    bool basicOffered = false;
    for (const std::string& s : reply.authSchemes) {
        authSchemes_ += (authSchemes_.empty() ? "" : ", ") + s;
        basicOffered = basicOffered || strcasecmp(s.c_str(), "Basic") == 0;
    }
    const std::string offered = authSchemes_.empty() ? "no scheme named" : authSchemes_;
    const THttpTunnelAuthType type = settings_.httpAuth;
    if (type == THttpTunnelAuthType::htatDigest || type == THttpTunnelAuthType::htatNtlm)
        return Fail(code, std::string("HTTP proxy authentication ") + SchemeName(type) +
                              " is not supported (the proxy offers " + offered + ")");
    if (type == THttpTunnelAuthType::htatNone)
        return Fail(code,
                    "HTTP proxy requires authentication (" + offered + "), which is switched off");
    if (settings_.user.empty())
        return Fail(code, "HTTP proxy requires authentication (" + offered +
                              "), but no user code is set");
    if (type == THttpTunnelAuthType::htatBasic || !basicOffered)
        return Fail(code, "HTTP proxy requires authentication by " + offered +
                              ", which is not supported");
    // htatDetect: ask again with Basic, on a fresh connection since the proxy may close this one.
    Step s = HttpRequest(true);
    if (s.action == Step::Wait)
        s.action = Step::Reconnect;
    in_.clear();
    statusLineSeen_ = false;
    lineStart_ = 0;
    return s;
}

// Reading the HTTP header again from its start for every piece would cost time in the square
// of its size when a proxy trickles it; it is read again only when the new bytes can change the
// outcome: the first bytes (a reply that is not HTTP fails early), the end of the status line, an
// empty line (the header may be complete), or a limit passed.
bool ProxyTunnel::HttpReplyMayBeDecided(std::size_t before) {
    const std::size_t nl = in_.find('\n', before);
    const bool statusLineEnds = !statusLineSeen_ && nl != std::string::npos;
    if (nl != std::string::npos) {
        statusLineSeen_ = true;
        lineStart_ = in_.rfind('\n') + 1;
    }
    const std::size_t from = before < 2 ? 0 : before - 2;
    const bool emptyLine = in_.find("\n\n", from) != std::string::npos ||
                           in_.find("\n\r\n", from) != std::string::npos;
    return before < 8 || statusLineEnds || emptyLine || in_.size() > proxy::kHttpMaxHeader ||
           in_.size() - lineStart_ > proxy::kHttpMaxLine;
}

ProxyTunnel::Step ProxyTunnel::Received(std::string_view data) {
    if (phase_ == Phase::Over || phase_ == Phase::Idle)
        return Fail(IsHttp() ? kHttpBadReply : kSocksProtocolError,
                    "proxy sent data outside the handshake");
    const std::size_t before = in_.size();
    in_.append(data);
    if (phase_ == Phase::HttpReply && !HttpReplyMayBeDecided(before))
        return Next(Step::Wait, {});
    Reply r;
    HttpReply http;
    std::uint8_t method = 0;
    switch (phase_) {
    case Phase::Socks4Reply:
        r = ParseSocks4Reply(in_);
        break;
    case Phase::Socks5Method:
        r = ParseSocks5Method(in_, offeredUserPass_, method);
        break;
    case Phase::Socks5Auth:
        r = ParseSocks5AuthReply(in_);
        break;
    case Phase::Socks5Reply:
        r = ParseSocks5Reply(in_);
        break;
    case Phase::HttpReply:
        http = ParseHttpReply(in_);
        r = http.result;
        break;
    default:
        return Fail(kSocksProtocolError, "proxy handshake out of step");
    }
    if (r.kind == Reply::NeedMore)
        return Next(Step::Wait, {});
    if (r.kind == Reply::Failed)
        return Fail(r.code, r.text);
    if (phase_ == Phase::HttpReply)
        return HttpAnswered(http);
    in_.erase(0, r.used);
    Step next;
    switch (phase_) {
    case Phase::Socks4Reply:
    case Phase::Socks5Reply:
        phase_ = Phase::Over;
        return Next(Step::Done, {});
    case Phase::Socks5Method:
        if (method == kSocks5UserPass) {
            phase_ = Phase::Socks5Auth;
            next = Next(Step::Wait, Socks5UserPass(settings_.user, settings_.password).bytes);
        } else {
            next = Socks5Request();
        }
        break;
    default: // Socks5Auth
        next = Socks5Request();
        break;
    }
    // The proxy must not speak before it has heard the next request.
    if (!in_.empty())
        return Fail(kSocksProtocolError, "SOCKS5 proxy sent more than its reply");
    return next;
}

ProxyTunnel::Step ProxyTunnel::Closed(int error) {
    std::string why = error ? " (" + WSocketErrorDesc(error) + ")" : "";
    if (IsHttp())
        return Fail(kHttpClosed,
                    "HTTP proxy closed the connection before the tunnel was open" + why);
    return Fail(kSocksClosed, "SOCKS proxy closed the connection during the handshake" + why);
}

} // namespace platform
