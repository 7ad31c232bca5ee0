#pragma once
// Base64 group coding shared by the encoders of this folder.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mime::base64 {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half group.
inline constexpr auto kPairs = [] {
    std::array<char, 8192> t{};
    for (int i = 0; i < 4096; ++i) {
        t[2 * i] = kAlphabet[i >> 6];
        t[2 * i + 1] = kAlphabet[i & 63];
    }
    return t;
}();

// Value of a Base64 character; characters outside the alphabet count as 0.
inline constexpr auto kValues = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

inline unsigned Value(unsigned char c) {
    return kValues[c];
}

// Writes 4 * ceil(n / 3) characters to out, padding the last group with "=".
inline void Encode(const unsigned char* in, std::size_t n, char* out) {
    std::size_t i = 0;
    // Six input bytes per step, read as one big-endian word.
    for (; i + 8 <= n; i += 6, out += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        if constexpr (std::endian::native == std::endian::little)
            w = __builtin_bswap64(w);
        std::memcpy(out, &kPairs[2 * (w >> 52)], 2);
        std::memcpy(out + 2, &kPairs[2 * ((w >> 40) & 0xFFF)], 2);
        std::memcpy(out + 4, &kPairs[2 * ((w >> 28) & 0xFFF)], 2);
        std::memcpy(out + 6, &kPairs[2 * ((w >> 16) & 0xFFF)], 2);
    }
    for (; i + 3 <= n; i += 3, out += 4) {
        std::uint32_t v =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
    }
    if (i < n) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (i + 1 < n)
            v |= std::uint32_t{in[i + 1]} << 8;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

} // namespace mime::base64
