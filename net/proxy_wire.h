#pragma once
// What the proxy handshakes' wire formats (socks_wire, http_connect_wire) share. They are pure
// functions: requests are built from settings, replies are read from the bytes received so far
// and say "need more", done (with the number of bytes that belong to the reply) or failed (with
// a code and a text for the user).

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace net::proxy {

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

// Building blocks of the wire formats.
namespace wire {

inline Request Refuse(int code, std::string text) {
    Request r;
    r.code = code;
    r.text = std::move(text);
    return r;
}

inline Request Built(std::string bytes) {
    Request r;
    r.bytes = std::move(bytes);
    return r;
}

inline Reply Fail(int code, std::string text) {
    Reply r;
    r.kind = Reply::Failed;
    r.code = code;
    r.text = std::move(text);
    return r;
}

inline Reply Finished(std::size_t used) {
    Reply r;
    r.kind = Reply::Done;
    r.used = used;
    return r;
}

// A name that may go on the wire as it is: no NUL, no control character, no blank.
inline bool IsPlainName(const std::string& host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

} // namespace wire
} // namespace net::proxy
