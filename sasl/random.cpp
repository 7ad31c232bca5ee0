/*
 * Keeps one 32-bit xorshift state shared by all threads; RandomValue advances it with a
 * compare-and-swap loop and scales the new state into the requested range. A zero state means
 * unseeded: the next draw seeds from a hashed counter reading plus any bytes the platform's crypto
 * source supplies. The xorshift step maps only zero to zero and the seed is non-zero, so once
 * seeded the state stays non-zero.
 */
#include "sasl/random.h"

#include "platform/clock.h"
#include "platform/systime.h"

#include <atomic>
#include <string>

namespace sasl {

namespace {

// Clients on several threads draw from it: each draw is one atomic step of the state, so no two
// draws see the same value.
std::atomic<std::uint32_t> state{0};

std::uint32_t Step(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void AppendLe64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t FreshSeed() {
    std::string material;
    if (auto counter = platform::PerformanceCounter())
        AppendLe64(material, *counter);
    else
        AppendLe64(material, platform::TickCount64());
    unsigned char extra[8];
    if (platform::CryptoRandomBytes(extra, sizeof extra))
        material.append(reinterpret_cast<const char*>(extra), sizeof extra);
    return RandomSeedFromMaterial(material);
}

} // namespace

std::uint32_t RandomSeedFromDigest(const Md5Digest& digest) {
    for (std::size_t i = 0; i < 12; ++i) {
        std::uint32_t word = static_cast<std::uint32_t>(digest[i]) |
                             static_cast<std::uint32_t>(digest[i + 1]) << 8 |
                             static_cast<std::uint32_t>(digest[i + 2]) << 16 |
                             static_cast<std::uint32_t>(digest[i + 3]) << 24;
        if (word != 0)
            return word;
    }
    return kRandomFallbackSeed;
}

std::uint32_t RandomValue(std::uint32_t range) {
    std::uint32_t current = state.load();
    std::uint32_t x;
    // On failure compare_exchange_weak reloads current, so the step is recomputed from the value
    // another thread stored.
    do {
        x = Step(current != 0 ? current : FreshSeed());
    } while (!state.compare_exchange_weak(current, x));
    // Scaling by range and keeping the upper 32 bits maps x to 0..range-1 without division: range
    // 65535 and x = 0x80000000 give 32767.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(range) * x) >> 32);
}

std::uint32_t RandomStateForTesting() {
    return state;
}

void SetRandomStateForTesting(std::uint32_t value) {
    state = value;
}

} // namespace sasl
