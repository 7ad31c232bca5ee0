#pragma once
// What the socket and its jobs share: states, address families, proxy login kinds, the socket
// error codes and their texts, and the socket's exception.

#include "platform/exception.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

// A received line longer than this ends the connection instead of growing memory.
inline constexpr std::size_t kDefaultLineLimit = 64 * 1024;

enum class TSocketFamily : std::uint8_t { sfAny, sfAnyIPv4, sfAnyIPv6, sfIPv4, sfIPv6 };

enum class TSocketState : std::uint8_t {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsSocksConnected,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed,
    wsDnsLookup,
};

enum class TSocksAuthentication : std::uint8_t { socksNoAuthentication, socksAuthenticateUsercode };

enum class THttpTunnelAuthType : std::uint8_t {
    htatDetect,
    htatNone,
    htatBasic,
    htatDigest,
    htatNtlm
};

// Socket error codes keep the Windows sockets numbering so that texts read the same everywhere.
namespace wsa {
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
} // namespace wsa

// Maps an errno value to its Windows sockets number (unknown values map to WSAEINVAL... or a
// close match).
int WsaFromErrno(int err);
// Short English description of a socket error code, for instance "Connection refused".
std::string WSocketErrorDesc(int code);

class ESocketException : public platform::Exception {
public:
    ESocketException(std::string message, int code = 0)
        : Exception(std::move(message)), code_(code) {}
    std::string ClassName() const override { return "ESocketException"; }
    int Code() const { return code_; }

private:
    int code_;
};

} // namespace net
