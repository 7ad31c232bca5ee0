#pragma once
// The process-wide pseudo-random generator behind NTLM client challenges and the random part of
// message identifiers. Not cryptographic; every draw is atomic, so clients on several threads
// never draw the same state.

#include "sasl/digests.h"

#include <cstdint>
#include <string_view>

namespace sasl {

// A value from 0 to range - 1 (0 when range is 0). Seeds the generator on first use.
std::uint32_t RandomValue(std::uint32_t range);

// The seed taken from a seeding digest: the first non-zero little-endian 32-bit word that starts
// at one of the byte offsets 0 to 11, else a fixed non-zero constant.
std::uint32_t RandomSeedFromDigest(const Md5Digest& digest);
// The seed taken from seeding material (the counter bytes, then any random bytes).
inline std::uint32_t RandomSeedFromMaterial(std::string_view material) {
    return RandomSeedFromDigest(Md5(material));
}
inline constexpr std::uint32_t kRandomFallbackSeed = 0x2545F491u;

// Current state; 0 while unseeded.
std::uint32_t RandomStateForTesting();
// Fixes the state; 0 makes the next draw seed the generator afresh.
void SetRandomStateForTesting(std::uint32_t state);

} // namespace sasl
