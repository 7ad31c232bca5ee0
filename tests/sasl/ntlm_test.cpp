/*
 * Tests the NTLM messages built and read by sasl: the password hashes and v2 key, the negotiate
 * message, the parsing of a challenge into TNTLM_Msg2_Info and the authenticate message at each
 * level. Helpers read and write little-endian fields and the (length, maximum length, offset)
 * descriptors the messages use, and build challenges byte by byte. A fixed server challenge and
 * client nonce make the responses reproducible known answers, and the hash-based cases run with
 * both the library and the built-in MD4 and DES. The parser is also fed truncated, damaged and
 * random input, and its result is passed straight on to the authenticate builder.
 */
#include "legacy_param.h"
#include "mime/encodings.h"
#include "platform/systime.h"
#include "sasl/digests.h"
#include "sasl/ntlm.h"
#include "sasl/random.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

using sasl::TNTLM_Msg2_Info;

// Decodes pairs of hex digits; a trailing odd digit is dropped.
std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Hex of raw string bytes, for message fields.
std::string Hex(std::string_view bytes) {
    return sasl::HexLower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Hex of a fixed-size digest or challenge array.
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& a) {
    return sasl::HexLower(a);
}

// Reads a little-endian 16-bit value: bytes 0x34 0x12 give 0x1234; at throws for an index past the
// end, so a short message fails the test instead of reading outside it.
std::uint32_t Le16(std::string_view m, std::size_t at) {
    return static_cast<std::uint8_t>(m.at(at)) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(m.at(at + 1))) << 8;
}

// The low half is at the given index and the high half two bytes later.
std::uint32_t Le32(std::string_view m, std::size_t at) {
    return Le16(m, at) | Le16(m, at + 2) << 16;
}

// Stores the low byte first; bits above 16 are dropped.
void SetLe16(std::string& m, std::size_t at, std::uint32_t v) {
    m.at(at) = static_cast<char>(v & 0xFF);
    m.at(at + 1) = static_cast<char>((v >> 8) & 0xFF);
}

void SetLe32(std::string& m, std::size_t at, std::uint32_t v) {
    SetLe16(m, at, v & 0xFFFF);
    SetLe16(m, at + 2, v >> 16);
}

// Each variable-length field is addressed by 8 header bytes: a 16-bit length, a 16-bit maximum
// length and a 32-bit offset from the start of the message.
struct Descriptor {
    std::uint32_t length, maxLength, offset;
    bool operator==(const Descriptor&) const = default;
};

// Lets a failed comparison print the descriptor's three values.
std::ostream& operator<<(std::ostream& os, const Descriptor& d) {
    return os << "(" << d.length << ", " << d.maxLength << ", " << d.offset << ")";
}

Descriptor DescriptorAt(std::string_view m, std::size_t at) {
    return {Le16(m, at), Le16(m, at + 2), Le32(m, at + 4)};
}

// The bytes a descriptor points to; fails the test when they lie outside the message.
std::string FieldAt(std::string_view m, std::size_t at) {
    // The end is computed in 64 bits so a huge offset cannot wrap: 0xFFFFFFF0 plus 0x20 would give
    // 0x10 in 32 bits.
    Descriptor d = DescriptorAt(m, at);
    EXPECT_EQ(d.length, d.maxLength);
    EXPECT_LE(std::uint64_t{d.offset} + d.length, m.size());
    if (std::uint64_t{d.offset} + d.length > m.size())
        return {};
    return std::string(m.substr(d.offset, d.length));
}

// Produces UTF-16LE by adding a zero byte after each character, which is only right for ASCII
// input.
std::string Utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// A challenge message: 48-byte header, then the target name, then the target information.
std::string Challenge(std::uint32_t flags, std::string_view targetName, std::string_view targetInfo,
                      std::string_view serverChallenge = "\x01\x23\x45\x67\x89\xab\xcd\xef") {
    // The header is 48 bytes: the signature, type 2 at 8, the target-name descriptor at 12, flags
    // at 20, the server challenge at 24, eight zero bytes at 32, the target-information descriptor
    // at 40; the name follows at 48 and the information right after it.
    std::string m(48, '\0');
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    SetLe32(m, 8, 2);
    SetLe16(m, 12, static_cast<std::uint32_t>(targetName.size()));
    SetLe16(m, 14, static_cast<std::uint32_t>(targetName.size()));
    SetLe32(m, 16, 48);
    SetLe32(m, 20, flags);
    m.replace(24, 8, std::string(serverChallenge));
    SetLe16(m, 40, static_cast<std::uint32_t>(targetInfo.size()));
    SetLe16(m, 42, static_cast<std::uint32_t>(targetInfo.size()));
    SetLe32(m, 44, static_cast<std::uint32_t>(48 + targetName.size()));
    m += targetName;
    m += targetInfo;
    return m;
}

// A target-information entry: a 16-bit id, a 16-bit value length, then the value.
std::string Pair(std::uint16_t id, std::string_view value) {
    std::string p(4, '\0');
    SetLe16(p, 0, id);
    SetLe16(p, 2, static_cast<std::uint32_t>(value.size()));
    return p + std::string(value);
}

// An entry with id 0 and length 0, which ends the list.
const std::string kTerminator(4, '\0');

// The values shared by the published NTLM examples.
const std::string kServerChallenge = Unhex("0123456789abcdef");
const std::string kClientChallenge = Unhex("aaaaaaaaaaaaaaaa");
// Eight 0xaa bytes as the client challenge and a timestamp of 0, so level 1 and 3 responses are
// fixed.
const sasl::NtlmClientNonce kNonce{{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}, 0};

// The published NTLMv2 example challenge: Unicode, target name "Server", target information
// with the NetBIOS domain "Domain" and computer "Server", and an 8-byte version field.
const std::string kPublishedChallenge =
    Unhex("4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef"
          "00000000000000002400240044000000060170170000000f"
          "53006500720076006500720002000c0044006f006d00610069006e00"
          "01000c005300650072007600650072000000000000");
// The target-information part of the published challenge, which the parser must return unchanged,
// as PublishedExample checks.
const std::string kPublishedTargetInfo =
    Unhex("02000c0044006f006d00610069006e0001000c00530065007200760065007200"
          "00000000");

// Builds a parsed-challenge record directly, without the parser; the lowest flag bit sets
// IsUnicode, matching the parser's result for flags 0x2 in OemTextAndOddNameAccepted.
TNTLM_Msg2_Info InfoWith(std::uint32_t flags, std::string targetInfo = {}) {
    TNTLM_Msg2_Info info;
    info.IsValid = true;
    info.IsUnicode = (flags & 1) != 0;
    info.NegotiateFlags = flags;
    std::copy(kServerChallenge.begin(), kServerChallenge.end(), info.ServerChallenge.begin());
    info.TargetInfo = std::move(targetInfo);
    return info;
}

// Returns the raw authenticate message for fixed names, password and code page 65001;
// BuildNtlmAuthenticate is its Base64 counterpart that draws its own nonce.
std::string Authenticate(const TNTLM_Msg2_Info& info, int level,
                         const sasl::NtlmClientNonce& nonce = kNonce) {
    return sasl::BuildNtlmAuthenticateMessage("Domain", "COMPUTER", "User", "Password", info, 65001,
                                              level, nonce);
}

// Runs every case with the crypto library's MD4 and DES and again with the built-in ones.
class NtlmVectors : public LegacyAlgorithmParam {};

TEST_P(NtlmVectors, HashesAndKeys) {
    EXPECT_EQ(Hex(sasl::NtlmLmHash("Password")), "e50ad92fe673450930a80f8c0a5b027b");
    EXPECT_EQ(Hex(sasl::NtlmNtHash("Password", 65001)), "a46ecfd7d3e5be03630ec990b6f5164d");
    EXPECT_EQ(Hex(sasl::NtlmV2Key("User", "Domain", "Password", 65001)),
              "0c868a403bfd7a93a3001ef22ef02e3f");
    // Case folding of the LM hash: the password is upper-cased first.
    EXPECT_EQ(sasl::NtlmLmHash("password"), sasl::NtlmLmHash("PASSWORD"));
}

TEST_P(NtlmVectors, Version1Responses) {
    // Level 0 with extended session security cleared from the flags gives the version 1 LM and NT
    // responses, found through the descriptors at 12 and 20; the flags the client sends are at
    // offset 60.
    std::string m = Authenticate(InfoWith(0xe2028233 & ~sasl::kNtlmExtendedSessionSecurity), 0);
    EXPECT_EQ(Hex(FieldAt(m, 12)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Hex(FieldAt(m, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(Le32(m, 60), 0x8205u);
}

TEST_P(NtlmVectors, SessionResponse) {
    std::string m = Authenticate(InfoWith(0xe28a8233), 1);
    // The session response's LM field is the eight 0xaa bytes of kNonce followed by 16 zero bytes.
    EXPECT_EQ(Hex(FieldAt(m, 12)), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
    EXPECT_EQ(Hex(FieldAt(m, 20)), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    EXPECT_EQ(Le32(m, 60), 0x88205u);
}

// The challenge goes through Base64 and the parser, so the level 3 response is computed from what
// the parser read.
TEST_P(NtlmVectors, Version2ResponsesFromPublishedChallenge) {
    TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(mime::Base64Encode(kPublishedChallenge));
    ASSERT_TRUE(info.IsValid);
    std::string m = Authenticate(info, 3);
    EXPECT_EQ(Hex(FieldAt(m, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    std::string nt = FieldAt(m, 20);
    // The NT field is a 16-byte proof and then the blob: 8 header bytes, the 8-byte timestamp (0
    // in kNonce), the 8-byte client challenge and 4 zero bytes make 28, then the target
    // information and 4 more zero bytes.
    ASSERT_EQ(nt.size(), 16u + 28u + kPublishedTargetInfo.size() + 4u);
    EXPECT_EQ(Hex(nt.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    std::string blob = Unhex("0101000000000000"
                             "0000000000000000"
                             "aaaaaaaaaaaaaaaa"
                             "00000000") +
                       kPublishedTargetInfo + std::string(4, '\0');
    EXPECT_EQ(Hex(nt.substr(16)), Hex(blob));
    EXPECT_EQ(Le32(m, 60), 0x8205u);
}

INSTANTIATE_TEST_SUITE_P(Backends, NtlmVectors, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Builtin" : "Library"; });

TEST(NtlmHashes, LmHashUsesOnlyFourteenBytesNtHashAll) {
    // Only the first 14 characters count for the LM hash, and an empty password hashes as 14 zero
    // bytes; the NT hash uses every character.
    EXPECT_EQ(sasl::NtlmLmHash("Password123456xyz"), sasl::NtlmLmHash("Password123456"));
    EXPECT_NE(sasl::NtlmNtHash("Password123456xyz", 65001),
              sasl::NtlmNtHash("Password123456", 65001));
    EXPECT_EQ(sasl::NtlmLmHash(""), sasl::NtlmLmHash(std::string(14, '\0')));
}

TEST(NtlmHashes, NtHashConvertsFromTheGivenCodePage) {
    // "Пароль" in Windows-1251 and in UTF-8 is the same UTF-16 text.
    std::string cp1251 = "\xcf\xe0\xf0\xee\xeb\xfc";
    std::string utf8 = "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c";
    // The NT hash is the MD4 of the password's UTF-16LE bytes after conversion from the given code
    // page, so both encodings give the same hash.
    EXPECT_EQ(sasl::NtlmNtHash(cp1251, 1251), sasl::NtlmNtHash(utf8, 65001));
    EXPECT_EQ(sasl::NtlmNtHash(cp1251, 1251), sasl::Md4(Unhex("1f0430044004"
                                                              "3e043b044c04")));
}

// ---- Negotiate ----

struct NegotiateCase {
    // Workstation name passed to BuildNtlmNegotiate.
    const char* workstation;
    const char* domain;
    // Level passed to BuildNtlmNegotiate.
    int level;
    // Flags expected at offset 12 of the decoded message.
    std::uint32_t flags;
    Descriptor domainField;
    Descriptor workstationField;
    // The bytes expected after the 32-byte header.
    const char* payload;
};

class NtlmNegotiate : public testing::TestWithParam<NegotiateCase> {};

// The header is 32 bytes: the signature, type 1 at 8, flags at 12, the domain descriptor at 16 and
// the workstation descriptor at 24.
TEST_P(NtlmNegotiate, Layout) {
    const NegotiateCase& c = GetParam();
    std::string m = mime::Base64Decode(sasl::BuildNtlmNegotiate(c.workstation, c.domain, c.level));
    ASSERT_GE(m.size(), 32u);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(Le32(m, 8), 1u);
    EXPECT_EQ(Le32(m, 12), c.flags);
    EXPECT_EQ(DescriptorAt(m, 16), c.domainField);
    EXPECT_EQ(DescriptorAt(m, 24), c.workstationField);
    EXPECT_EQ(m.substr(32), c.payload);
}

// The workstation is written first and then the domain, both upper-cased, and an empty field
// points at the end of the data before it: "pc-1" takes 32 to 35, so the empty domain points at
// 36. Against 0x8207, the table adds 0x1000 for a domain, 0x2000 for a workstation and 0x80000 at
// level 1 only.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtlmNegotiate,
    testing::Values(NegotiateCase{"", "", 0, 0x8207, {0, 0, 32}, {0, 0, 32}, ""},
                    NegotiateCase{"", "", 1, 0x88207, {0, 0, 32}, {0, 0, 32}, ""},
                    NegotiateCase{"", "", 2, 0x8207, {0, 0, 32}, {0, 0, 32}, ""},
                    NegotiateCase{"", "", 3, 0x8207, {0, 0, 32}, {0, 0, 32}, ""},
                    NegotiateCase{"ws", "dom", 0, 0xB207, {3, 3, 34}, {2, 2, 32}, "WSDOM"},
                    NegotiateCase{"pc-1", "", 0, 0xA207, {0, 0, 36}, {4, 4, 32}, "PC-1"},
                    // Only ASCII letters change case.
                    NegotiateCase{"", "d\xe9z", 1, 0x89207, {3, 3, 32}, {0, 0, 32}, "D\xe9Z"}),
    [](const auto& p) { return "Case" + std::to_string(p.index); });

// ---- Challenge ----

TEST(NtlmChallenge, PublishedExample) {
    TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(mime::Base64Encode(kPublishedChallenge));
    EXPECT_TRUE(info.IsValid);
    EXPECT_TRUE(info.IsUnicode);
    EXPECT_EQ(info.NegotiateFlags, 0xe28a8233u);
    EXPECT_EQ(info.TargetName, u"Server");
    EXPECT_EQ(info.NbDomainName, u"Domain");
    EXPECT_EQ(info.NbComputerName, u"Server");
    EXPECT_EQ(Hex(info.ServerChallenge), "0123456789abcdef");
    EXPECT_EQ(info.TargetInfo, kPublishedTargetInfo);
}

// A rejected challenge must leave every field at its default, with nothing kept from a partial
// read.
void ExpectEmptyInvalid(const TNTLM_Msg2_Info& info) {
    EXPECT_FALSE(info.IsValid);
    EXPECT_FALSE(info.IsUnicode);
    EXPECT_TRUE(info.TargetName.empty());
    EXPECT_TRUE(info.NbDomainName.empty());
    EXPECT_TRUE(info.NbComputerName.empty());
    EXPECT_EQ(info.ServerChallenge, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(info.NegotiateFlags, 0u);
    EXPECT_TRUE(info.TargetInfo.empty());
}

TEST(NtlmChallenge, RejectedWhole) {
    // A Unicode name of 3 bytes has an odd length and is refused.
    std::string oddUnicodeName = Challenge(0x1, "abc", "");
    // An empty name at offset 48 given length 48 ends at 96, past the 48-byte message.
    std::string nameTooLong = Challenge(0x1, "", "");
    SetLe16(nameTooLong, 12, 48);
    // Length 2 at offset 47 ends at 49, one byte past the message.
    std::string nameOutside = Challenge(0x1, "", "");
    SetLe16(nameOutside, 12, 2);
    SetLe32(nameOutside, 16, 47);
    // Offset 0xFFFFFFF8 plus length 16 wraps to 8 in 32 bits, so the bounds check must not wrap.
    std::string nameOffsetWraps = Challenge(0x1, "", "");
    SetLe16(nameOffsetWraps, 12, 16);
    SetLe32(nameOffsetWraps, 16, 0xFFFFFFF8u);
    for (const std::string& m : {std::string(), std::string(47, 'x'), oddUnicodeName, nameTooLong,
                                 nameOutside, nameOffsetWraps}) {
        SCOPED_TRACE(Hex(m));
        // The empty case is passed as empty text rather than as its Base64 form.
        ExpectEmptyInvalid(sasl::ParseNtlmChallenge(m.empty() ? "" : mime::Base64Encode(m)));
    }
}

TEST(NtlmChallenge, MinimalHeaderWalksPairsFromOffsetZero) {
    // Only the signature and type are set; every descriptor and flag is zero.
    std::string m(48, '\0');
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    SetLe32(m, 8, 2);
    TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(mime::Base64Encode(m));
    EXPECT_TRUE(info.IsValid);
    EXPECT_TRUE(info.TargetName.empty());
    EXPECT_TRUE(info.TargetInfo.empty());
    EXPECT_TRUE(info.NbComputerName.empty());
}

TEST(NtlmChallenge, AnEmptyNameMayPointAnywhere) {
    // A challenge as exim's NTLM server sends it: no name, its offset far past the message.
    const TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(
        "TlRMTVNTUAACAAAAAAAAAAAoAAABggAAM5InAMxKxuYAAAAAAAAAAAAAAAAAAAAA");
    // A zero-length name is accepted wherever its offset points, and the flags and server
    // challenge are still read.
    EXPECT_TRUE(info.IsValid);
    EXPECT_TRUE(info.TargetName.empty());
    EXPECT_EQ(info.NegotiateFlags, 0x8201u);
    EXPECT_EQ(info.ServerChallenge,
              (std::array<std::uint8_t, 8>{0x33, 0x92, 0x27, 0x00, 0xcc, 0x4a, 0xc6, 0xe6}));
}

TEST(NtlmChallenge, OemTextAndOddNameAccepted) {
    // With flags 0x2 the lowest bit is clear, so names are single-byte text widened into the u16
    // strings and an odd length such as 3 is accepted.
    std::string m = Challenge(0x2, "SRV", Pair(1, "PC") + Pair(2, "DOM") + kTerminator);
    TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(mime::Base64Encode(m));
    EXPECT_TRUE(info.IsValid);
    EXPECT_FALSE(info.IsUnicode);
    EXPECT_EQ(info.TargetName, u"SRV");
    EXPECT_EQ(info.NbComputerName, u"PC");
    EXPECT_EQ(info.NbDomainName, u"DOM");
}

struct PairCase {
    const char* name;
    std::uint32_t flags;
    std::string targetInfo;
    bool valid;
    // Expected NbComputerName, taken from entries with id 1.
    std::u16string computer;
    // Expected NbDomainName, taken from entries with id 2.
    std::u16string domain;
};

class NtlmChallengePairs : public testing::TestWithParam<PairCase> {};

// Whatever the entries hold, the target information must come back unchanged in TargetInfo.
TEST_P(NtlmChallengePairs, Walk) {
    const PairCase& c = GetParam();
    TNTLM_Msg2_Info info =
        sasl::ParseNtlmChallenge(mime::Base64Encode(Challenge(c.flags, "", c.targetInfo)));
    EXPECT_EQ(info.IsValid, c.valid);
    EXPECT_EQ(info.NbComputerName, c.computer);
    EXPECT_EQ(info.NbDomainName, c.domain);
    EXPECT_EQ(info.TargetInfo, c.targetInfo);
}

// An entry repeated with id 1 keeps the last value and id 7 is skipped; reading stops at the
// terminator; three bytes where an entry header should be make the record invalid while the domain
// read before stays; a Unicode value of odd length invalidates it, an OEM one does not; an entry
// whose value runs past the end is not taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtlmChallengePairs,
    testing::Values(
        PairCase{"LastOneWins", 1,
                 Pair(1, Utf16("A")) + Pair(1, Utf16("B")) + Pair(7, "xy") + kTerminator, true,
                 u"B", u""},
        PairCase{"StopsAtTerminator", 1, Pair(2, Utf16("D")) + kTerminator + Pair(1, Utf16("C")),
                 true, u"", u"D"},
        // The last pair is followed by fewer than 2 bytes: it is not taken.
        PairCase{"LastPairWithoutRoomAfterIt", 1, Pair(2, Utf16("D")) + Pair(1, Utf16("C")) + "z",
                 true, u"", u"D"},
        PairCase{"IdWithoutLength", 1, Pair(2, Utf16("D")) + std::string("\x01\x00\x0c", 3), false,
                 u"", u"D"},
        PairCase{"OddUnicodeValue", 1, Pair(1, "abc") + kTerminator, false, u"", u""},
        PairCase{"OddOemValue", 2, Pair(1, "abc") + kTerminator, true, u"abc", u""},
        PairCase{"ValueLongerThanMessage", 1, Pair(1, Utf16("C")).substr(0, 4), true, u"", u""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NtlmChallenge, TargetInfoOutsideMessageStaysEmpty) {
    std::string m = Challenge(0x1, "", Pair(1, Utf16("PC")) + kTerminator);
    // A target-information length of 200 runs past the message, so TargetInfo stays empty, yet the
    // entries are read up to the message end.
    SetLe16(m, 40, 200);
    TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(mime::Base64Encode(m));
    EXPECT_TRUE(info.TargetInfo.empty());
    // The pairs are still read up to the end of the message.
    EXPECT_EQ(info.NbComputerName, u"PC");

    // An offset of 0xFFFFFFF0 lies outside the message altogether: no entries are read, but the
    // record stays valid.
    SetLe32(m, 44, 0xFFFFFFF0u);
    info = sasl::ParseNtlmChallenge(mime::Base64Encode(m));
    EXPECT_TRUE(info.IsValid);
    EXPECT_TRUE(info.TargetInfo.empty());
    EXPECT_TRUE(info.NbComputerName.empty());
}

// Random and damaged challenges must never make the reader step outside the decoded bytes (the
// sanitizer build turns any such read into a failure) and must give a self-consistent record.
TEST(NtlmChallenge, SurvivesRandomAndTruncatedInput) {
    // A fixed seed makes the 20000 rounds repeat exactly; round % 4 picks truncation, damaged
    // bytes, random bytes or random text.
    std::mt19937 rng(20240611);
    auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
    const std::string valid = kPublishedChallenge;
    for (int round = 0; round < 20000; ++round) {
        std::string m;
        switch (round % 4) {
        case 0: // truncated
            m = valid.substr(0, rng() % (valid.size() + 1));
            break;
        case 1: // damaged bytes, mostly in the descriptors
            m = valid;
            for (int i = 0, n = 1 + rng() % 6; i < n; ++i)
                m[(rng() % 2) ? rng() % 48 : rng() % m.size()] = byte();
            if (rng() % 2)
                m.resize(rng() % (m.size() + 1));
            break;
        case 2: // random bytes
            m.resize(rng() % 160);
            for (char& c : m)
                c = byte();
            break;
        default: { // random text, not necessarily Base64
            std::string text(rng() % 120, ' ');
            for (char& c : text)
                c = byte();
            TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(text);
            // The decoded bytes are never longer than the text, so TargetInfo cannot be either.
            EXPECT_LE(info.TargetInfo.size(), text.size());
            continue;
        }
        }
        TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(mime::Base64Encode(m));
        // Fewer than 48 bytes can hold no header, so such input must be invalid.
        if (m.size() < 48) {
            ASSERT_FALSE(info.IsValid);
            continue;
        }
        ASSERT_LE(info.TargetInfo.size(), m.size());
        ASSERT_LT(info.TargetName.size(), m.size());
        if (!info.TargetInfo.empty()) {
            // TargetInfo must be bytes copied out of the message, never bytes from elsewhere.
            ASSERT_NE(m.find(info.TargetInfo), std::string::npos);
        }
        // Whatever was read goes into the next message unchanged; that must hold up too.
        std::string reply =
            sasl::BuildNtlmAuthenticateMessage("", "", "u", "p", info, 65001, 3, kNonce);
        // At level 3 the NT field is the 16-byte proof, the 28 fixed blob bytes, the target
        // information and 4 zero bytes: 48 plus the information's size.
        ASSERT_EQ(FieldAt(reply, 20).size(), 48u + info.TargetInfo.size());
    }
}

// ---- Authenticate ----

TEST(NtlmAuthenticate, LayoutInUnicodeMode) {
    // The 64-byte header holds the LM and NT descriptors at 12 and 20, domain, user and
    // workstation at 28, 36 and 44, the session key at 52 and flags at 60; the data follows:
    // "Domain" in UTF-16 is 12 bytes at 64, "User" 8 at 76, "COMPUTER" 16 at 84, then two 24-byte
    // responses, and the empty session key points at 148, the message end.
    std::string m = Authenticate(InfoWith(0x1), 0);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(Le32(m, 8), 3u);
    EXPECT_EQ(DescriptorAt(m, 28), (Descriptor{12, 12, 64}));
    EXPECT_EQ(DescriptorAt(m, 36), (Descriptor{8, 8, 76}));
    EXPECT_EQ(DescriptorAt(m, 44), (Descriptor{16, 16, 84}));
    EXPECT_EQ(DescriptorAt(m, 12), (Descriptor{24, 24, 100}));
    EXPECT_EQ(DescriptorAt(m, 20), (Descriptor{24, 24, 124}));
    EXPECT_EQ(DescriptorAt(m, 52), (Descriptor{0, 0, 148}));
    EXPECT_EQ(m.size(), 148u);
    EXPECT_EQ(FieldAt(m, 28), Utf16("Domain"));
    EXPECT_EQ(FieldAt(m, 36), Utf16("User"));
    EXPECT_EQ(FieldAt(m, 44), Utf16("COMPUTER"));
}

TEST(NtlmAuthenticate, OemModeKeepsNamesButHashesUnicodePassword) {
    // Without the Unicode bit the names are sent as given, not upper-cased, and the flags are
    // 0x8206 instead of 0x8205, yet the NT response equals the Unicode one because the password is
    // always hashed as UTF-16.
    std::string m = Authenticate(InfoWith(0x2), 0);
    EXPECT_EQ(Le32(m, 60), 0x8206u);
    EXPECT_EQ(FieldAt(m, 28), "Domain");
    EXPECT_EQ(FieldAt(m, 36), "User");
    EXPECT_EQ(FieldAt(m, 44), "COMPUTER");
    EXPECT_EQ(Hex(FieldAt(m, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

struct LevelCase {
    int level;
    bool serverOffersSessionSecurity;
    const char* lm;
    const char* nt;
    std::uint32_t flags;
};

class NtlmAuthenticateLevels : public testing::TestWithParam<LevelCase> {};

constexpr const char* kV1Lm = "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13";
constexpr const char* kV1Nt = "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";
constexpr const char* kSessionLm = "aaaaaaaaaaaaaaaa00000000000000000000000000000000";
constexpr const char* kSessionNt = "7537f803ae367128ca458204bde7caf81e97ed2683267232";

TEST_P(NtlmAuthenticateLevels, Responses) {
    const LevelCase& c = GetParam();
    // The server's flags gain 0x80000 when it offers session security.
    std::uint32_t serverFlags = c.serverOffersSessionSecurity ? 0x80001 : 0x1;
    std::string m = Authenticate(InfoWith(serverFlags), c.level);
    EXPECT_EQ(Hex(FieldAt(m, 12)), c.lm);
    EXPECT_EQ(Hex(FieldAt(m, 20)), c.nt);
    EXPECT_EQ(Le32(m, 60), c.flags);
}

// Level 0 always answers with version 1; levels 1 and 2 use the session response only when it is
// offered, and level 2 without the offer puts the NT response in the LM field as well.
INSTANTIATE_TEST_SUITE_P(Cases, NtlmAuthenticateLevels,
                         testing::Values(LevelCase{0, false, kV1Lm, kV1Nt, 0x8205},
                                         LevelCase{0, true, kV1Lm, kV1Nt, 0x8205},
                                         LevelCase{1, false, kV1Lm, kV1Nt, 0x8205},
                                         LevelCase{1, true, kSessionLm, kSessionNt, 0x88205},
                                         LevelCase{2, false, kV1Nt, kV1Nt, 0x8205},
                                         LevelCase{2, true, kSessionLm, kSessionNt, 0x88205}),
                         [](const auto& p) {
                             return "Level" + std::to_string(p.param.level) +
                                    (p.param.serverOffersSessionSecurity ? "Offered" : "Plain");
                         });

TEST(NtlmAuthenticate, OtherLevelsAreVersion2) {
    std::string expected = Authenticate(InfoWith(0x80001, kPublishedTargetInfo), 3);
    EXPECT_EQ(Hex(FieldAt(expected, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    // Any level outside 0 to 2 must give the same bytes as level 3.
    for (int level : {-1, 4, 100})
        EXPECT_EQ(Authenticate(InfoWith(0x80001, kPublishedTargetInfo), level), expected) << level;
}

TEST(NtlmAuthenticate, EmptyRecordStillBuilds) {
    std::string m =
        sasl::BuildNtlmAuthenticateMessage("", "", "", "", TNTLM_Msg2_Info{}, 0, 0, kNonce);
    EXPECT_EQ(Le32(m, 60), 0x8206u);
    EXPECT_EQ(DescriptorAt(m, 28), (Descriptor{0, 0, 64}));
    EXPECT_EQ(FieldAt(m, 12).size(), 24u);
    EXPECT_EQ(DescriptorAt(m, 52), (Descriptor{0, 0, static_cast<std::uint32_t>(m.size())}));
}

// The Base64 form draws its client challenge from the process generator and its time from the
// system clock, and only when the level needs them.
TEST(NtlmAuthenticate, DrawsClientChallengeOnlyWhenNeeded) {
    TNTLM_Msg2_Info info = InfoWith(0x80001, kPublishedTargetInfo);
    // A fixed clock makes the timestamp in the version 2 blob known.
    platform::SetSystemTimeForTesting(0x01D0000000000000ull);

    sasl::SetRandomStateForTesting(1);
    std::string v1 =
        sasl::BuildNtlmAuthenticate("Domain", "COMPUTER", "User", "Password", info, 65001, 0);
    // Level 0 uses no client challenge, so the generator state stays 1 and the message equals the
    // one built with kNonce.
    EXPECT_EQ(sasl::RandomStateForTesting(), 1u);
    EXPECT_EQ(mime::Base64Decode(v1), Authenticate(info, 0));

    // From state 1 the four draws of range 65535 are 4, 1032, 40396 and 4693.
    std::string session = mime::Base64Decode(
        sasl::BuildNtlmAuthenticate("Domain", "COMPUTER", "User", "Password", info, 65001, 1));
    // Each draw is stored as two little-endian bytes: 4 gives 04 00, 1032 = 0x0408 gives 08 04,
    // 40396 = 0x9DCC gives cc 9d and 4693 = 0x1255 gives 55 12.
    EXPECT_EQ(Hex(FieldAt(session, 12)), "04000804cc9d5512" + std::string(32, '0'));

    // Resetting the state makes the level 3 message draw the same eight bytes, so it must equal
    // one built from a nonce made by hand with those bytes and the fixed time.
    sasl::SetRandomStateForTesting(1);
    std::string v2 = mime::Base64Decode(
        sasl::BuildNtlmAuthenticate("Domain", "COMPUTER", "User", "Password", info, 65001, 3));
    sasl::NtlmClientNonce nonce{{0x04, 0x00, 0x08, 0x04, 0xcc, 0x9d, 0x55, 0x12},
                                0x01D0000000000000ull};
    EXPECT_EQ(v2, Authenticate(info, 3, nonce));
    EXPECT_NE(sasl::RandomStateForTesting(), 1u);

    // A second message gets a fresh challenge.
    std::string again = mime::Base64Decode(
        sasl::BuildNtlmAuthenticate("Domain", "COMPUTER", "User", "Password", info, 65001, 3));
    // Bytes 16 onward of the version 2 LM field are the client challenge, which must differ on the
    // second message.
    EXPECT_NE(FieldAt(again, 12).substr(16), FieldAt(v2, 12).substr(16));

    // Restores the clock and the generator state so later tests are not affected.
    platform::SetSystemTimeForTesting(std::nullopt);
    sasl::SetRandomStateForTesting(0);
}

} // namespace
