#pragma once
// Wire formats of the SOCKS handshakes: SOCKS4 and SOCKS4A, SOCKS5 (RFC 1928) with user name and
// password (RFC 1929). Failure codes are 20000-20017.

#include "net/proxy_wire.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace net::proxy {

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

} // namespace net::proxy
