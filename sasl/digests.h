#pragma once
// Message digests, HMAC and the single-block DES that authentication needs.

#include "sasl/digest_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sasl {

Md5Digest Md5(std::string_view data);
Sha1Digest Sha1(std::string_view data);
// RFC 2104; keys longer than 64 bytes are replaced by their digest first.
Md5Digest HmacMd5(std::string_view key, std::string_view data);
Sha1Digest HmacSha1(std::string_view key, std::string_view data);

// Lower-case hexadecimal text of a digest.
std::string HexLower(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string HexLower(const std::array<std::uint8_t, N>& digest) {
    return HexLower(digest.data(), N);
}

// Digests in lower-case hexadecimal (32 and 40 digits).
inline std::string Md5Hex(std::string_view data) {
    return HexLower(Md5(data));
}
inline std::string Sha1Hex(std::string_view data) {
    return HexLower(Sha1(data));
}
inline std::string HmacMd5Hex(std::string_view key, std::string_view data) {
    return HexLower(HmacMd5(key, data));
}
inline std::string HmacSha1Hex(std::string_view key, std::string_view data) {
    return HexLower(HmacSha1(key, data));
}

// MD4 (RFC 1320) and DES (FIPS 46-3) on one 64-bit block. The key's low (parity) bits do not
// matter. Both come from the crypto library's legacy algorithms when they can be loaded, else
// from built-in code.
Md4Digest Md4(std::string_view data);
DesBlock DesEncryptBlock(const DesBlock& key, const DesBlock& block);

// True when MD4 and DES come from the crypto library.
bool LegacyAlgorithmsFromLibrary();
// Makes Md4 and DesEncryptBlock use the built-in code even when the library has them.
void ForceBuiltinLegacyAlgorithmsForTesting(bool force);

} // namespace sasl
