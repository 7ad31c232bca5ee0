/*
 * Checks the sasl digest functions against fixed known answers: MD5 and SHA-1 in hex, HMAC-MD5 and
 * HMAC-SHA1 with empty, short and over-long keys, and lowercase hex output. MD4 and single-block
 * DES run once with the crypto library's legacy provider and once with the built-in code, chosen
 * by the LegacyAlgorithmParam fixture. A seeded random comparison switches backends with
 * ForceBuiltinLegacyAlgorithmsForTesting and returns to the library afterwards. A last test checks
 * that using MD4 leaves unchanged whether the default library context can fetch it.
 */
#include "legacy_param.h"
#include "sasl/digests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <random>
#include <string>

namespace {

// Decodes pairs of hex digits; a trailing odd digit is dropped because the loop needs two
// characters, so "abc" gives the one byte 0xab.
std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The block starts zeroed and the decoded bytes are copied from its first byte.
sasl::DesBlock Block(std::string_view hex) {
    std::string bytes = Unhex(hex);
    sasl::DesBlock b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

struct DigestCase {
    std::string data;
    const char* md5;
    const char* sha1;
};

TEST(Digests, KnownAnswers) {
    // The last case is built with an explicit length of 2 so its leading zero byte is kept rather
    // than ending the string.
    const DigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00",
         "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(sasl::Md5Hex(c.data), c.md5);
        EXPECT_EQ(sasl::Sha1Hex(c.data), c.sha1);
    }
}

struct HmacCase {
    const char* name;
    std::string key;
    std::string data;
    const char* md5;
    const char* sha1;
};

TEST(Digests, HmacKnownAnswers) {
    // The cases cover an empty key, a key shorter than the 64-byte block of both hashes and an
    // 80-byte key longer than it.
    const HmacCase cases[] = {
        {"empty key and text", "", "", "74e6f7298a9c2d168935f58c001bad88",
         "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {"short key", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"key longer than a block", std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sasl::HmacMd5Hex(c.key, c.data), c.md5);
        EXPECT_EQ(sasl::HmacSha1Hex(c.key, c.data), c.sha1);
    }
    // Keys of 16 and 20 bytes match the output length of MD5 and SHA-1 respectively.
    EXPECT_EQ(sasl::HmacMd5Hex(std::string(16, '\x0b'), "Hi There"),
              "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(sasl::HmacSha1Hex(std::string(20, '\x0b'), "Hi There"),
              "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(Digests, CramMd5Example) {
    // The response is the HMAC-MD5 of the server's bracketed string keyed by the shared secret,
    // given in hex.
    EXPECT_EQ(sasl::HmacMd5Hex("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "b913a602c7eda7a495b4e6e7334d3890");
}

TEST(Digests, KeysBeyondOneBlockAreHashedFirst) {
    // HMAC replaces a key longer than the 64-byte block by its digest, so for 65 and 200 bytes
    // both forms agree; a 64-byte key is used as is, so its HMAC differs from the one keyed by its
    // digest, and SHA-1 is only compared for the longer keys.
    for (std::size_t size : {64u, 65u, 200u}) {
        std::string key(size, 'k');
        // Turns a digest's byte array into a string so it can be passed as a key.
        auto asString = [](const auto& d) {
            return std::string(reinterpret_cast<const char*>(d.data()), d.size());
        };
        if (size == 64) {
            EXPECT_NE(sasl::HmacMd5(key, "text"), sasl::HmacMd5(asString(sasl::Md5(key)), "text"));
            continue;
        }
        EXPECT_EQ(sasl::HmacMd5(key, "text"), sasl::HmacMd5(asString(sasl::Md5(key)), "text"));
        EXPECT_EQ(sasl::HmacSha1(key, "text"), sasl::HmacSha1(asString(sasl::Sha1(key)), "text"));
    }
}

TEST(Digests, HexIsLowerCase) {
    std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xab, 0xff};
    // Each byte gives two lowercase digits with a leading zero kept, so 0x0f becomes "0f".
    EXPECT_EQ(sasl::HexLower(bytes), "000fabff");
}

// MD4 and DES run with the library's legacy provider and with the built-in code.
class LegacyAlgorithms : public LegacyAlgorithmParam {};

// The backend is chosen in the fixture's SetUp from the test parameter before any case runs.
TEST_P(LegacyAlgorithms, Md4KnownAnswers) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [data, md4] : cases)
        EXPECT_EQ(sasl::HexLower(sasl::Md4(data)), md4) << data;
}

TEST_P(LegacyAlgorithms, DesKnownAnswers) {
    struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } const cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
        // Parity bits carry no key material.
        {"fefefefefefefefe", "ffffffffffffffff", "7359b2163e4edc58"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sasl::HexLower(sasl::DesEncryptBlock(Block(c.key), Block(c.plain))), c.cipher)
            << c.key;
}

// The parameter false runs the library backend and true the built-in one; the name generator
// labels them accordingly.
INSTANTIATE_TEST_SUITE_P(Backends, LegacyAlgorithms, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Builtin" : "Library"; });

TEST(LegacyAlgorithmsAgree, BuiltinMatchesLibraryOnRandomInput) {
    if (!sasl::LegacyAlgorithmsFromLibrary())
        GTEST_SKIP() << "the crypto library's legacy algorithms are not available";
    // A fixed seed makes the 300 inputs, each 0 to 299 bytes with a random DES key and block, the
    // same on every run.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string data(rng() % 300, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        sasl::DesBlock key{}, block{};
        for (auto& b : key)
            b = static_cast<std::uint8_t>(rng());
        for (auto& b : block)
            b = static_cast<std::uint8_t>(rng());

        // Each input is digested with the library first and then with the built-in code, and the
        // two results must match.
        sasl::ForceBuiltinLegacyAlgorithmsForTesting(false);
        auto md4 = sasl::Md4(data);
        auto des = sasl::DesEncryptBlock(key, block);
        sasl::ForceBuiltinLegacyAlgorithmsForTesting(true);
        EXPECT_EQ(sasl::Md4(data), md4) << data.size();
        EXPECT_EQ(sasl::DesEncryptBlock(key, block), des);
    }
    // Switching back to the library keeps the forced built-in mode from leaking into later tests.
    sasl::ForceBuiltinLegacyAlgorithmsForTesting(false);
}

// The legacy provider goes into a context of its own; the process default stays as configured.
TEST(LegacyAlgorithmsAgree, DefaultContextIsLeftAlone) {
    // A null context asks the process default context; fetching before and after must give the
    // same availability, and both results are freed.
    EVP_MD* before = EVP_MD_fetch(nullptr, "MD4", nullptr);
    sasl::Md4("x");
    sasl::DesEncryptBlock({}, {});
    EVP_MD* after = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EXPECT_EQ(after != nullptr, before != nullptr);
    EVP_MD_free(before);
    EVP_MD_free(after);
}

} // namespace
