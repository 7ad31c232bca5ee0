/*
 * Keeps a set of byte values as a 256-bit mask in four 64-bit words: byte b is bit b & 63 of word
 * b >> 6, so 0x41 (65) is bit 1 of word 1. Sets are built at compile time from lists or inclusive
 * ranges and joined with |.
 */
#pragma once
// A set of byte values: the specials, quotes and break characters the encoders are given.

#include <array>
#include <cstdint>
#include <initializer_list>

namespace mime {

class ByteSet {
public:
    constexpr ByteSet() = default;
    constexpr ByteSet(std::initializer_list<unsigned char> bytes) {
        for (unsigned char b : bytes)
            Add(b);
    }
    static constexpr ByteSet Range(unsigned char first, unsigned char last) {
        ByteSet s;
        // The counter is unsigned rather than unsigned char, so a range ending at 255 stops
        // instead of wrapping back to 0.
        for (unsigned b = first; b <= last; ++b)
            s.Add(static_cast<unsigned char>(b));
        return s;
    }
    constexpr ByteSet& Add(unsigned char b) {
        bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
        return *this;
    }
    constexpr bool Contains(unsigned char b) const { return (bits_[b >> 6] >> (b & 63)) & 1; }
    constexpr bool Contains(char c) const { return Contains(static_cast<unsigned char>(c)); }
    constexpr ByteSet operator|(const ByteSet& o) const {
        ByteSet s;
        for (int i = 0; i < 4; ++i)
            s.bits_[i] = bits_[i] | o.bits_[i];
        return s;
    }
    constexpr bool operator==(const ByteSet&) const = default;

private:
    std::array<std::uint64_t, 4> bits_{};
};

} // namespace mime
