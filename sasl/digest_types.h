#pragma once
// The fixed-size results of the digests and of DES, shared by the library-backed and the built-in
// implementations.

#include <array>
#include <cstdint>

namespace sasl {

using Md4Digest = std::array<std::uint8_t, 16>;
using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using DesBlock = std::array<std::uint8_t, 8>;

} // namespace sasl
