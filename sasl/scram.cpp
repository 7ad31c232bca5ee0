/*
 * Computes the client side of a SCRAM login without channel binding. ClientFirst gives the opening
 * message, ServerFirst checks the server's reply and builds the final message with the proof, and
 * ServerFinal checks the server's signature. The calls must come in that order: serverSignature_
 * stays empty until ServerFirst succeeds, so ServerFinal fails before then. The password is wiped
 * when the object is destroyed, and the salted password is wiped as soon as the keys are derived
 * from it.
 */
#include "sasl/scram.h"

#include "mime/encodings.h"

#include <charconv>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>
#include <vector>

namespace sasl {

namespace {

// Any value other than Sha1 selects SHA-256.
const EVP_MD* Md(ScramHash h) {
    return h == ScramHash::Sha1 ? EVP_sha1() : EVP_sha256();
}

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Hmac(ScramHash h, std::string_view key, std::string_view data) {
    // An empty key still passes a pointer that is not null, with length 0, even when an empty
    // view's data() is null.
    static const unsigned char kNoKey = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(Md(h), key.empty() ? &kNoKey : Bytes(key), static_cast<int>(key.size()), Bytes(data),
             data.size(), out, &size) == nullptr)
        throw std::runtime_error("HMAC failed");
    // The digest length is 20 bytes for SHA-1 and 32 for SHA-256.
    return std::string(reinterpret_cast<char*>(out), size);
}

std::string Hash(ScramHash h, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, Md(h), nullptr) != 1)
        throw std::runtime_error("message digest failed");
    return std::string(reinterpret_cast<char*>(out), size);
}

// The attributes of a message: "a=value" pieces separated by ",".
std::vector<std::pair<char, std::string_view>> Attributes(std::string_view message) {
    std::vector<std::pair<char, std::string_view>> out;
    std::size_t pos = 0;
    // The test is `<=` so that a trailing comma gives a last empty piece and an empty message
    // gives one empty piece. For example, "r=ab,s=cd" gives ('r',"ab") and ('s',"cd").
    while (pos <= message.size()) {
        std::size_t end = message.find(',', pos);
        if (end == std::string_view::npos)
            end = message.size();
        const std::string_view piece = message.substr(pos, end - pos);
        // A piece without the "x=" form gets the key '\0', so it never matches any attribute
        // letter that the callers test.
        if (piece.size() >= 2 && piece[1] == '=')
            out.emplace_back(piece[0], piece.substr(2));
        else
            out.emplace_back('\0', piece);
        // After the last piece, end equals the size and pos goes one past it, which ends the loop.
        pos = end + 1;
    }
    return out;
}

} // namespace

// Escapes the user name so it can sit inside a comma-separated message. For example, "a,b=c"
// becomes "a=2Cb=3Dc".
std::string SaslName(std::string_view user) {
    std::string out;
    out.reserve(user.size());
    for (char c : user) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

ScramClient::ScramClient(ScramHash hash, std::string user, std::string password, std::string nonce)
    : hash_(hash), user_(std::move(user)), password_(std::move(password)),
      nonce_(std::move(nonce)) {}

// The password bytes are wiped before the string frees them.
ScramClient::~ScramClient() {
    OPENSSL_cleanse(password_.data(), password_.size());
}

std::string ScramClient::ClientFirst() const {
    // "n,," announces no channel binding and no authorisation identity. ServerFirst drops these 3
    // characters to get the bare message that is hashed.
    return "n,,n=" + SaslName(user_) + ",r=" + nonce_;
}

std::string ScramClient::ServerFirst(std::string_view message, std::string& clientFinal) {
    const auto attrs = Attributes(message);
    // A leading "m" attribute marks an extension that the server requires.
    if (!attrs.empty() && attrs[0].first == 'm')
        return "the server asks for an extension this client does not know";
    // The attributes must come in the order r, s, i; any attributes after i are ignored.
    if (attrs.size() < 3 || attrs[0].first != 'r' || attrs[1].first != 's' || attrs[2].first != 'i')
        return "the server's first message is malformed";
    const std::string_view nonce = attrs[0].second;
    // The server adds its part to ours; a nonce that does not start with ours is not an answer
    // to this exchange.
    if (nonce.size() <= nonce_.size() || nonce.substr(0, nonce_.size()) != nonce_)
        return "the server's nonce does not continue the client's";
    // Only printable ASCII from 0x21 to 0x7E is allowed, and ',' is excluded because it separates
    // attributes.
    for (char c : nonce)
        if (c < 0x21 || c > 0x7E || c == ',')
            return "the server's nonce holds a character a nonce cannot have";
    std::string salt;
    if (!mime::Base64DecodeStrict(attrs[1].second, salt))
        return "the server's salt is not Base64";
    std::uint32_t iterations = 0;
    const std::string_view it = attrs[2].second;
    // A range error covers overflow. The end check refuses trailing text such as "4096x".
    const auto [end, ec] = std::from_chars(it.data(), it.data() + it.size(), iterations);
    if (ec != std::errc() || end != it.data() + it.size() || it.empty() || it[0] == '+' ||
        iterations == 0)
        return "the server's iteration count is not a positive number";
    if (iterations > kMaxScramIterations)
        return "the server asks for " + std::string(it) + " iterations, more than the " +
               std::to_string(kMaxScramIterations) + " this client computes";

    // The salted password is one digest long: 20 or 32 bytes.
    const int size = EVP_MD_get_size(Md(hash_));
    std::string salted(static_cast<std::size_t>(size), '\0');
    if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), Bytes(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), Md(hash_),
                          size, reinterpret_cast<unsigned char*>(salted.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    // ClientKey is HMAC(SaltedPassword, "Client Key"), and StoredKey is its hash.
    const std::string clientKey = Hmac(hash_, salted, "Client Key");
    const std::string storedKey = Hash(hash_, clientKey);
    // The channel binding field repeats the "n,," header in Base64.
    const std::string withoutProof = "c=" + mime::Base64Encode("n,,") + ",r=" + std::string(nonce);
    // AuthMessage joins the bare client first message, the server's first message and the final
    // message without its proof, in that order.
    const std::string authMessage =
        ClientFirst().substr(3) + "," + std::string(message) + "," + withoutProof;
    // The proof is ClientKey XOR HMAC(StoredKey, AuthMessage). Both have the digest length, so the
    // index stays in range.
    std::string proof = Hmac(hash_, storedKey, authMessage);
    for (std::size_t i = 0; i < proof.size(); ++i)
        proof[i] = static_cast<char>(proof[i] ^ clientKey[i]);
    // The expected ServerSignature is kept for ServerFinal.
    serverSignature_ = Hmac(hash_, Hmac(hash_, salted, "Server Key"), authMessage);
    OPENSSL_cleanse(salted.data(), salted.size());
    clientFinal = withoutProof + ",p=" + mime::Base64Encode(proof);
    // An empty text means success, and clientFinal is then set.
    return {};
}

std::string ScramClient::ServerFinal(std::string_view message) const {
    const auto attrs = Attributes(message);
    // An "e=" attribute carries the server's reason for refusing.
    if (!attrs.empty() && attrs[0].first == 'e')
        return "the server refused the proof (" + std::string(attrs[0].second) + ")";
    std::string signature;
    if (attrs.empty() || attrs[0].first != 'v' ||
        !mime::Base64DecodeStrict(attrs[0].second, signature))
        return "the server's final message is malformed";
    // CRYPTO_memcmp takes the same time whatever the contents, once the lengths match.
    if (serverSignature_.empty() || signature.size() != serverSignature_.size() ||
        CRYPTO_memcmp(signature.data(), serverSignature_.data(), signature.size()) != 0)
        return "the server's signature does not match: it does not know the password";
    return {};
}

} // namespace sasl
