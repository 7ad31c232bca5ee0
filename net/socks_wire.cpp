/*
 * Builds the SOCKS client's requests and parses the proxy's replies. The Request builders return
 * either the bytes to send or a refusal with a code from socks_wire.h. Each Reply parser reads the
 * bytes received so far in one of three ways: an empty Reply asks for more, Finished gives how
 * many bytes the reply used, and Fail gives the error. A parser checks the version byte as soon as
 * it arrives and fails on a bad code without waiting for the whole reply.
 */
#include "net/socks_wire.h"

#include "net/dns.h"
#include "platform/text_escape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace net::proxy {

using namespace wire;

namespace {

// The port is written in network byte order, high byte first. For example, 1080 (0x0438) gives the
// bytes 0x04 then 0x38.
void PutPort(std::string& out, std::uint16_t port) {
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

std::uint8_t Byte(std::string_view data, std::size_t i) {
    // The byte is read unsigned, so values above 127 compare and print as 128 to 255.
    return static_cast<std::uint8_t>(data[i]);
}

} // namespace

// --- SOCKS4 and SOCKS4A ---------------------------------------------------------------------

Request Socks4Connect(bool socks4a, const std::string& host, std::uint16_t port,
                      const std::string& userId) {
    const char* level = socks4a ? "SOCKS4A" : "SOCKS4";
    // The user code ends at a NUL on the wire, so an embedded NUL would cut it short and shift the
    // fields after it.
    if (userId.find('\0') != std::string::npos)
        return Refuse(kSocksBadSettings,
                      std::string(level) + ": the user code contains a NUL byte");
    // The header is version 4, then command 1 (CONNECT), then the two port bytes and four address
    // bytes.
    std::string out{'\x04', '\x01'};
    PutPort(out, port);
    NumericAddress numeric;
    const int family = NumericAddressFamily(host, &numeric);
    if (family == AF_INET) {
        // The four address bytes are copied as NumericAddressFamily stored them, followed by the
        // user code and its NUL terminator.
        out.append(reinterpret_cast<const char*>(&numeric.v4), 4);
        out += userId;
        out.push_back('\0');
        return Built(std::move(out));
    }
    // An IPv6 literal, which has a nonzero family other than AF_INET, is refused under SOCKS4A
    // too. Only a name goes into the SOCKS4A name field.
    if (!socks4a || family != 0)
        return Refuse(kSocksBadTarget,
                      std::string(level) + " can only reach IPv4 addresses, not '" +
                          platform::EscapeControls(host) + "'; use SOCKS4A or SOCKS5");
    // The 255-byte limit is kept for SOCKS4A as well, even though its name field ends at a NUL and
    // not at a length byte.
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
        // Success needs the full 8-byte reply. With fewer bytes, the parser waits for more.
        return data.size() < 8 ? Reply{} : Finished(8);
    case 91:
        return Fail(kSocks4Rejected, "SOCKS4 proxy: request rejected or failed");
    // Each rejection code fails as soon as the second byte arrives, so the parser never waits for
    // all 8 bytes.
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
    if (offerUserPass)
        return std::string{'\x05', '\x02', static_cast<char>(kSocks5NoAuth),
                           static_cast<char>(kSocks5UserPass)};
    return std::string{'\x05', '\x01', static_cast<char>(kSocks5NoAuth)};
}

Reply ParseSocks5Method(std::string_view data, bool offeredUserPass, std::uint8_t& method) {
    if (data.empty())
        return {};
    if (Byte(data, 0) != 5)
        return Fail(kSocksVersionError, "SOCKS5 proxy answered with version " +
                                            std::to_string(Byte(data, 0)) + " instead of 5");
    if (data.size() < 2)
        return {};
    // `method` is set before the checks, so the caller sees the proxy's choice on failure too.
    method = Byte(data, 1);
    // 0xFF is the proxy's "no acceptable method". The message depends on whether a login was
    // offered.
    if (method == 0xFF)
        return Fail(kSocksNoAcceptableAuth,
                    offeredUserPass
                        ? "SOCKS5 proxy accepts none of the offered authentication methods"
                        : "SOCKS5 proxy requires authentication, but no user code is set");
    // The proxy may pick user name and password only if the greeting offered it. Any other code
    // counts as a protocol error.
    if (method == kSocks5NoAuth || (method == kSocks5UserPass && offeredUserPass))
        return Finished(2);
    return Fail(kSocksProtocolError, "SOCKS5 proxy chose authentication method " +
                                         std::to_string(method) + ", which was not offered");
}

Request Socks5UserPass(const std::string& user, const std::string& password) {
    // Each length goes in a single byte, hence the 255 limit. An empty user code is refused, while
    // an empty password is allowed.
    if (user.empty() || user.size() > 255 || password.size() > 255)
        return Refuse(kSocksBadSettings,
                      "SOCKS5: user code must have 1 to 255 bytes and password up to 255 bytes");
    // The request is the sub-negotiation version 1, the user code's length and bytes, then the
    // password's length and bytes.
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
    if (Byte(data, 1) != 0)
        return Fail(kSocksAuthFailed, "SOCKS5 proxy: authentication failed (user code or "
                                      "password refused)");
    return Finished(2);
}

Request Socks5Connect(const std::string& host, std::uint16_t port) {
    // Version 5, command 1 (CONNECT), a reserved 0, then the address type: 1 for IPv4, 4 for IPv6,
    // 3 for a name.
    std::string out{'\x05', '\x01', '\x00'};
    NumericAddress numeric;
    const int family = NumericAddressFamily(host, &numeric);
    if (family == AF_INET) {
        out.push_back('\x01');
        out.append(reinterpret_cast<const char*>(&numeric.v4), 4);
    } else if (family == AF_INET6) {
        // The wire format has no field for an IPv6 zone, so an address with a scope is refused and
        // not sent without it.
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
        // A name goes as one length byte followed by its bytes, with no terminator.
        out.push_back(static_cast<char>(host.size()));
        out += host;
    }
    PutPort(out, port);
    return Built(std::move(out));
}

std::string Socks5ReplyText(int rep) {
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
    // The table is indexed by the reply code, so codes 0 to 8 have texts and others fall back to
    // the number.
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
    // Codes 1 to 8 map to kSocks5ReplyBase + code. For example, reply 5 gives 20008, "connection
    // refused".
    if (rep >= 1 && rep <= 8)
        return Fail(kSocks5ReplyBase + rep, "SOCKS5 proxy: " + Socks5ReplyText(rep));
    if (rep != 0)
        return Fail(kSocksProtocolError, "SOCKS5 proxy: " + Socks5ReplyText(rep));
    // Five bytes are needed because a name's length is in byte 4, after version, reply, reserved
    // and address type.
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
    // The total is the 4-byte header, the address and the 2-byte port. An IPv4 reply is 10 bytes,
    // and an 11-byte name gives 4 + 12 + 2 = 18.
    const std::size_t total = 4 + addrLen + 2;
    return data.size() < total ? Reply{} : Finished(total);
}

} // namespace net::proxy
