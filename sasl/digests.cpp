/*
 * Computes MD5, SHA-1 and their HMACs with the crypto library's default algorithms. MD4 and
 * single-block DES come from the library's legacy provider, loaded once on first use into a
 * private library context that stays for the rest of the process. Md4 and DesEncryptBlock ask
 * UseLibrary on every call and switch to the built-in code when the provider is missing or the
 * test flag forces it. Failures in the default digests throw std::runtime_error, while a failing
 * DES call falls back to the built-in cipher.
 */
#include "sasl/digests.h"

#include "sasl/legacy_crypto.h"

#include <atomic>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <stdexcept>

namespace sasl {

namespace {

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
    std::array<std::uint8_t, N> out{};
    unsigned int size = 0;
    // The reported length must equal N, so a digest of another size throws instead of leaving the
    // array partly filled.
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != N)
        throw std::runtime_error("message digest failed");
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    // A null key pointer means "no key given" to the library, so an empty key still needs one.
    static const unsigned char kNoKey = 0;
    const unsigned char* k = key.empty() ? &kNoKey : Bytes(key);
    std::array<std::uint8_t, N> out{};
    unsigned int size = 0;
    if (HMAC(md, k, static_cast<int>(key.size()), Bytes(data), data.size(), out.data(), &size) ==
            nullptr ||
        size != N)
        throw std::runtime_error("HMAC failed");
    return out;
}

// MD4 and single DES live in the library's legacy provider. It is loaded into a context of our
// own so that the rest of the process keeps the library's default algorithm set.
class LegacyAlgorithms {
public:
    // Each step stops at the first failure and leaves the later pointers null, so Available()
    // reports false and callers use the built-in code.
    LegacyAlgorithms() {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ == nullptr)
            return;
        provider_ = OSSL_PROVIDER_load(ctx_, "legacy");
        if (provider_ == nullptr)
            return;
        md4_ = EVP_MD_fetch(ctx_, "MD4", nullptr);
        des_ = EVP_CIPHER_fetch(ctx_, "DES-ECB", nullptr);
    }
    // Lives until the process ends: the library's own exit handlers may run after ours.
    LegacyAlgorithms(const LegacyAlgorithms&) = delete;
    LegacyAlgorithms& operator=(const LegacyAlgorithms&) = delete;

    bool Available() const { return md4_ != nullptr && des_ != nullptr; }
    const EVP_MD* Md4() const { return md4_; }
    const EVP_CIPHER* Des() const { return des_; }

private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* provider_ = nullptr;
    EVP_MD* md4_ = nullptr;
    EVP_CIPHER* des_ = nullptr;
};

const LegacyAlgorithms& Legacy() {
    // A function-local static is initialised once, even when several threads call first at the
    // same time; the object is never deleted.
    static const LegacyAlgorithms* legacy = new LegacyAlgorithms();
    return *legacy;
}

// Relaxed order is enough: the flag orders no other data and only picks an implementation for each
// call.
std::atomic<bool> forceBuiltin{false};

bool UseLibrary() {
    // The flag is tested first, so while the built-in code is forced the provider is never loaded.
    return !forceBuiltin.load(std::memory_order_relaxed) && Legacy().Available();
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

Md5Digest Md5(std::string_view data) {
    return Digest<16>(EVP_md5(), data);
}

Sha1Digest Sha1(std::string_view data) {
    return Digest<20>(EVP_sha1(), data);
}

Md5Digest HmacMd5(std::string_view key, std::string_view data) {
    return Hmac<16>(EVP_md5(), key, data);
}

Sha1Digest HmacSha1(std::string_view key, std::string_view data) {
    return Hmac<20>(EVP_sha1(), key, data);
}

// Each byte gives two digits, high nibble first: 0xA5 gives "a5"; a size of 0 gives an empty
// string.
std::string HexLower(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

Md4Digest Md4(std::string_view data) {
    if (!UseLibrary())
        return builtin::Md4(data);
    return Digest<16>(Legacy().Md4(), data);
}

DesBlock DesEncryptBlock(const DesBlock& key, const DesBlock& block) {
    if (!UseLibrary())
        return builtin::DesEncryptBlock(key, block);
    // The unique_ptr frees the context on every return path, including the fallback.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    DesBlock out{};
    int size = 0;
    // Padding is off and exactly one 8-byte block goes in, so Update must put out all 8 bytes and
    // no Final call is needed. Any failure, including a missing context, falls back to the
    // built-in cipher with the same key and block.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), Legacy().Des(), key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &size, block.data(), 8) != 1 || size != 8)
        return builtin::DesEncryptBlock(key, block);
    return out;
}

bool LegacyAlgorithmsFromLibrary() {
    return UseLibrary();
}

void ForceBuiltinLegacyAlgorithmsForTesting(bool force) {
    forceBuiltin.store(force, std::memory_order_relaxed);
}

} // namespace sasl
