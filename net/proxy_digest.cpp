/*
 * Reads HTTP Digest challenges from a proxy's parsed Proxy-Authenticate header and builds the
 * Proxy-Authorization value that answers one. ReadDigestChallenge turns one AuthChallenge into a
 * DigestChallenge. PickDigestChallenge runs ReadDigestChallenge over every Digest challenge and
 * keeps the one with the strongest hash. DigestCredentials then hashes the user, password, method,
 * URI and both nonces into the response. DigestClientNonce supplies a random cnonce for that call.
 */
#include "net/proxy_digest.h"

#include <cstdio>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/random.h>

namespace net::proxy {

namespace {

// Each byte becomes two lower-case digits, high nibble first, so 0xA5 gives "a5" and the output is
// always twice the input length.
std::string Hex(const unsigned char* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

// Any hash other than Md5 or Sha256 maps to SHA-512/256. The digest comes back as lower-case hex:
// 32 digits for MD5 and 64 for the other two.
std::string H(DigestChallenge::Hash hash, const std::string& text) {
    const EVP_MD* md = hash == DigestChallenge::Hash::Md5      ? EVP_md5()
                       : hash == DigestChallenge::Hash::Sha256 ? EVP_sha256()
                                                               : EVP_sha512_256();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out, &size, md, nullptr);
    return Hex(out, size);
}

// Backslash-escapes quotes and backslashes so the value cannot end the quoted string early: a"b
// becomes "a\"b".
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Case-insensitive ASCII comparison, as the scheme, algorithm and token names here are matched
// without regard to case.
bool Is(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Whether the comma-separated list holds `token`.
bool ListHas(const std::string& list, const char* token) {
    // The `<=` lets the item after the last comma be read. Each item is trimmed of spaces and tabs
    // and blank items are skipped, so "auth-int , auth" holds "auth" but "auth-int" alone does
    // not.
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(start, end - start);
        const std::size_t b = item.find_first_not_of(" \t");
        const std::size_t e = item.find_last_not_of(" \t");
        if (b != std::string::npos && Is(item.substr(b, e - b + 1), token))
            return true;
        start = end + 1;
    }
    return false;
}

// Ranking used by PickDigestChallenge: SHA-512-256 is 3, SHA-256 is 2, and MD5 is 1.
int Strength(const DigestChallenge& c) {
    return c.hash == DigestChallenge::Hash::Sha512_256 ? 3
           : c.hash == DigestChallenge::Hash::Sha256   ? 2
                                                       : 1;
}

} // namespace

bool ReadDigestChallenge(const AuthChallenge& challenge, DigestChallenge& out, std::string& why) {
    // Filled locally and moved into `out` only at the end, so `out` is left as it was whenever
    // false is returned.
    DigestChallenge c;
    const std::string* nonce = challenge.Param("nonce");
    if (!nonce || nonce->empty()) {
        why = "its Digest challenge has no nonce";
        return false;
    }
    c.nonce = *nonce;
    if (const std::string* realm = challenge.Param("realm"))
        c.realm = *realm;
    if (const std::string* opaque = challenge.Param("opaque")) {
        c.opaque = *opaque;
        c.hasOpaque = true;
    }
    if (const std::string* algorithm = challenge.Param("algorithm")) {
        c.algorithm = *algorithm;
        std::string base = c.algorithm;
        // The `size > 5` test keeps a bare "-sess" from being stripped to nothing. "SHA-256-sess"
        // sets sess and leaves base "SHA-256". With no algorithm parameter at all, hash stays MD5
        // and algorithm stays empty.
        if (base.size() > 5 && Is(base.substr(base.size() - 5), "-sess")) {
            c.sess = true;
            base.resize(base.size() - 5);
        }
        if (Is(base, "MD5"))
            c.hash = DigestChallenge::Hash::Md5;
        else if (Is(base, "SHA-256"))
            c.hash = DigestChallenge::Hash::Sha256;
        else if (Is(base, "SHA-512-256"))
            c.hash = DigestChallenge::Hash::Sha512_256;
        else {
            why = "its Digest algorithm " + c.algorithm + " is not supported";
            return false;
        }
    }
    if (const std::string* qop = challenge.Param("qop")) {
        // "auth,auth-int" passes, while "auth-int" alone fails. With no qop parameter, qopAuth
        // stays false and DigestCredentials uses the older response that has no nc or cnonce.
        c.qopAuth = ListHas(*qop, "auth");
        if (!c.qopAuth) {
            why = "its Digest challenge offers only qop " + *qop + ", not auth";
            return false;
        }
    } else if (c.sess) {
        // The session key needs a client nonce, which may only be sent with a qop.
        why = "its Digest challenge names " + c.algorithm + " without qop";
        return false;
    }
    if (const std::string* stale = challenge.Param("stale"))
        c.stale = Is(*stale, "true");
    if (const std::string* userhash = challenge.Param("userhash"))
        c.userhash = Is(*userhash, "true");
    out = std::move(c);
    return true;
}

bool PickDigestChallenge(const std::vector<AuthChallenge>& challenges, DigestChallenge& out,
                         std::string& why) {
    bool found = false;
    // Each failing ReadDigestChallenge overwrites `why`. If nothing is found, it holds the reason
    // for the last rejected Digest challenge, or this text when none was Digest.
    why = "it sends no Digest challenge";
    for (const AuthChallenge& ch : challenges) {
        DigestChallenge c;
        if (!Is(ch.scheme, "Digest") || !ReadDigestChallenge(ch, c, why))
            continue;
        // Strictly greater, so of two challenges with equal strength the earlier one is kept.
        if (!found || Strength(c) > Strength(out))
            out = std::move(c);
        found = true;
    }
    return found;
}

std::string DigestCredentials(const DigestChallenge& c, const std::string& user,
                              const std::string& password, const std::string& method,
                              const std::string& uri, std::uint32_t nc, const std::string& cnonce) {
    // HA1 is H(user:realm:password). The -sess form hashes it again together with the server nonce
    // and the client nonce.
    std::string ha1 = H(c.hash, user + ":" + c.realm + ":" + password);
    if (c.sess)
        ha1 = H(c.hash, ha1 + ":" + c.nonce + ":" + cnonce);
    const std::string ha2 = H(c.hash, method + ":" + uri);
    char count[9];
    // The nonce count is written as eight lower-case hex digits, so 1 gives "00000001". Nine bytes
    // leave room for the NUL, and any 32-bit value fits.
    std::snprintf(count, sizeof count, "%08x", nc);
    const std::string response =
        c.qopAuth ? H(c.hash, ha1 + ":" + c.nonce + ":" + count + ":" + cnonce + ":auth:" + ha2)
                  : H(c.hash, ha1 + ":" + c.nonce + ":" + ha2);

    std::string out =
        "Digest username=" + Quoted(c.userhash ? H(c.hash, user + ":" + c.realm) : user) +
        ", realm=" + Quoted(c.realm) + ", uri=" + Quoted(uri);
    if (!c.algorithm.empty())
        out += ", algorithm=" + c.algorithm;
    out += ", nonce=" + Quoted(c.nonce);
    if (c.qopAuth)
        out += ", nc=" + std::string(count) + ", cnonce=" + Quoted(cnonce) + ", qop=auth";
    out += ", response=" + Quoted(response);
    if (c.hasOpaque)
        out += ", opaque=" + Quoted(c.opaque);
    if (c.userhash)
        out += ", userhash=true";
    return out;
}

std::string DigestClientNonce() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps asking until all 16 bytes are
    // filled or a call returns nothing.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // A kernel without getrandom: the crypto library's generator draws on the same source.
    if (got < sizeof bytes)
        RAND_bytes(bytes, sizeof bytes);
    return Hex(bytes, sizeof bytes);
}

} // namespace net::proxy
