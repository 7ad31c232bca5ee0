/*
 * Runs the proxy handshake one step at a time, with no socket of its own: Start returns the first
 * bytes, Received parses everything gathered so far in in_ according to phase_, and Closed turns a
 * dropped connection into a failure or a new connection. phase_ selects the parser and moves
 * forward as each reply is consumed. Any bytes left in in_ once the tunnel is Done belong to the
 * tunnel. For HTTP, HttpAnswered reads the 407 challenges to pick the next credentials. HttpRetry
 * then resends either on the same connection, after reading past the 407 body in HttpBodyRead, or
 * on a new one.
 */
#include "net/proxy_tunnel.h"

#include "net/socket_types.h"

#include <algorithm>
#include <optional>
#include <strings.h>

namespace net {

using namespace proxy;

namespace {

// NTLMv2 responses: the LM and NTLMv1 ones of the lower levels are refused by hardened domains.
constexpr int kProxyNtlmLevel = 3;

// Gives the scheme name used in failure texts; htatBasic and any other value not listed map to
// "Basic".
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

// Scheme names are compared case-insensitively, and the first matching challenge wins.
const AuthChallenge* FindChallenge(const HttpReply& reply, const char* scheme) {
    for (const AuthChallenge& c : reply.challenges)
        if (strcasecmp(c.scheme.c_str(), scheme) == 0)
            return &c;
    return nullptr;
}

} // namespace

ProxyTunnel::ProxyTunnel(ProxyTunnelSettings settings) : settings_(std::move(settings)) {}

// Every failure ends the handshake: phase_ becomes Over, so Received rejects any bytes that come
// after it.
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

// Resets the reading state so nothing from an earlier attempt is parsed again.
ProxyTunnel::Step ProxyTunnel::Start() {
    in_.clear();
    statusLineSeen_ = false;
    lineStart_ = 0;
    switch (settings_.kind) {
    case ProxyTunnelSettings::Socks4:
    case ProxyTunnelSettings::Socks4A: {
        // The user id is sent only when socksUserAuth is set; otherwise the request goes with an
        // empty id.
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
        // User name and password are offered only when a user is set, so a setting with an empty
        // user falls back to no authentication.
        offeredUserPass_ = settings_.socksUserAuth && !settings_.user.empty();
        if (offeredUserPass_) {
            // Checked here for the same reason as the target, so unusable credentials fail before
            // the greeting goes out. The bytes are rebuilt if the proxy picks this method.
            if (Request r = Socks5UserPass(settings_.user, settings_.password); r.code)
                return Fail(r.code, r.text);
        }
        phase_ = Phase::Socks5Method;
        return Next(Step::Wait, Socks5Greeting(offeredUserPass_));
    }
    case ProxyTunnelSettings::Http: {
        // Basic and the NTLM negotiate need nothing from the proxy and go at once; Digest needs
        // its nonce, and htatDetect sends nothing before the proxy names what it accepts.
        Credentials first = Credentials::None;
        // With htatDigest, htatDetect or htatNone, or with no user, the first CONNECT carries no
        // credentials, and the 407 decides what follows.
        if (!settings_.user.empty() && settings_.httpAuth == THttpTunnelAuthType::htatBasic)
            first = Credentials::Basic;
        if (!settings_.user.empty() && settings_.httpAuth == THttpTunnelAuthType::htatNtlm)
            first = Credentials::NtlmNegotiate;
        return HttpRequest(first);
    }
    }
    // Reached only when kind holds a value outside the four listed.
    return Fail(kSocksBadSettings, "unknown proxy kind");
}

ProxyTunnel::Step ProxyTunnel::Socks5Request() {
    Request r = Socks5Connect(settings_.host, settings_.port);
    if (r.code)
        return Fail(r.code, r.text);
    phase_ = Phase::Socks5Reply;
    return Next(Step::Wait, std::move(r.bytes));
}

// Each new reply is scanned from its start, so the line tracking used by HttpReplyMayBeDecided
// starts over.
void ProxyTunnel::HttpStartReply() {
    phase_ = Phase::HttpReply;
    statusLineSeen_ = false;
    lineStart_ = 0;
}

ProxyTunnel::Step ProxyTunnel::HttpRequest(Credentials credentials) {
    std::string authorization;
    const std::string& user = settings_.user;
    const std::string& password = settings_.password;
    switch (credentials) {
    case Credentials::None:
        break;
    case Credentials::Basic:
        authorization = BasicCredentials(user, password);
        if (authorization.empty())
            return Fail(kHttpBadTarget, "HTTP tunnel: a user code for Basic authentication "
                                        "cannot contain a colon");
        break;
    case Credentials::Digest:
        // The count is raised before use, so after HttpAnswered resets nonceCount_ to 0 the first
        // request with a nonce carries 1 and the next one 2.
        authorization = DigestCredentials(
            digest_, user, password, "CONNECT", HttpAuthority(settings_.host, settings_.port),
            ++nonceCount_, settings_.clientNonce ? settings_.clientNonce() : DigestClientNonce());
        break;
    case Credentials::NtlmNegotiate:
    case Credentials::NtlmAuthenticate: {
        // "DOMAIN\user" names the account's domain, as Windows writes it.
        const std::size_t slash = user.find('\\');
        const std::string domain = slash == std::string::npos ? "" : user.substr(0, slash);
        const std::string account = slash == std::string::npos ? user : user.substr(slash + 1);
        authorization =
            "NTLM " + (credentials == Credentials::NtlmNegotiate
                           ? sasl::BuildNtlmNegotiate("", "", kProxyNtlmLevel)
                           : sasl::BuildNtlmAuthenticate(domain, "", account, password,
                                                         ntlmChallenge_, 0, kProxyNtlmLevel));
        break;
    }
    }
    Request r = HttpConnect(settings_.host, settings_.port, authorization);
    if (r.code)
        return Fail(r.code, r.text);
    // sent_ is set only after the request was built, so HttpAnswered judges the next reply by the
    // credentials that actually went out.
    sent_ = credentials;
    HttpStartReply();
    return Next(Step::Wait, std::move(r.bytes));
}

// The next request after a 407: on the same connection once the 407's body is read, when the
// proxy keeps the connection, else on a new one.
ProxyTunnel::Step ProxyTunnel::HttpRetry(const HttpReply& reply, Credentials credentials) {
    // A build failure (for instance a colon in a Basic user) is returned as it is, before any
    // connection decision is made.
    Step s = HttpRequest(credentials);
    if (s.action != Step::Wait)
        return s;
    // Basic goes on a fresh connection, as it always has: it needs nothing from this one.
    if (!HttpConnectionReusable(reply) || credentials == Credentials::Basic) {
        in_.clear();
        keptConnection_ = false;
        s.action = Step::Reconnect;
        return s;
    }
    // On a kept connection the 407 header is dropped, its body framing is stored, and the next
    // request waits in pending_ until the body has been read. Body bytes already received are
    // consumed right away.
    in_.erase(0, reply.result.used);
    body_ = reply.body;
    bodyLeft_ = reply.contentLength;
    chunked_ = {};
    pending_ = std::move(s.bytes);
    pendingCredentials_ = credentials;
    phase_ = Phase::HttpBody;
    keptConnection_ = true;
    return HttpBodyRead();
}

// Example for a Length body: with bodyLeft_ 10 and 4 bytes in in_, the 4 bytes are dropped, 6
// remain, and it waits for more. Chunked bytes are dropped as SkipChunkedBody reports them used,
// so no chunk is read twice.
ProxyTunnel::Step ProxyTunnel::HttpBodyRead() {
    if (body_ == HttpReply::Body::Chunked) {
        Reply r = SkipChunkedBody(in_, chunked_);
        if (r.kind == Reply::Failed)
            return Fail(r.code, r.text);
        in_.erase(0, r.used);
        if (r.kind == Reply::NeedMore)
            return Next(Step::Wait, {});
    } else {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, in_.size()));
        in_.erase(0, n);
        bodyLeft_ -= n;
        if (bodyLeft_ > 0)
            return Next(Step::Wait, {});
    }
    // The proxy must not answer a request it has not been sent yet.
    if (!in_.empty())
        return Fail(kHttpBadReply, "HTTP proxy sent more than its reply");
    // The body is fully read, so the pending request goes out and its reply is read from a fresh
    // start.
    HttpStartReply();
    return Next(Step::Wait, std::move(pending_));
}

ProxyTunnel::Step ProxyTunnel::HttpAnswered(const HttpReply& reply) {
    // Example: status 407 with reason "Proxy Authentication Required" gives "407 Proxy
    // Authentication Required"; an empty reason leaves just "407".
    const std::string statusText =
        std::to_string(reply.status) + (reply.reason.empty() ? "" : " " + reply.reason);
    if (reply.status >= 200 && reply.status < 300) {
        // Bytes after the 2xx header stay in in_ as tunnel data for TakeLeftover.
        in_.erase(0, reply.result.used);
        phase_ = Phase::Over;
        return Next(Step::Done, {});
    }
    // The HTTP status is added to the base, so a 407 is reported as 21407 and a 502 as 21502.
    const int code = kHttpStatusBase + reply.status;
    if (reply.status == 407) {
        // The list is rebuilt only on a 407, so a later refusal with another status still names
        // the schemes of the last 407.
        authSchemes_.clear();
        for (const std::string& s : reply.authSchemes)
            authSchemes_ += (authSchemes_.empty() ? "" : ", ") + s;
    }
    const std::string offered = authSchemes_.empty() ? "no scheme named" : authSchemes_;
    // staleRetried_ allows one stale retry per tunnel, so a proxy that keeps answering stale
    // cannot cause an endless loop.
    if (reply.status == 407 && sent_ == Credentials::Digest && !staleRetried_) {
        // The credentials were right but the nonce had expired: once more with the new one.
        DigestChallenge fresh;
        std::string why;
        if (PickDigestChallenge(reply.challenges, fresh, why) && fresh.stale) {
            staleRetried_ = true;
            digest_ = std::move(fresh);
            nonceCount_ = 0;
            return HttpRetry(reply, Credentials::Digest);
        }
    }
    if (reply.status == 407 && sent_ == Credentials::NtlmNegotiate) {
        const AuthChallenge* ntlm = FindChallenge(reply, "NTLM");
        // The reply is searched a second time only to choose the text: NTLM offered with no token,
        // or NTLM not offered at all.
        if (!ntlm || ntlm->token68.empty())
            return Fail(code, FindChallenge(reply, "NTLM")
                                  ? "HTTP proxy answered the NTLM negotiate message without a "
                                    "challenge"
                                  : "HTTP proxy does not offer NTLM authentication (it offers " +
                                        offered + ")");
        ntlmChallenge_ = sasl::ParseNtlmChallenge(ntlm->token68);
        if (!ntlmChallenge_.IsValid)
            return Fail(kHttpBadReply, "HTTP proxy sent an NTLM challenge that cannot be read");
        // The authenticate message only counts on the connection that received the challenge, so a
        // proxy that will not keep it makes the handshake fail here.
        if (!HttpConnectionReusable(reply))
            return Fail(code, "HTTP proxy closes the connection after its NTLM challenge, but "
                              "NTLM authentication needs the connection kept open");
        return HttpRetry(reply, Credentials::NtlmAuthenticate);
    }
    // Some proxies refuse wrong credentials with 401 instead of 407.
    if (sent_ != Credentials::None && (reply.status == 401 || reply.status == 407))
        return Fail(code, "HTTP proxy refused the credentials: " + statusText);
    if (reply.status != 407)
        return Fail(code, "HTTP proxy refused the tunnel: " + statusText);

    const THttpTunnelAuthType type = settings_.httpAuth;
    if (type == THttpTunnelAuthType::htatNone)
        return Fail(code,
                    "HTTP proxy requires authentication (" + offered + "), which is switched off");
    if (settings_.user.empty())
        return Fail(code, "HTTP proxy requires authentication (" + offered +
                              "), but no user code is set");
    const bool ntlmOffered = FindChallenge(reply, "NTLM") != nullptr;
    const bool basicOffered = FindChallenge(reply, "Basic") != nullptr;
    std::string digestWhy;
    // Called even when another scheme will be picked: digestWhy feeds the failure texts and
    // digest_ feeds a Digest request.
    const bool digestUsable = PickDigestChallenge(reply.challenges, digest_, digestWhy);
    const bool digestOffered = FindChallenge(reply, "Digest") != nullptr;
    Credentials next = Credentials::None;
    switch (type) {
    case THttpTunnelAuthType::htatDigest:
        next = digestUsable ? Credentials::Digest : Credentials::None;
        break;
    case THttpTunnelAuthType::htatNtlm:
        next = ntlmOffered ? Credentials::NtlmNegotiate : Credentials::None;
        break;
    case THttpTunnelAuthType::htatBasic:
        next = basicOffered ? Credentials::Basic : Credentials::None;
        break;
    // Example: a 407 offering Basic and NTLM gives NtlmNegotiate, while one offering only Basic
    // gives Basic.
    default: // htatDetect: the strongest scheme offered; Basic only to a proxy that asks for it
        next = ntlmOffered    ? Credentials::NtlmNegotiate
               : digestUsable ? Credentials::Digest
               : basicOffered ? Credentials::Basic
                              : Credentials::None;
        break;
    }
    if (next == Credentials::None) {
        if (type == THttpTunnelAuthType::htatDetect)
            return Fail(code, "HTTP proxy requires authentication by " + offered +
                                  ", which is not supported" +
                                  (digestOffered ? " (" + digestWhy + ")" : ""));
        // When Digest was offered but cannot be answered, the reason from PickDigestChallenge is
        // given instead of the plain "not offered" text.
        if (type == THttpTunnelAuthType::htatDigest && digestOffered)
            return Fail(code,
                        "HTTP proxy's Digest authentication cannot be answered: " + digestWhy);
        return Fail(code, std::string("HTTP proxy does not offer ") + SchemeName(type) +
                              " authentication (it offers " + offered + ")");
    }
    // A new challenge starts its nonce count over, so the first request with it carries 1.
    nonceCount_ = 0;
    return HttpRetry(reply, next);
}

// Reading the HTTP header again from its start for every piece would cost time in the square
// of its size when a proxy trickles it; it is read again only when the new bytes can change the
// outcome: the first bytes (a reply that is not HTTP fails early), the end of the status line, an
// empty line (the header may be complete), or a limit passed.
bool ProxyTunnel::HttpReplyMayBeDecided(std::size_t before) {
    // Only the new bytes are searched for a newline. lineStart_ is moved to just after the last
    // newline so the kHttpMaxLine check measures only the unfinished line.
    const std::size_t nl = in_.find('\n', before);
    const bool statusLineEnds = !statusLineSeen_ && nl != std::string::npos;
    if (nl != std::string::npos) {
        statusLineSeen_ = true;
        lineStart_ = in_.rfind('\n') + 1;
    }
    // The search starts two bytes back, so an empty line split across pieces is still found.
    // Example: in_ ends with "\r\n\r" and the next piece brings "\n"; "\n\r\n" is then found at
    // before - 2.
    const std::size_t from = before < 2 ? 0 : before - 2;
    const bool emptyLine = in_.find("\n\n", from) != std::string::npos ||
                           in_.find("\n\r\n", from) != std::string::npos;
    return before < 8 || statusLineEnds || emptyLine || in_.size() > proxy::kHttpMaxHeader ||
           in_.size() - lineStart_ > proxy::kHttpMaxLine;
}

// Each call parses all of in_ again for the current phase. For the HTTP header,
// HttpReplyMayBeDecided first skips pieces that cannot change the outcome.
ProxyTunnel::Step ProxyTunnel::Received(std::string_view data) {
    if (phase_ == Phase::Over || phase_ == Phase::Idle)
        return Fail(IsHttp() ? kHttpBadReply : kSocksProtocolError,
                    "proxy sent data outside the handshake");
    const std::size_t before = in_.size();
    in_.append(data);
    // While the body of a 407 is being read, the bytes are body and not a reply, so they skip the
    // parsers.
    if (phase_ == Phase::HttpBody)
        return HttpBodyRead();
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
    // The HTTP header is left in in_ here; HttpAnswered or HttpRetry drops it once they know what
    // follows.
    if (phase_ == Phase::HttpReply)
        return HttpAnswered(http);
    // For SOCKS the reply bytes are removed now. After a final reply, whatever follows stays in
    // in_ as tunnel data.
    in_.erase(0, r.used);
    Step next;
    switch (phase_) {
    case Phase::Socks4Reply:
    case Phase::Socks5Reply:
        phase_ = Phase::Over;
        return Next(Step::Done, {});
    case Phase::Socks5Method:
        // Any other method the parser accepts goes straight on to CONNECT.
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

// A proxy may close a connection that it kept after a 407 when the next request comes: Digest
// goes once more on a new connection, while NTLM cannot, its handshake being bound to the
// connection.
std::optional<ProxyTunnel::Step> ProxyTunnel::HttpClosed() {
    // The connection counts as lost while waiting only when no byte of the next reply has arrived
    // yet, or when the 407 body was still being read.
    const bool waiting = (phase_ == Phase::HttpReply && in_.empty()) || phase_ == Phase::HttpBody;
    if (!waiting || !keptConnection_)
        return std::nullopt;
    // In HttpBody the request that would have followed is pending_ and has not been sent yet, so
    // its credentials are taken from pendingCredentials_.
    const Credentials next = phase_ == Phase::HttpBody ? pendingCredentials_ : sent_;
    if (next == Credentials::NtlmAuthenticate)
        return Fail(kHttpClosed, "HTTP proxy closed the connection after its NTLM challenge, but "
                                 "NTLM authentication needs the connection kept open");
    // reconnected_ limits the replacement to one connection per tunnel. With any other credentials
    // the caller falls back to the plain failure.
    if (reconnected_ || (next != Credentials::Basic && next != Credentials::Digest))
        return std::nullopt;
    reconnected_ = true;
    keptConnection_ = false;
    in_.clear();
    // The request is rebuilt rather than reused, so a Digest request gets the next nonce count.
    Step s = HttpRequest(next);
    if (s.action == Step::Wait)
        s.action = Step::Reconnect;
    return s;
}

ProxyTunnel::Step ProxyTunnel::Closed(int error) {
    // When error is not 0, its description is added in parentheses to the failure text.
    std::string why = error ? " (" + WSocketErrorDesc(error) + ")" : "";
    if (IsHttp() && phase_ != Phase::Over) {
        if (std::optional<Step> s = HttpClosed())
            return *s;
    }
    if (IsHttp())
        return Fail(kHttpClosed,
                    "HTTP proxy closed the connection before the tunnel was open" + why);
    return Fail(kSocksClosed, "SOCKS proxy closed the connection during the handshake" + why);
}

} // namespace net
