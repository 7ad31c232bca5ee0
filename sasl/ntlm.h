#pragma once
// NTLM negotiate (type 1), challenge (type 2) and authenticate (type 3) messages, each carried
// as one line of Base64 text.

#include "sasl/digests.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sasl {

// What a challenge message says; a plain value that starts empty.
struct TNTLM_Msg2_Info {
    bool IsValid = false;
    bool IsUnicode = false;
    std::u16string TargetName;
    std::u16string NbDomainName;
    std::u16string NbComputerName;
    std::array<std::uint8_t, 8> ServerChallenge{};
    std::uint32_t NegotiateFlags = 0;
    std::string TargetInfo; // raw attribute-value pairs
};

// Negotiate flags.
inline constexpr std::uint32_t kNtlmNegotiateUnicode = 0x1;
inline constexpr std::uint32_t kNtlmNegotiateOem = 0x2;
inline constexpr std::uint32_t kNtlmRequestTarget = 0x4;
inline constexpr std::uint32_t kNtlmNegotiateNtlm = 0x200;
inline constexpr std::uint32_t kNtlmDomainSupplied = 0x1000;
inline constexpr std::uint32_t kNtlmWorkstationSupplied = 0x2000;
inline constexpr std::uint32_t kNtlmNegotiateAlwaysSign = 0x8000;
inline constexpr std::uint32_t kNtlmExtendedSessionSecurity = 0x80000;

// Response levels: 0 LM and NTLMv1, 1 NTLM2 session response when the server offers it,
// 2 NTLMv1 alone (or NTLM2 session when offered); every other value NTLMv2.

// Names are byte strings of the local code page; the result is Base64 text.
std::string BuildNtlmNegotiate(std::string_view workstation, std::string_view domain, int level);

// Reads the Base64 text of a challenge. Never fails outright: defects clear IsValid, and nothing
// outside the decoded bytes is read.
TNTLM_Msg2_Info ParseNtlmChallenge(std::string_view text);

// Strings are byte strings of the local code page; `codePage` is the one they are converted from
// to UTF-16 (0 = the local code page). Draws a fresh client challenge when the level needs one.
// The result is Base64 text.
std::string BuildNtlmAuthenticate(std::string_view domain, std::string_view workstation,
                                  std::string_view user, std::string_view password,
                                  const TNTLM_Msg2_Info& info, unsigned codePage, int level);

// ---- Building blocks, reachable for tests ----

// The parts of an authenticate message that come from the generator and the clock.
struct NtlmClientNonce {
    std::array<std::uint8_t, 8> ClientChallenge{};
    std::uint64_t Time = 0; // 100-ns intervals since 1601
};

// Four draws of range 65535, little-endian in drawing order.
std::array<std::uint8_t, 8> DrawNtlmClientChallenge();

// The authenticate message as raw bytes, with the client challenge and time given.
std::string BuildNtlmAuthenticateMessage(std::string_view domain, std::string_view workstation,
                                         std::string_view user, std::string_view password,
                                         const TNTLM_Msg2_Info& info, unsigned codePage, int level,
                                         const NtlmClientNonce& nonce);

using NtlmHash = std::array<std::uint8_t, 16>;
using NtlmResponse = std::array<std::uint8_t, 24>;

// MD4 of the UTF-16LE password.
NtlmHash NtlmNtHash(std::string_view password, unsigned codePage);
// The password's first 14 bytes, ASCII upper-cased, as two DES keys over the LM constant.
NtlmHash NtlmLmHash(std::string_view password);
// Three DES encryptions of `data` under the 16-byte key padded to 21 bytes.
NtlmResponse NtlmDesl(const NtlmHash& key, const DesBlock& data);
// HMAC-MD5 under the NT hash of the upper-cased user followed by the domain, both UTF-16LE.
NtlmHash NtlmV2Key(std::string_view user, std::string_view domain, std::string_view password,
                   unsigned codePage);

} // namespace sasl
