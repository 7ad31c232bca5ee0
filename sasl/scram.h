#pragma once
// The client side of SCRAM (RFC 5802, RFC 7677) without channel binding: the messages it
// sends, the proof computed from the password, and the check of the server's signature, which
// shows that the server knows the password too.

#include <cstdint>
#include <string>
#include <string_view>

namespace sasl {

enum class ScramHash : std::uint8_t { Sha1, Sha256 };

// A user name as SCRAM and OAUTHBEARER carry it: "," as "=2C" and "=" as "=3D".
std::string SaslName(std::string_view user);

// The most iterations a server may ask for: the key derivation runs on the client's thread
// (about a second per million here), and a count far beyond what servers use (4096 to some
// hundred thousand) would stall it for minutes.
constexpr std::uint32_t kMaxScramIterations = 2'000'000;

class ScramClient {
public:
    // `user` and `password` are SASLprep-ed UTF-8; `nonce` is printable ASCII without ",".
    ScramClient(ScramHash hash, std::string user, std::string password, std::string nonce);
    ~ScramClient();
    ScramClient(const ScramClient&) = delete;
    ScramClient& operator=(const ScramClient&) = delete;

    // "n,,n=<user>,r=<nonce>"
    std::string ClientFirst() const;
    // Reads the server's first message and computes the final one. Returns an error text
    // (empty on success).
    std::string ServerFirst(std::string_view message, std::string& clientFinal);
    // Checks the server's final message: empty when its signature proves the password, else why
    // not (a refusal "e=..." included).
    std::string ServerFinal(std::string_view message) const;

private:
    ScramHash hash_;
    std::string user_, password_, nonce_;
    std::string serverSignature_;
};

} // namespace sasl
