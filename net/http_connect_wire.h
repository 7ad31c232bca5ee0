#pragma once
// Wire format of the HTTP CONNECT tunnel: the request, the proxy's reply header with its
// authentication challenges, and the body of a refusal. Failure codes are 21000 + the HTTP
// status for a refusal, and 21000-21099 for failures that carry no status.

#include "net/proxy_wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::proxy {

// HTTP tunnel failures without an HTTP status.
constexpr int kHttpBadTarget = 21000;    // a target or user code that cannot go into the request
constexpr int kHttpClosed = 21001;       // the proxy closed the connection before the tunnel stood
constexpr int kHttpBadReply = 21002;     // a reply that is not HTTP
constexpr int kHttpReplyTooLong = 21003; // a header line or header longer than the limits
constexpr int kHttpStatusBase = 21000;   // + the HTTP status of a refusal

// Limits of an HTTP proxy's reply header: a proxy that sends an endless line or endless header
// lines is cut off instead of filling memory.
constexpr std::size_t kHttpMaxLine = 8 * 1024;
constexpr std::size_t kHttpMaxHeader = 64 * 1024;
// The longest body of a refusal that is read to keep the connection for the next request.
constexpr std::size_t kHttpMaxBody = 1024 * 1024;

// --- HTTP CONNECT ---------------------------------------------------------------------------

// "Basic " + Base64 of user:password. Empty when the user code contains a colon, which Basic
// cannot carry.
std::string BasicCredentials(const std::string& user, const std::string& password);
// The request target of a CONNECT to host:port ("[::1]:25" for an IPv6 address).
std::string HttpAuthority(const std::string& host, std::uint16_t port);
// The CONNECT request for host:port; `authorization`, when not empty, is the value of a
// Proxy-Authorization header.
Request HttpConnect(const std::string& host, std::uint16_t port, const std::string& authorization);

// One challenge of a Proxy-Authenticate header: its scheme, and either a token68 (the Base64
// message of NTLM) or parameters (names in lower case, quoted values unquoted).
struct AuthChallenge {
    std::string scheme;
    std::string token68;
    std::vector<std::pair<std::string, std::string>> params;
    // The value of parameter `name` (lower case), or nullptr.
    const std::string* Param(std::string_view name) const;
};

// The final (non-1xx) reply header of an HTTP proxy.
struct HttpReply {
    Reply result;   // Done once the whole header is in; Failed for a reply that is not HTTP
    int status = 0; // 200..599
    std::string reason;
    std::vector<std::string> authSchemes;  // scheme names offered in Proxy-Authenticate headers
    std::vector<AuthChallenge> challenges; // the same challenges with what they carry
    // How the body that follows the header ends, and whether the connection may carry another
    // request afterwards.
    enum class Body { Length, Chunked, UntilClose } body = Body::UntilClose;
    std::uint64_t contentLength = 0; // Body::Length
    bool keepAlive = false;
};
HttpReply ParseHttpReply(std::string_view data);

// True when the connection may carry another request once the body of `reply` has been read.
bool HttpConnectionReusable(const HttpReply& reply);

// Reads past a reply body framed as chunks (RFC 9112, 7.1), piece by piece. Each call takes the
// bytes not yet used and says how many it used: whole chunks and trailer lines while it needs
// more (the caller drops them, so nothing is read twice), and all up to the trailer's end once
// Done.
struct ChunkedBody {
    std::uint64_t total = 0; // chunk data so far
    bool trailer = false;    // the last chunk is in; trailer lines follow
};
Reply SkipChunkedBody(std::string_view data, ChunkedBody& state);

} // namespace net::proxy
