/*
 * Translates POSIX errno values into the Winsock-style codes of namespace wsa and turns those
 * codes into English text, so every error a socket reports uses one numbering. WsaFromErrno feeds
 * the codes the sending and receiving jobs report; WSocketErrorDesc gives each such code its
 * message. For example, a failed write reporting EPIPE becomes WSAECONNRESET and reads "Connection
 * reset by peer".
 */
#include "net/socket_types.h"

#include <cerrno>

namespace net {

// Maps one errno to its wsa code by a direct switch; 0 stays 0, so a call site can pass a "no
// error" through unchanged.
int WsaFromErrno(int err) {
    using namespace wsa;
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    // Both permission errors share one code, so the two can't be told apart afterwards.
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    // The per-process and system-wide descriptor limits fold into one code.
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // A send or receive that has to wait shows up as WSAEWOULDBLOCK.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    // A write to a peer that has gone is reported the same way as a reset connection.
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    // Running out of kernel buffers or of memory both read as "No buffer space available".
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    // Any errno not listed becomes WSAEINVAL, so its original value is lost and its message reads
    // "Invalid argument".
    default:
        return WSAEINVAL;
    }
}

// Returns the English text for a wsa code; it covers every code WsaFromErrno can return, plus the
// name lookup codes.
std::string WSocketErrorDesc(int code) {
    using namespace wsa;
    switch (code) {
    case 0:
        return "No Error";
    case WSAEINTR:
        return "Interrupted system call";
    case WSAEBADF:
        return "Bad file number";
    case WSAEACCES:
        return "Permission denied";
    case WSAEFAULT:
        return "Bad address";
    case WSAEINVAL:
        return "Invalid argument";
    case WSAEMFILE:
        return "Too many open files";
    case WSAEWOULDBLOCK:
        return "Operation would block";
    case WSAEINPROGRESS:
        return "Operation now in progress";
    case WSAEALREADY:
        return "Operation already in progress";
    case WSAENOTSOCK:
        return "Socket operation on non-socket";
    case WSAEDESTADDRREQ:
        return "Destination address required";
    case WSAEMSGSIZE:
        return "Message too long";
    case WSAEPROTOTYPE:
        return "Protocol wrong type for socket";
    case WSAENOPROTOOPT:
        return "Protocol not available";
    case WSAEPROTONOSUPPORT:
        return "Protocol not supported";
    case WSAESOCKTNOSUPPORT:
        return "Socket type not supported";
    case WSAEOPNOTSUPP:
        return "Operation not supported on socket";
    case WSAEPFNOSUPPORT:
        return "Protocol family not supported";
    case WSAEAFNOSUPPORT:
        return "Address family not supported by protocol family";
    case WSAEADDRINUSE:
        return "Address already in use";
    case WSAEADDRNOTAVAIL:
        return "Address not available";
    case WSAENETDOWN:
        return "Network is down";
    case WSAENETUNREACH:
        return "Network is unreachable";
    case WSAENETRESET:
        return "Network dropped connection on reset";
    case WSAECONNABORTED:
        return "Connection aborted";
    case WSAECONNRESET:
        return "Connection reset by peer";
    case WSAENOBUFS:
        return "No buffer space available";
    case WSAEISCONN:
        return "Socket is already connected";
    case WSAENOTCONN:
        return "Socket is not connected";
    case WSAESHUTDOWN:
        return "Can't send after socket shutdown";
    case WSAETIMEDOUT:
        return "Connection timed out";
    case WSAECONNREFUSED:
        return "Connection refused";
    case WSAEHOSTDOWN:
        return "Host is down";
    case WSAEHOSTUNREACH:
        return "No route to host";
    // WsaFromErrno never produces these four codes; they have text so that name lookup failures
    // given as wsa codes still read well.
    case WSAHOST_NOT_FOUND:
        return "Host not found";
    case WSATRY_AGAIN:
        return "Non-authoritative host not found";
    case WSANO_RECOVERY:
        return "Non-recoverable error";
    case WSANO_DATA:
        return "Valid name, no data record of requested type";
    // Any other code keeps its number in the text, so 12345 gives "Unknown error #12345".
    default:
        return "Unknown error #" + std::to_string(code);
    }
}

} // namespace net
