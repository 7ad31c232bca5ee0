/*
 * Built-in MD4 and single-block DES encryption, used by the digest layer when the library's legacy
 * algorithms are missing. Md4 feeds whole 64-byte blocks to Md4Block, then pads the rest with
 * 0x80, zeros and the bit length into one or two final blocks. Md4Block mixes each block into a
 * four-word state in three rounds of sixteen steps. DesEncryptBlock passes the key through kPc1
 * into two 28-bit halves, which rotate every round and give a 48-bit subkey through kPc2. The
 * block passes through kIp, sixteen Feistel rounds and kFp, with Permute doing every bit-table
 * lookup.
 */
#include "sasl/legacy_crypto.h"

#include <cstring>

namespace sasl::builtin {

namespace {

// ---- MD4 (RFC 1320) ----

std::uint32_t Rotl(std::uint32_t x, int n) {
    // Callers pass only shifts from 3 to 19, so neither shift amount is 0 or 32.
    return (x << n) | (x >> (32 - n));
}

// Mixes one 64-byte block into state, and the caller must supply all 64 bytes. The state words are
// added to rather than replaced, so each block builds on the ones before it.
void Md4Block(std::uint32_t state[4], const std::uint8_t* block) {
    std::uint32_t x[16];
    // Words are little-endian: bytes 01 02 03 04 load as 0x04030201.
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<std::uint32_t>(block[4 * i]) |
               static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // f takes the bits of y where x is 1 and of z where x is 0; g gives the majority of its three
    // inputs; h gives their parity.
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return (x & y) | (x & z) | (y & z);
    };
    auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };

    // Round one takes the words in order 0 to 15, with the shift cycling through four values by
    // step.
    static constexpr int kShift1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = Rotl(a + f(b, c, d) + x[i], kShift1[i % 4]);
        // The variables change roles instead of the argument order rotating: the result moves into
        // b and the others shift along. After every four steps a, b, c and d again hold the values
        // of the same names in the standard.
        a = d, d = c, c = b, b = t;
    }
    static constexpr int kShift2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        // Round two takes the words by column: steps 0 to 3 use words 0, 4, 8 and 12, and step 4
        // uses word 1.
        int k = (i % 4) * 4 + i / 4;
        std::uint32_t t = Rotl(a + g(b, c, d) + x[k] + 0x5A827999u, kShift2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int kShift3[4] = {3, 9, 11, 15};
    // Round three takes the words in the order this table lists.
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = Rotl(a + h(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u, kShift3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    // Adding the working values back onto the incoming state completes the block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---- DES (FIPS 46-3) ----
// Tables number bits from 1 = most significant, as the standard does.

constexpr std::uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                  62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                  57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr std::uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                  38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                  36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                  34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr std::uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                 12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr std::uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Picks bits of `in` (an `inBits`-bit value) in the order of `table`.
template <std::size_t N>
std::uint64_t Permute(std::uint64_t in, int inBits, const std::uint8_t (&table)[N]) {
    // Table entries count from 1 at the most significant of the inBits bits, and the first entry
    // becomes the top output bit. Example: table {2, 1} on the 2-bit value 0b10 picks bit 2 (0),
    // then bit 1 (1), giving 0b01.
    std::uint64_t out = 0;
    for (std::uint8_t pos : table)
        out = (out << 1) | ((in >> (inBits - pos)) & 1);
    return out;
}

// Rotates within 28 bits; the mask drops bits shifted past bit 27. n comes from kShifts.
std::uint32_t Rotl28(std::uint32_t x, int n) {
    return ((x << n) | (x >> (28 - n))) & 0x0FFFFFFFu;
}

std::uint32_t Feistel(std::uint32_t r, std::uint64_t subkey) {
    // kE widens r from 32 to 48 bits so it can be XORed with the 48-bit subkey.
    std::uint64_t x = Permute(r, 32, kE) ^ subkey;
    std::uint32_t s = 0;
    for (int i = 0; i < 8; ++i) {
        // Group i is bits 47-6i down to 42-6i: group 0 is the top six bits and group 7 the bottom
        // six.
        unsigned six = static_cast<unsigned>(x >> (42 - 6 * i)) & 0x3F;
        // The outer two bits choose the row and the middle four the column: six = 0b100101 gives
        // row 0b11 = 3 and column 0b0010 = 2, so entry 3 * 16 + 2 = 50.
        unsigned row = ((six & 0x20) >> 4) | (six & 1);
        unsigned col = (six >> 1) & 0xF;
        s = (s << 4) | kSbox[i][row * 16 + col];
    }
    // The eight 4-bit outputs, with the first box in the top nibble, pass through kP.
    return static_cast<std::uint32_t>(Permute(s, 32, kP));
}

// Byte 0 becomes the most significant byte, so bit 1 in the tables is the top bit of the first
// byte.
std::uint64_t LoadBe64(const DesBlock& b) {
    std::uint64_t v = 0;
    for (std::uint8_t byte : b)
        v = (v << 8) | byte;
    return v;
}

} // namespace

Md4Digest Md4(std::string_view data) {
    std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    // Whole blocks are hashed straight from the input; only the remainder is copied.
    while (left >= 64) {
        Md4Block(state, p);
        p += 64;
        left -= 64;
    }
    // Padding needs room for the 0x80 byte and the 8-byte length. With 55 bytes left one block
    // fits (0x80 at 55, length at 56 to 63), but 56 left need two (length at 120 to 127). Empty
    // input gives one block starting with 0x80.
    std::uint8_t tail[128] = {};
    if (left > 0)
        std::memcpy(tail, p, left);
    tail[left] = 0x80;
    std::size_t tailSize = left < 56 ? 64 : 128;
    // The length is counted in bits and written little-endian; for inputs of 2^61 bytes or more
    // only its low 64 bits remain.
    std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailSize - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t off = 0; off < tailSize; off += 64)
        Md4Block(state, tail + off);

    Md4Digest out{};
    // The digest is the four state words, each written low byte first.
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
    return out;
}

DesBlock DesEncryptBlock(const DesBlock& key, const DesBlock& block) {
    // Only the 56 key bit positions that kPc1 lists reach the schedule; c gets the first 28 chosen
    // bits and d the last 28.
    std::uint64_t cd = Permute(LoadBe64(key), 64, kPc1);
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFFu;
    std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFFu;

    std::uint64_t ip = Permute(LoadBe64(block), 64, kIp);
    std::uint32_t l = static_cast<std::uint32_t>(ip >> 32);
    std::uint32_t r = static_cast<std::uint32_t>(ip);
    for (int round = 0; round < 16; ++round) {
        // The rotations add up: each round rotates the halves left by its own kShifts amount on
        // top of all earlier rounds.
        c = Rotl28(c, kShifts[round]);
        d = Rotl28(d, kShifts[round]);
        // kPc2 chooses 48 of the 56 rotated bits as the subkey for this round.
        std::uint64_t subkey = Permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPc2);
        // Feistel step: the new right half is the old left XOR f(right, subkey), and the old right
        // becomes the left.
        std::uint32_t next = l ^ Feistel(r, subkey);
        l = r;
        r = next;
    }
    // The halves swap once more after the last round.
    std::uint64_t out = Permute((static_cast<std::uint64_t>(r) << 32) | l, 64, kFp);
    DesBlock result{};
    // Written back big-endian, the reverse of LoadBe64.
    for (int i = 0; i < 8; ++i)
        result[i] = static_cast<std::uint8_t>(out >> (56 - 8 * i));
    return result;
}

} // namespace sasl::builtin
