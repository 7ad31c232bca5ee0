#pragma once
// Wire formats of the proxy handshakes: SOCKS4 and SOCKS4A, SOCKS5 (RFC 1928) with user name and
// password (RFC 1929), and the HTTP CONNECT tunnel. Pure functions: requests are built from
// settings, replies are read from the bytes received so far and say "need more", done (with the
// number of bytes that belong to the reply) or failed (with a code and a text for the user).
//
// Codes: 20000-20017 for SOCKS, 21000 + the HTTP status for an HTTP proxy's refusal, and
// 21000-21099 for HTTP tunnel failures that carry no status.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::proxy {

// SOCKS failures.
constexpr int kSocksBadTarget = 20000;        // the target cannot be named in this SOCKS version
constexpr int kSocksProtocolError = 20001;    // a reply that does not follow the protocol
constexpr int kSocksVersionError = 20002;     // a reply of another SOCKS version
constexpr int kSocksNoAcceptableAuth = 20003; // no authentication method both sides know
constexpr int kSocks5ReplyBase = 20003;       // + SOCKS5 reply code 1..8 gives 20004..20011
constexpr int kSocks4Rejected = 20012;        // SOCKS4 reply 91
constexpr int kSocks4NoIdentd = 20013;        // SOCKS4 reply 92
constexpr int kSocks4UserMismatch = 20014;    // SOCKS4 reply 93
constexpr int kSocksAuthFailed = 20015;       // user name and password refused
constexpr int kSocksClosed = 20016;           // the proxy closed the connection mid-handshake
constexpr int kSocksBadSettings = 20017;      // level or credentials that cannot be sent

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

// A built request: the bytes to send, or a failure (code not 0) and nothing to send.
struct Request {
    std::string bytes;
    int code = 0;
    std::string text;
};

// What a reply parser found in the bytes so far.
struct Reply {
    enum Kind { NeedMore, Done, Failed } kind = NeedMore;
    std::size_t used = 0; // Done: bytes that belong to the reply; the rest is tunnel data
    int code = 0;         // Failed
    std::string text;     // Failed
};

// --- SOCKS4 and SOCKS4A ---------------------------------------------------------------------

// CONNECT to host:port. SOCKS4 takes an IPv4 address only; SOCKS4A sends a name for the proxy to
// look up (an IPv4 address goes as SOCKS4 does).
Request Socks4Connect(bool socks4a, const std::string& host, std::uint16_t port,
                      const std::string& userId);
Reply ParseSocks4Reply(std::string_view data);

// --- SOCKS5 ---------------------------------------------------------------------------------

constexpr std::uint8_t kSocks5NoAuth = 0x00;
constexpr std::uint8_t kSocks5UserPass = 0x02;

// The method offer: "no authentication", and user name/password when `offerUserPass`.
std::string Socks5Greeting(bool offerUserPass);
// The proxy's choice; `method` receives it when Done.
Reply ParseSocks5Method(std::string_view data, bool offeredUserPass, std::uint8_t& method);
Request Socks5UserPass(const std::string& user, const std::string& password);
Reply ParseSocks5AuthReply(std::string_view data);
// CONNECT with an IPv4 or IPv6 address, or a domain name of 1 to 255 bytes.
Request Socks5Connect(const std::string& host, std::uint16_t port);
Reply ParseSocks5Reply(std::string_view data);
// The text of a SOCKS5 reply code, for instance "connection refused".
std::string Socks5ReplyText(int rep);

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

} // namespace platform::proxy
