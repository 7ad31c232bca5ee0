#pragma once
// Digest access authentication towards an HTTP proxy (RFC 7616, and the older RFC 2617 and 2069
// form whose challenge has no qop): the challenge read from a Proxy-Authenticate header and the
// credentials built for it. Pure functions but for the client nonce, which is drawn from the
// system's random source.

#include "net/http_connect_wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace net::proxy {

struct DigestChallenge {
    enum class Hash { Md5, Sha256, Sha512_256 } hash = Hash::Md5;
    bool sess = false;     // the "-sess" variant: the session key takes in both nonces
    std::string algorithm; // as the proxy named it; empty when it named none (MD5 then)
    std::string realm, nonce, opaque;
    bool hasOpaque = false;
    bool qopAuth = false; // "auth" offered: nonce count and client nonce go with the answer
    bool stale = false;   // the previous nonce was only too old; the credentials were fine
    bool userhash = false;
};

// Reads one Digest challenge. False, with the reason, for a challenge without a nonce, with an
// algorithm this side does not know, or with only qop values other than "auth".
bool ReadDigestChallenge(const AuthChallenge& challenge, DigestChallenge& out, std::string& why);
// The strongest usable Digest challenge among `challenges` (SHA-512-256, SHA-256, then MD5).
// False, with the reason the last one could not be used, when there is none.
bool PickDigestChallenge(const std::vector<AuthChallenge>& challenges, DigestChallenge& out,
                         std::string& why);

// The value of a Proxy-Authorization header answering `c` for a request of `method` on `uri`
// with nonce count `nc` and client nonce `cnonce`.
std::string DigestCredentials(const DigestChallenge& c, const std::string& user,
                              const std::string& password, const std::string& method,
                              const std::string& uri, std::uint32_t nc, const std::string& cnonce);

// 16 bytes from the system's random source as 32 lower-case hexadecimal digits.
std::string DigestClientNonce();

} // namespace net::proxy
