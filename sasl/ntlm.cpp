/*
 * Builds and reads the three NTLM messages and computes the LM, NTLMv1, NTLM2 session and NTLMv2
 * responses. The negotiate and authenticate builders start from a zero-filled fixed header, write
 * length/length/offset descriptors that point past it, append the payload fields in the same order
 * and Base64-encode the result. ParseNtlmChallenge decodes Base64 and reads the server's flags,
 * challenge, target name and target-info pairs into a TNTLM_Msg2_Info. That struct is the input to
 * BuildNtlmAuthenticate, which picks a response variant from the level and the server's flags,
 * draws only the nonce parts that variant uses, and hands everything to
 * BuildNtlmAuthenticateMessage. The hash helpers are pure functions of their arguments.
 */
#include "sasl/ntlm.h"

#include "mime/encodings.h"
#include "platform/codepage.h"
#include "platform/systime.h"
#include "sasl/random.h"

#include <algorithm>

namespace sasl {

namespace {

// Eight bytes including the trailing NUL; Header copies all eight to offset 0.
constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// Fixed header sizes: payload fields start at these offsets, and the challenge must reach offset
// 48 to hold the target-info descriptor at 40..47.
constexpr std::size_t kNegotiateHeader = 32;
constexpr std::size_t kChallengeMinimum = 48;
constexpr std::size_t kAuthenticateHeader = 64;
constexpr std::uint32_t kAuthenticateBaseFlags =
    kNtlmRequestTarget | kNtlmNegotiateNtlm | kNtlmNegotiateAlwaysSign;

// Code page 0 means the platform's local code page, here and wherever codePage is passed down.
unsigned EffectiveCodePage(unsigned codePage) {
    return codePage == 0 ? platform::LocalCodePage() : codePage;
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Writes each UTF-16 unit as two bytes, low byte first, so "A" becomes 41 00.
std::string Utf16Le(std::u16string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::string ToUtf16Le(unsigned codePage, std::string_view s) {
    return Utf16Le(platform::MultiByteToWide(EffectiveCodePage(codePage), s));
}

// Reinterprets a byte array as N chars so it can be concatenated or hashed as a string.
template <std::size_t N>
std::string_view View(const std::array<std::uint8_t, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
}

// Overwrites bytes in place, so the string must already be at least at + 2 long; Header sizes the
// message for this.
void PutLe16(std::string& m, std::size_t at, std::size_t v) {
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutLe32(std::string& m, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i)
        m[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void AppendLe64(std::string& m, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        m.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Length, maximum length (the same) and offset of one field.
void PutDescriptor(std::string& m, std::size_t at, std::size_t length, std::size_t offset) {
    PutLe16(m, at, length);
    PutLe16(m, at + 2, length);
    PutLe32(m, at + 4, offset);
}

// A zero-filled message of the header size with the signature at 0 and the message type at 8;
// descriptors are written into it afterwards.
std::string Header(std::size_t size, std::uint32_t type) {
    std::string m(size, '\0');
    m.replace(0, 8, kSignature, 8);
    PutLe32(m, 8, type);
    return m;
}

// Reads at at and at + 1 with no bounds check; callers compare against the message size first.
std::uint32_t GetLe16(std::string_view m, std::size_t at) {
    return static_cast<std::uint8_t>(m[at]) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[at + 1])) << 8;
}

std::uint32_t GetLe32(std::string_view m, std::size_t at) {
    return GetLe16(m, at) | GetLe16(m, at + 2) << 16;
}

// An odd trailing byte has no partner and is dropped.
std::u16string FromUtf16Le(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(GetLe16(bytes, i)));
    return out;
}

// Non-Unicode text from the peer is read in the local code page, whatever codePage the caller gave
// elsewhere.
std::u16string TextOf(std::string_view bytes, bool unicode) {
    return unicode ? FromUtf16Le(bytes)
                   : platform::MultiByteToWide(platform::LocalCodePage(), bytes);
}

// The 56 bits of seven bytes spread over the upper seven bits of eight DES key bytes.
DesBlock DesKeyFrom7(const std::uint8_t* k) {
    DesBlock key{};
    key[0] = k[0];
    for (int i = 1; i < 7; ++i)
        key[i] = static_cast<std::uint8_t>((k[i - 1] << (8 - i)) | (k[i] >> i));
    key[7] = static_cast<std::uint8_t>(k[6] << 1);
    // The lowest bit of every key byte is cleared.
    for (auto& b : key)
        b &= 0xFE;
    return key;
}

// The LM and NT response fields of one authenticate message, and whether they used the NTLM2
// session response, which adds the extended-session flag.
struct Responses {
    std::string lm;
    std::string nt;
    bool extendedSession = false;
};

enum class Variant { V1, SessionResponse, NtOnly, V2 };

// Level 0 gives V1; 1 gives the session response if the server's flags offer extended session
// security, else V1; 2 gives the session response if offered, else NtOnly; any other level,
// including negatives, gives V2.
Variant VariantFor(int level, std::uint32_t serverFlags) {
    bool offered = (serverFlags & kNtlmExtendedSessionSecurity) != 0;
    switch (level) {
    case 0:
        return Variant::V1;
    case 1:
        return offered ? Variant::SessionResponse : Variant::V1;
    case 2:
        return offered ? Variant::SessionResponse : Variant::NtOnly;
    default:
        return Variant::V2;
    }
}

// Every variant fills both fields; V1 and NtOnly give 24 bytes each, the session response 24 and
// 24, V2 a 24-byte LM and a 16-byte proof followed by the blob.
Responses ComputeResponses(std::string_view user, std::string_view domain,
                           std::string_view password, const TNTLM_Msg2_Info& info,
                           unsigned codePage, Variant variant, const NtlmClientNonce& nonce) {
    const DesBlock& sc = info.ServerChallenge;
    const std::string_view cc = View(nonce.ClientChallenge);
    Responses r;
    switch (variant) {
    case Variant::V1: {
        r.lm = std::string(View(NtlmDesl(NtlmLmHash(password), sc)));
        r.nt = std::string(View(NtlmDesl(NtlmNtHash(password, codePage), sc)));
        break;
    }
    case Variant::SessionResponse: {
        // MD5 of the server challenge followed by the client challenge; its first 8 bytes replace
        // the server challenge as the DES data.
        Md5Digest mixed = Md5(std::string(View(sc)) + std::string(cc));
        DesBlock data{};
        std::copy(mixed.begin(), mixed.begin() + 8, data.begin());
        // The LM field carries the client challenge padded with 16 zero bytes to 24.
        r.lm = std::string(cc) + std::string(16, '\0');
        r.nt = std::string(View(NtlmDesl(NtlmNtHash(password, codePage), data)));
        r.extendedSession = true;
        break;
    }
    case Variant::NtOnly: {
        r.nt = std::string(View(NtlmDesl(NtlmNtHash(password, codePage), sc)));
        // The LM field repeats the NT response.
        r.lm = r.nt;
        break;
    }
    case Variant::V2: {
        NtlmHash key = NtlmV2Key(user, domain, password, codePage);
        // Blob layout: 01 01 and six zero bytes, the 8-byte time, the 8-byte client challenge, 4
        // zero bytes, the server's raw target info, 4 zero bytes.
        std::string blob("\x01\x01\0\0\0\0\0\0", 8);
        AppendLe64(blob, nonce.Time);
        blob += cc;
        blob.append(4, '\0');
        blob += info.TargetInfo;
        blob.append(4, '\0');
        std::string scs(View(sc));
        // HMAC-MD5 over server challenge plus blob gives 16 bytes, and the blob follows them in
        // the NT field.
        r.nt = std::string(View(HmacMd5(View(key), scs + blob))) + blob;
        // 16 bytes of HMAC over server and client challenge, then the client challenge: 24 bytes.
        r.lm = std::string(View(HmacMd5(View(key), scs + std::string(cc)))) + std::string(cc);
        break;
    }
    }
    return r;
}

} // namespace

// The password is converted to UTF-16LE through codePage before MD4.
NtlmHash NtlmNtHash(std::string_view password, unsigned codePage) {
    return Md4(ToUtf16Le(codePage, password));
}

NtlmHash NtlmLmHash(std::string_view password) {
    static constexpr DesBlock kLmConstant = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    // Bytes past 14 are ignored and shorter passwords are padded with zeros, so "abc" becomes
    // "ABC" and 11 NULs; only a to z are upper-cased.
    std::string key = AsciiUpper(password.substr(0, 14));
    key.resize(14, '\0');
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    NtlmHash hash{};
    DesBlock first = DesEncryptBlock(DesKeyFrom7(k), kLmConstant);
    DesBlock second = DesEncryptBlock(DesKeyFrom7(k + 7), kLmConstant);
    std::copy(first.begin(), first.end(), hash.begin());
    std::copy(second.begin(), second.end(), hash.begin() + 8);
    return hash;
}

// 16 hash bytes and 5 zero bytes make 21, cut into three 7-byte DES keys; each encrypts the same
// 8-byte data, giving 24 bytes.
NtlmResponse NtlmDesl(const NtlmHash& key, const DesBlock& data) {
    std::uint8_t k[21] = {};
    std::copy(key.begin(), key.end(), k);
    NtlmResponse out{};
    for (int i = 0; i < 3; ++i) {
        DesBlock part = DesEncryptBlock(DesKeyFrom7(k + 7 * i), data);
        std::copy(part.begin(), part.end(), out.begin() + 8 * i);
    }
    return out;
}

NtlmHash NtlmV2Key(std::string_view user, std::string_view domain, std::string_view password,
                   unsigned codePage) {
    NtlmHash ntHash = NtlmNtHash(password, codePage);
    // Only the user is upper-cased, by the platform's ANSI rule, before conversion; the domain
    // keeps its case.
    std::string identity =
        ToUtf16Le(codePage, platform::AnsiUpperCase(user)) + ToUtf16Le(codePage, domain);
    return HmacMd5(View(ntHash), identity);
}

std::string BuildNtlmNegotiate(std::string_view workstation, std::string_view domain, int level) {
    std::uint32_t flags = kNtlmNegotiateUnicode | kNtlmNegotiateOem | kNtlmRequestTarget |
                          kNtlmNegotiateNtlm | kNtlmNegotiateAlwaysSign;
    // Only level 1 asks for extended session security here, though VariantFor also uses it at
    // level 2 when the server offers it.
    if (level == 1)
        flags |= kNtlmExtendedSessionSecurity;
    if (!workstation.empty())
        flags |= kNtlmWorkstationSupplied;
    if (!domain.empty())
        flags |= kNtlmDomainSupplied;

    std::string m = Header(kNegotiateHeader, 1);
    PutLe32(m, 12, flags);
    // The workstation comes first in the payload and the domain after it: with workstation "ws"
    // and domain "dom", offsets are 32 and 34 and the message is 37 bytes.
    PutDescriptor(m, 16, domain.size(), kNegotiateHeader + workstation.size());
    PutDescriptor(m, 24, workstation.size(), kNegotiateHeader);
    m += AsciiUpper(workstation);
    m += AsciiUpper(domain);
    return mime::Base64Encode(m);
}

TNTLM_Msg2_Info ParseNtlmChallenge(std::string_view text) {
    if (text.empty())
        return {};
    const std::string m = mime::Base64Decode(text);
    // Held in 64 bits so that offset + length sums from 32-bit peer fields cannot wrap.
    const std::uint64_t size = m.size();
    if (size < kChallengeMinimum)
        return {};

    TNTLM_Msg2_Info info;
    info.IsValid = true;
    // Flags sit at 20 and the target-name descriptor at 12 (length) and 16 (offset).
    info.NegotiateFlags = GetLe32(m, 20);
    info.IsUnicode = (info.NegotiateFlags & kNtlmNegotiateUnicode) != 0;

    // Offsets are unsigned 32-bit values from the peer; sums are taken in 64 bits.
    const std::uint64_t nameLength = GetLe16(m, 12);
    const std::uint64_t nameOffset = GetLe32(m, 16);
    // An empty name has nothing to read, whatever its offset says: exim's NTLM server sends an
    // offset far beyond the message with length 0, and its challenge is good all the same.
    if (nameLength != 0) {
        // In Unicode a name must be a whole number of UTF-16 units; any failing check returns an
        // empty, invalid result.
        if ((info.IsUnicode && nameLength % 2 != 0) || nameLength >= size ||
            nameOffset + nameLength > size)
            return {};
        info.TargetName =
            TextOf(std::string_view(m).substr(nameOffset, nameLength), info.IsUnicode);
    }

    std::copy(m.begin() + 24, m.begin() + 32, info.ServerChallenge.begin());

    const std::uint64_t infoLength = GetLe16(m, 40);
    const std::uint64_t infoOffset = GetLe32(m, 44);
    // A target-info block that does not fit is not kept, so V2 then builds its blob with empty
    // target info.
    if (infoLength != 0 && infoOffset + infoLength <= size)
        info.TargetInfo = m.substr(infoOffset, infoLength);

    // The pairs are walked to the end of the message, not only to the end of the block.
    std::uint64_t pos = infoOffset;
    // Each pair is a 2-byte id, a 2-byte length and that many bytes; an id 0 of length 0 ends the
    // list. A truncated length field or an odd Unicode length clears IsValid; the other stops keep
    // what was read so far.
    while (pos < size) {
        if (size - pos < 2)
            break;
        const std::uint32_t id = GetLe16(m, pos);
        pos += 2;
        if (size - pos < 2) {
            info.IsValid = false;
            break;
        }
        const std::uint64_t length = GetLe16(m, pos);
        pos += 2;
        if (length + 2 > size - pos)
            break;
        if (id == 0 && length == 0)
            break;
        if (info.IsUnicode && length % 2 != 0) {
            info.IsValid = false;
            break;
        }
        std::string_view value = std::string_view(m).substr(pos, length);
        // Id 1 fills the computer name, id 2 the domain name; other ids are stepped over.
        if (id == 1)
            info.NbComputerName = TextOf(value, info.IsUnicode);
        else if (id == 2)
            info.NbDomainName = TextOf(value, info.IsUnicode);
        pos += length;
    }
    return info;
}

std::array<std::uint8_t, 8> DrawNtlmClientChallenge() {
    std::array<std::uint8_t, 8> cc{};
    for (std::size_t i = 0; i < 4; ++i) {
        // RandomValue(65535) yields 0 to 65534, stored low byte first.
        std::uint32_t v = RandomValue(65535);
        cc[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        cc[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return cc;
}

std::string BuildNtlmAuthenticateMessage(std::string_view domain, std::string_view workstation,
                                         std::string_view user, std::string_view password,
                                         const TNTLM_Msg2_Info& info, unsigned codePage, int level,
                                         const NtlmClientNonce& nonce) {
    // Encoding follows the server's Unicode flag, not the caller's wishes; without it only the
    // user name is converted, to OEM.
    const bool unicode = (info.NegotiateFlags & kNtlmNegotiateUnicode) != 0;
    std::string domainField, userField, workstationField;
    if (unicode) {
        domainField = ToUtf16Le(codePage, domain);
        userField = ToUtf16Le(codePage, user);
        workstationField = ToUtf16Le(codePage, workstation);
    } else {
        domainField = domain;
        userField = platform::AnsiToOem(user);
        workstationField = workstation;
    }

    Responses r = ComputeResponses(user, domain, password, info, codePage,
                                   VariantFor(level, info.NegotiateFlags), nonce);

    // The reply states exactly one of Unicode or OEM, plus extended session security when the
    // session response was used.
    std::uint32_t flags =
        kAuthenticateBaseFlags | (unicode ? kNtlmNegotiateUnicode : kNtlmNegotiateOem);
    if (r.extendedSession)
        flags |= kNtlmExtendedSessionSecurity;

    // Descriptors: LM at 12, NT at 20, domain 28, user 36, workstation 44, an empty field pointing
    // to the end at 52, flags at 60. Unicode domain "D", user "u", no workstation and V1 give
    // domain 64, user 66, LM 68, NT 92, end 116.
    std::string m = Header(kAuthenticateHeader, 3);
    const std::size_t domainAt = kAuthenticateHeader;
    const std::size_t userAt = domainAt + domainField.size();
    const std::size_t workstationAt = userAt + userField.size();
    const std::size_t lmAt = workstationAt + workstationField.size();
    const std::size_t ntAt = lmAt + r.lm.size();
    const std::size_t end = ntAt + r.nt.size();
    PutDescriptor(m, 12, r.lm.size(), lmAt);
    PutDescriptor(m, 20, r.nt.size(), ntAt);
    PutDescriptor(m, 28, domainField.size(), domainAt);
    PutDescriptor(m, 36, userField.size(), userAt);
    PutDescriptor(m, 44, workstationField.size(), workstationAt);
    PutDescriptor(m, 52, 0, end);
    PutLe32(m, 60, flags);
    m += domainField;
    m += userField;
    m += workstationField;
    m += r.lm;
    m += r.nt;
    return m;
}

std::string BuildNtlmAuthenticate(std::string_view domain, std::string_view workstation,
                                  std::string_view user, std::string_view password,
                                  const TNTLM_Msg2_Info& info, unsigned codePage, int level) {
    // The generator and the clock are consulted only by the variants that use them.
    NtlmClientNonce nonce;
    // VariantFor is called again inside the message builder with the same level and flags, so both
    // choose the same variant.
    Variant variant = VariantFor(level, info.NegotiateFlags);
    if (variant == Variant::SessionResponse || variant == Variant::V2)
        nonce.ClientChallenge = DrawNtlmClientChallenge();
    if (variant == Variant::V2)
        nonce.Time = platform::SystemTimeAsFileTime();
    return mime::Base64Encode(BuildNtlmAuthenticateMessage(domain, workstation, user, password,
                                                           info, codePage, level, nonce));
}

} // namespace sasl
