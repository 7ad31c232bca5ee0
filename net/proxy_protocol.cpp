/*
 * Builds the handshake bytes a client sends to SOCKS4, SOCKS4A, SOCKS5 and HTTP CONNECT proxies,
 * and parses the proxies' answers. Each builder returns a Request that holds either the bytes to
 * send or a refusal code with its text. Each parser takes everything received so far and returns a
 * Reply. An empty Reply means more data is needed; Done carries `used`, the byte count the message
 * took; Failed carries a code and text. For SOCKS5 the calls follow the protocol's order: greeting
 * and method choice, optional user/password login, then connect and its reply. For HTTP,
 * ParseHttpReply reads the status and headers. When HttpConnectionReusable allows reuse,
 * SkipChunkedBody drops a chunked body across calls through its ChunkedBody state.
 */
#include "net/proxy_protocol.h"

#include "net/dns.h"
#include "platform/text_escape.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>

namespace platform::proxy {

namespace {

// A refusal: only the code and text are set, and no bytes are built.
Request Refuse(int code, std::string text) {
    Request r;
    r.code = code;
    r.text = std::move(text);
    return r;
}

// A successful request whose bytes go to the proxy as they are.
Request Built(std::string bytes) {
    Request r;
    r.bytes = std::move(bytes);
    return r;
}

// A Reply of kind Failed with the error code and message to report.
Reply Fail(int code, std::string text) {
    Reply r;
    r.kind = Reply::Failed;
    r.code = code;
    r.text = std::move(text);
    return r;
}

// `used` is the number of bytes the parsed message took, so the caller can keep any bytes after it
// for the next step.
Reply Finished(std::size_t used) {
    Reply r;
    r.kind = Reply::Done;
    r.used = used;
    return r;
}

// Writes the port in network byte order, high byte first: 1080 (0x0438) gives the bytes 0x04 0x38.
void PutPort(std::string& out, std::uint16_t port) {
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

std::uint8_t Byte(std::string_view data, std::size_t i) {
    return static_cast<std::uint8_t>(data[i]);
}

// A name that may go on the wire as it is: no NUL, no control character, no blank.
bool IsPlainName(const std::string& host) {
    // An empty name is rejected as well. Bytes of 0x80 and above pass, so UTF-8 names go out
    // unchanged.
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL; the string is
// then cut to the returned length. Input "a:b" (3 bytes) gets a 5-byte buffer and becomes "YTpi".
std::string Base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

// --- SOCKS4 and SOCKS4A ---------------------------------------------------------------------

Request Socks4Connect(bool socks4a, const std::string& host, std::uint16_t port,
                      const std::string& userId) {
    const char* level = socks4a ? "SOCKS4A" : "SOCKS4";
    // The user code ends at the NUL that follows it on the wire, so an embedded NUL would cut it
    // short.
    if (userId.find('\0') != std::string::npos)
        return Refuse(kSocksBadSettings,
                      std::string(level) + ": the user code contains a NUL byte");
    // Version 4 and command 1 (connect), followed by the port and then the address.
    std::string out{'\x04', '\x01'};
    PutPort(out, port);
    NumericAddress numeric;
    // An IPv4 literal goes straight into the 4 address bytes in both variants, and no name is
    // sent.
    const int family = NumericAddressFamily(host, &numeric);
    if (family == AF_INET) {
        out.append(reinterpret_cast<const char*>(&numeric.v4), 4);
        out += userId;
        out.push_back('\0');
        return Built(std::move(out));
    }
    // Plain SOCKS4 accepts only IPv4 literals. SOCKS4A also refuses any other numeric family, such
    // as an IPv6 literal, because only a name can follow the user code.
    if (!socks4a || family != 0)
        return Refuse(kSocksBadTarget, std::string(level) +
                                           " can only reach IPv4 addresses, not '" +
                                           EscapeControls(host) + "'; use SOCKS4A or SOCKS5");
    // The 255-byte limit matches SOCKS5. This form is NUL-terminated, so the name must contain no
    // NUL, which IsPlainName checks.
    if (host.size() > 255)
        return Refuse(kSocksBadTarget, "SOCKS4A: host name longer than 255 bytes");
    if (!IsPlainName(host))
        return Refuse(kSocksBadTarget, "SOCKS4A: invalid host name");
    // 0.0.0.x with x not 0 tells the proxy that a name follows the user code.
    out.append("\0\0\0\x01", 4);
    out += userId;
    out.push_back('\0');
    out += host;
    out.push_back('\0');
    return Built(std::move(out));
}

Reply ParseSocks4Reply(std::string_view data) {
    // The reply is always 8 bytes: version, code, port (2 bytes) and address (4 bytes).
    if (data.empty())
        return {};
    // The reply's version byte is 0; some proxies echo 4.
    if (Byte(data, 0) != 0 && Byte(data, 0) != 4)
        return Fail(kSocksVersionError, "SOCKS4 proxy answered with version " +
                                            std::to_string(Byte(data, 0)) + " instead of 0");
    if (data.size() < 2)
        return {};
    switch (Byte(data, 1)) {
    case 90:
        // Only success waits for all 8 bytes to be consumed. The failure codes are reported as
        // soon as the code byte has arrived.
        return data.size() < 8 ? Reply{} : Finished(8);
    case 91:
        return Fail(kSocks4Rejected, "SOCKS4 proxy: request rejected or failed");
    case 92:
        return Fail(kSocks4NoIdentd,
                    "SOCKS4 proxy: request rejected, the proxy cannot reach the client's identd");
    case 93:
        return Fail(kSocks4UserMismatch,
                    "SOCKS4 proxy: request rejected, the user code does not match identd");
    default:
        return Fail(kSocksProtocolError,
                    "SOCKS4 proxy: unknown reply code " + std::to_string(Byte(data, 1)));
    }
}

// --- SOCKS5 ---------------------------------------------------------------------------------

std::string Socks5Greeting(bool offerUserPass) {
    // Version 5, the number of methods offered, and the method codes themselves.
    if (offerUserPass)
        return std::string{'\x05', '\x02', static_cast<char>(kSocks5NoAuth),
                           static_cast<char>(kSocks5UserPass)};
    return std::string{'\x05', '\x01', static_cast<char>(kSocks5NoAuth)};
}

// `method` is set as soon as the second byte is read, even when the result is Failed.
Reply ParseSocks5Method(std::string_view data, bool offeredUserPass, std::uint8_t& method) {
    if (data.empty())
        return {};
    if (Byte(data, 0) != 5)
        return Fail(kSocksVersionError, "SOCKS5 proxy answered with version " +
                                            std::to_string(Byte(data, 0)) + " instead of 5");
    if (data.size() < 2)
        return {};
    method = Byte(data, 1);
    // 0xFF means the proxy accepted none of the offered methods. The message depends on whether a
    // login was offered.
    if (method == 0xFF)
        return Fail(kSocksNoAcceptableAuth,
                    offeredUserPass
                        ? "SOCKS5 proxy accepts none of the offered authentication methods"
                        : "SOCKS5 proxy requires authentication, but no user code is set");
    // User/password counts only if it was offered. Any other choice the proxy makes is a protocol
    // error.
    if (method == kSocks5NoAuth || (method == kSocks5UserPass && offeredUserPass))
        return Finished(2);
    return Fail(kSocksProtocolError, "SOCKS5 proxy chose authentication method " +
                                         std::to_string(method) + ", which was not offered");
}

Request Socks5UserPass(const std::string& user, const std::string& password) {
    // Each length is sent in a single byte, so 255 is the limit for both. An empty password is
    // allowed, but an empty user code is not.
    if (user.empty() || user.size() > 255 || password.size() > 255)
        return Refuse(kSocksBadSettings,
                      "SOCKS5: user code must have 1 to 255 bytes and password up to 255 bytes");
    // Sub-negotiation version 1, then the length-prefixed user code and the length-prefixed
    // password.
    std::string out{'\x01', static_cast<char>(user.size())};
    out += user;
    out.push_back(static_cast<char>(password.size()));
    out += password;
    return Built(std::move(out));
}

Reply ParseSocks5AuthReply(std::string_view data) {
    if (data.empty())
        return {};
    // The sub-negotiation's version is 1; some proxies answer 5.
    if (Byte(data, 0) != 1 && Byte(data, 0) != 5)
        return Fail(kSocksVersionError, "SOCKS5 proxy answered the login with version " +
                                            std::to_string(Byte(data, 0)));
    if (data.size() < 2)
        return {};
    // Any non-zero status byte means the proxy refused the login.
    if (Byte(data, 1) != 0)
        return Fail(kSocksAuthFailed, "SOCKS5 proxy: authentication failed (user code or "
                                      "password refused)");
    return Finished(2);
}

Request Socks5Connect(const std::string& host, std::uint16_t port) {
    // Version 5, command 1 (connect) and the reserved zero byte, followed by the address type, the
    // address and the port.
    std::string out{'\x05', '\x01', '\x00'};
    NumericAddress numeric;
    const int family = NumericAddressFamily(host, &numeric);
    if (family == AF_INET) {
        out.push_back('\x01');
        out.append(reinterpret_cast<const char*>(&numeric.v4), 4);
    } else if (family == AF_INET6) {
        // SOCKS5 has no field for an IPv6 zone, so a scoped address cannot be expressed.
        if (numeric.scope != 0)
            return Refuse(kSocksBadTarget, "SOCKS5: IPv6 address with a zone cannot be sent");
        out.push_back('\x04');
        out.append(reinterpret_cast<const char*>(&numeric.v6), 16);
    } else {
        if (host.size() > 255)
            return Refuse(kSocksBadTarget, "SOCKS5: host name longer than 255 bytes");
        if (!IsPlainName(host))
            return Refuse(kSocksBadTarget, "SOCKS5: invalid host name");
        out.push_back('\x03');
        // The domain form is address type 3, one length byte, then the name without a terminator.
        out.push_back(static_cast<char>(host.size()));
        out += host;
    }
    PutPort(out, port);
    return Built(std::move(out));
}

std::string Socks5ReplyText(int rep) {
    // Indexed by the SOCKS5 reply code, so codes 0 to 8 have text and every other code gets the
    // generic message.
    static const char* const kTexts[] = {
        "succeeded",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    if (rep >= 0 && rep < static_cast<int>(std::size(kTexts)))
        return kTexts[rep];
    return "unknown reply code " + std::to_string(rep);
}

Reply ParseSocks5Reply(std::string_view data) {
    if (data.empty())
        return {};
    if (Byte(data, 0) != 5)
        return Fail(kSocksVersionError, "SOCKS5 proxy answered with version " +
                                            std::to_string(Byte(data, 0)) + " instead of 5");
    if (data.size() < 2)
        return {};
    const int rep = Byte(data, 1);
    // Codes 1 to 8 map one-to-one onto kSocks5ReplyBase plus the code. Any other non-zero code is
    // a protocol error.
    if (rep >= 1 && rep <= 8)
        return Fail(kSocks5ReplyBase + rep, "SOCKS5 proxy: " + Socks5ReplyText(rep));
    if (rep != 0)
        return Fail(kSocksProtocolError, "SOCKS5 proxy: " + Socks5ReplyText(rep));
    // Five bytes are needed to read the address type and, for a domain, its length byte.
    if (data.size() < 5)
        return {};
    std::size_t addrLen = 0;
    switch (Byte(data, 3)) {
    case 1:
        addrLen = 4;
        break;
    case 4:
        addrLen = 16;
        break;
    case 3:
        addrLen = 1 + Byte(data, 4);
        break;
    default:
        return Fail(kSocksProtocolError,
                    "SOCKS5 proxy: unknown address type " + std::to_string(Byte(data, 3)));
    }
    // Version, code, reserved byte and address type take 4 bytes, and the port takes 2. An IPv4
    // reply is 10 bytes; a domain of 11 characters gives 4+12+2 = 18. The whole bound address is
    // consumed before Done is returned.
    const std::size_t total = 4 + addrLen + 2;
    return data.size() < total ? Reply{} : Finished(total);
}

// --- HTTP CONNECT ---------------------------------------------------------------------------

std::string BasicCredentials(const std::string& user, const std::string& password) {
    // A colon in the user code would make the user/password split ambiguous, so an empty string is
    // returned, and HttpConnect sends no header for an empty string.
    if (user.find(':') != std::string::npos)
        return {};
    return "Basic " + Base64(user + ":" + password);
}

std::string HttpAuthority(const std::string& host, std::uint16_t port) {
    NumericAddress numeric;
    const int family = NumericAddressFamily(host, &numeric);
    // IPv6 literals are bracketed. Numeric hosts use the text NumericAddressFamily filled in, and
    // names are used as given: "example.org" with port 443 gives "example.org:443".
    return (family == AF_INET6 ? "[" + numeric.text + "]"
            : family           ? numeric.text
                               : host) +
           ":" + std::to_string(port);
}

Request HttpConnect(const std::string& host, std::uint16_t port, const std::string& authorization) {
    if (!IsPlainName(host))
        return Refuse(kHttpBadTarget,
                      "HTTP tunnel: invalid host name '" + EscapeControls(host) + "'");
    // A CR or LF in the credentials would end the header line early, and the rest would be read as
    // further headers.
    if (authorization.find_first_of("\r\n") != std::string::npos)
        return Refuse(kHttpBadTarget, "HTTP tunnel: credentials contain a line break");
    const std::string authority = HttpAuthority(host, port);
    // The CONNECT target and the Host header carry the same authority, and the blank line added
    // below ends the request.
    std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!authorization.empty())
        out += "Proxy-Authorization: " + authorization + "\r\n";
    out += "\r\n";
    return Built(std::move(out));
}

namespace {

std::string_view Trim(std::string_view s) {
    // Spaces and tabs are stripped from both ends, and a CR is also stripped from the end, which
    // handles CRLF line endings.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool IsToken68(std::string_view s) {
    // A token68 is one or more letters, digits or "-._~+/" characters, then only "=" padding:
    // "abc==" passes, while "realm=x" and "=abc" do not.
    std::size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) ||
                            std::string_view("-._~+/").find(s[i]) != std::string_view::npos))
        ++i;
    if (i == 0)
        return false;
    while (i < s.size() && s[i] == '=')
        ++i;
    return i == s.size();
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A parameter "name = value" with the value's quotes and escapes removed.
void AddParam(std::string_view item, AuthChallenge& to) {
    // Callers pass only items that contain "=". The name is trimmed and lower-cased, so
    // AuthChallenge::Param must be asked with lower-case names.
    const std::size_t eq = item.find('=');
    std::string_view value = Trim(item.substr(eq + 1));
    std::string plain;
    if (!value.empty() && value.front() == '"') {
        // A quoted value ends at the first unescaped quote, and a backslash keeps the next
        // character as it is: "a\"b" becomes a"b. A value without quotes is kept after trimming.
        for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            plain.push_back(value[i]);
        }
    } else {
        plain = value;
    }
    to.params.emplace_back(Lower(Trim(item.substr(0, eq))), std::move(plain));
}

// The challenges of a Proxy-Authenticate value. Challenges and their parameters are both
// separated by commas; an element whose first word is not followed by "=" starts a challenge.
void CollectChallenges(std::string_view value, std::vector<AuthChallenge>& challenges) {
    // `quoted` keeps commas inside quoted values from splitting items. A quote preceded by a
    // backslash does not toggle it.
    bool quoted = false;
    std::size_t start = 0;
    // The pass at i == size handles the last item, which has no comma after it.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            if (value[i] == '"' && (i == 0 || value[i - 1] != '\\'))
                quoted = !quoted;
            if (quoted || value[i] != ',')
                continue;
        }
        std::string_view item = Trim(value.substr(start, i - start));
        start = i + 1;
        const std::size_t word = std::min(item.find_first_of(" \t="), item.size());
        // Empty items, and items that start with "=", are skipped.
        if (word == 0)
            continue;
        if (word < item.size() && item[word] == '=') {
            // "NTLM abc=" is a scheme with a token68 ending in "="; "realm=x" is a parameter.
            if (!challenges.empty() && challenges.back().token68.empty())
                AddParam(item, challenges.back());
            continue;
        }
        // "realm = x", with blanks before the "=", is still a parameter of the current challenge.
        std::string_view rest = Trim(item.substr(word));
        if (!rest.empty() && rest.front() == '=') {
            // Parameters join only the latest challenge, and only when that challenge carries no
            // token68. Parameters that come before any challenge are dropped.
            if (!challenges.empty() && challenges.back().token68.empty())
                AddParam(item, challenges.back());
            continue;
        }
        // Any other item starts a new challenge. For `Digest realm="x", nonce="y", Basic
        // realm="z"` this gives Digest with realm and nonce, then Basic with realm.
        AuthChallenge c;
        c.scheme = item.substr(0, word);
        if (IsToken68(rest))
            c.token68 = rest;
        else if (!rest.empty() && rest.find('=') != std::string_view::npos)
            AddParam(rest, c);
        challenges.push_back(std::move(c));
    }
}

bool HasToken(std::string_view list, std::string_view token) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',')
            continue;
        std::string_view item = Trim(list.substr(start, i - start));
        start = i + 1;
        // An item must match the whole token, ignoring case: "Keep-Alive, Upgrade" holds
        // "keep-alive", but "keep-alives" does not.
        if (item.size() == token.size() && strncasecmp(item.data(), token.data(), item.size()) == 0)
            return true;
    }
    return false;
}

bool IsHeader(std::string_view line, std::size_t colon, std::string_view name) {
    // The colon's position must equal the name's length, so "Content-Length2:" does not match
    // "Content-Length".
    return colon == name.size() && strncasecmp(line.data(), name.data(), colon) == 0;
}

} // namespace

HttpReply ParseHttpReply(std::string_view data) {
    // Reads one status line and header block after any 1xx replies. It returns an empty result
    // while the header is still incomplete, and on success `used` covers everything through the
    // blank line, interim replies included. The body is left to the caller.
    HttpReply r;
    std::size_t pos = 0; // start of the reply being read (1xx replies are skipped)
    for (;;) {
        // Every field is reset on each pass, so a skipped 1xx reply leaves nothing behind in the
        // final result.
        r.status = 0;
        r.reason.clear();
        r.authSchemes.clear();
        r.challenges.clear();
        r.contentLength = 0;
        bool http10 = false, close = false, keepAlive = false, badLength = false;
        bool transferEncoding = false, chunked = false;
        int lengths = 0;
        std::size_t lineStart = pos;
        bool first = true;
        for (;;) {
            const std::size_t nl = data.find('\n', lineStart);
            const std::size_t avail = (nl == std::string_view::npos ? data.size() : nl) - lineStart;
            if (avail > kHttpMaxLine) {
                r.result = Fail(kHttpReplyTooLong, "HTTP proxy sent a reply header line longer "
                                                   "than " +
                                                       std::to_string(kHttpMaxLine) + " bytes");
                return r;
            }
            // The header limit is counted from the start of `data`, so bytes from skipped interim
            // replies count against it too.
            if ((nl == std::string_view::npos ? data.size() : nl + 1) > kHttpMaxHeader) {
                r.result = Fail(kHttpReplyTooLong, "HTTP proxy sent a reply header longer than " +
                                                       std::to_string(kHttpMaxHeader) + " bytes");
                return r;
            }
            if (nl == std::string_view::npos) {
                // A status line that already cannot be HTTP need not wait for its end.
                if (first && avail > 0) {
                    std::string_view head = data.substr(lineStart, std::min<std::size_t>(avail, 5));
                    if (std::string_view("HTTP/").substr(0, head.size()) != head) {
                        r.result = Fail(kHttpBadReply, "HTTP proxy sent a reply that is not HTTP");
                        return r;
                    }
                }
                r.result = {};
                return r;
            }
            std::string_view line = data.substr(lineStart, nl - lineStart);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lineStart = nl + 1;
            if (first) {
                first = false;
                // HTTP/1.x SP 3DIGIT [SP reason]
                if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
                    !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ' ||
                    !std::all_of(
                        line.begin() + 9, line.begin() + 12,
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
                    (line.size() > 12 && line[12] != ' ')) {
                    r.result = Fail(kHttpBadReply, "HTTP proxy sent a reply that is not HTTP");
                    return r;
                }
                // These are exactly three digits, so stoi cannot throw. The range check below
                // still rejects codes such as 000 or 999.
                r.status = std::stoi(std::string(line.substr(9, 3)));
                if (r.status < 100 || r.status > 599) {
                    r.result = Fail(kHttpBadReply, "HTTP proxy sent an invalid status " +
                                                       std::to_string(r.status));
                    return r;
                }
                r.reason = std::string(Trim(line.size() > 12 ? line.substr(13) : ""));
                // An HTTP/1.0 reply keeps the connection only when it says keep-alive.
                http10 = line[7] == '0';
                continue;
            }
            if (line.empty())
                break;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                r.result = Fail(kHttpBadReply, "HTTP proxy sent a malformed reply header line");
                return r;
            }
            const std::string_view value = Trim(line.substr(colon + 1));
            if (IsHeader(line, colon, "Proxy-Authenticate")) {
                // Several Proxy-Authenticate headers add to the same list in the order they
                // arrive.
                CollectChallenges(value, r.challenges);
            } else if (IsHeader(line, colon, "Connection") ||
                       IsHeader(line, colon, "Proxy-Connection")) {
                if (HasToken(value, "close"))
                    close = true;
                if (HasToken(value, "keep-alive"))
                    keepAlive = true;
            } else if (IsHeader(line, colon, "Content-Length")) {
                // At most 18 digits always fit in 64 bits. Longer, empty or non-digit values count
                // as unreadable.
                const bool digits = !value.empty() && value.size() <= 18 &&
                                    std::all_of(value.begin(), value.end(), [](char c) {
                                        return std::isdigit(static_cast<unsigned char>(c));
                                    });
                const std::uint64_t n = digits ? std::stoull(std::string(value)) : 0;
                // A length that cannot be read, or two that differ, leave the end unknown.
                badLength = badLength || !digits || (lengths > 0 && n != r.contentLength);
                r.contentLength = n;
                ++lengths;
            } else if (IsHeader(line, colon, "Transfer-Encoding")) {
                transferEncoding = true;
                // Only the last coding decides the body type: "gzip, chunked" is chunked, while
                // "chunked, gzip" is read until the connection closes.
                const std::size_t lastComma = value.rfind(',');
                const std::string_view last =
                    Trim(lastComma == std::string_view::npos ? value : value.substr(lastComma + 1));
                chunked = strncasecmp(last.data(), "chunked", 7) == 0 && last.size() == 7;
            }
        }
        if (r.status >= 200) {
            for (const AuthChallenge& c : r.challenges)
                r.authSchemes.push_back(c.scheme);
            // HTTP/1.1 persists unless "close" was sent. HTTP/1.0 persists only with "keep-alive",
            // and "close" always wins.
            r.keepAlive = !close && (!http10 || keepAlive);
            // Transfer-Encoding takes precedence over Content-Length.
            if (transferEncoding)
                r.body = chunked ? HttpReply::Body::Chunked : HttpReply::Body::UntilClose;
            else if (lengths > 0 && !badLength)
                r.body = HttpReply::Body::Length;
            else
                r.body = HttpReply::Body::UntilClose;
            // `lineStart` is just past the blank line, so the body starts at `used`.
            r.result = Finished(lineStart);
            return r;
        }
        // A 1xx reply has no body, so the next reply starts right after its blank line.
        pos = lineStart; // an interim reply: the final one follows
    }
}

const std::string* AuthChallenge::Param(std::string_view name) const {
    // The first parameter with that exact name wins when a name appears more than once.
    for (const auto& [n, v] : params)
        if (n == name)
            return &v;
    return nullptr;
}

bool HttpConnectionReusable(const HttpReply& reply) {
    // The connection is reused only if the body's end is known and the body is small enough to
    // skip. A body read until close is never reusable.
    return reply.keepAlive &&
           (reply.body == HttpReply::Body::Chunked ||
            (reply.body == HttpReply::Body::Length && reply.contentLength <= kHttpMaxBody));
}

Reply SkipChunkedBody(std::string_view data, ChunkedBody& state) {
    // `pos` starts at 0 on every call, so each call must begin at the first byte not yet used,
    // while `state` carries the running total and the trailer flag between calls.
    std::size_t pos = 0;
    // Needing more data still reports the whole chunks consumed so far as `used`.
    const auto needMore = [&pos] {
        Reply r;
        r.used = pos;
        return r;
    };
    for (;;) {
        const std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            // Waiting is allowed only while the unfinished line stays within the line limit.
            if (data.size() - pos > kHttpMaxLine)
                return Fail(kHttpReplyTooLong, "HTTP proxy sent a body line longer than " +
                                                   std::to_string(kHttpMaxLine) + " bytes");
            return needMore();
        }
        std::string_view line = Trim(data.substr(pos, nl - pos));
        // Once the last chunk has been read, trailer lines are skipped until the empty line that
        // ends the body.
        if (state.trailer) {
            pos = nl + 1;
            if (line.empty())
                return Finished(pos);
            continue;
        }
        std::size_t digits = 0;
        std::uint64_t size = 0;
        // At most 15 hex digits keep `size` below 2^60, so adding it to the bounded total cannot
        // overflow.
        for (; digits < line.size() && digits < 15 &&
               std::isxdigit(static_cast<unsigned char>(line[digits]));
             ++digits) {
            const int c = std::tolower(static_cast<unsigned char>(line[digits]));
            size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // After the size, only a ";" extension or a blank may follow: "1a;x=y" declares 26 bytes,
        // while "1g" is malformed.
        if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' &&
                            line[digits] != '\t'))
            return Fail(kHttpBadReply, "HTTP proxy sent a malformed chunked body");
        // The limit is checked on declared sizes, before the chunk's data has arrived.
        if (state.total + size > kHttpMaxBody)
            return Fail(kHttpReplyTooLong, "HTTP proxy sent a body longer than " +
                                               std::to_string(kHttpMaxBody) + " bytes");
        if (size == 0) {
            state.trailer = true;
            pos = nl + 1;
            continue;
        }
        // The chunk's data and its line end, whole, or wait for them.
        std::size_t end = nl + 1 + static_cast<std::size_t>(size);
        // Waits until the chunk data and its whole line end are present, CR included if there is
        // one.
        if (data.size() < end + 1 || (data[end] == '\r' && data.size() < end + 2))
            return needMore();
        if (data[end] == '\r')
            ++end;
        if (data[end] != '\n')
            return Fail(kHttpBadReply, "HTTP proxy sent a malformed chunked body");
        state.total += size;
        pos = end + 1;
    }
}

} // namespace platform::proxy
