#include "mime/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <istream>
#include <streambuf>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ST_BASE64_SSSE3 1
#include <immintrin.h>
#endif

namespace mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half group.
constexpr auto kPairs = [] {
    std::array<char, 8192> t{};
    for (int i = 0; i < 4096; ++i) {
        t[2 * i] = kAlphabet[i >> 6];
        t[2 * i + 1] = kAlphabet[i & 63];
    }
    return t;
}();

// Value of a Base64 character; characters outside the alphabet count as 0.
constexpr auto kValues = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

unsigned Value(unsigned char c) {
    return kValues[c];
}

// Writes 4 * ceil(n / 3) characters to out, padding the last group with "=".
void Encode(const unsigned char* in, std::size_t n, char* out) {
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

#if defined(ST_BASE64_SSSE3)
// Twelve input bytes to sixteen characters per step, the table look-up done with byte
// shuffles; `limit` bytes from `in` may be read (a step reads sixteen). Returns the input
// bytes done, a multiple of twelve.
__attribute__((target("ssse3"))) std::size_t EncodeSteps(const unsigned char* in, std::size_t n,
                                                         std::size_t limit, char* out) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i shifts =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t i = 0;
    for (; i + 12 <= n && i + 16 <= limit; i += 12, out += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        v = _mm_shuffle_epi8(v, spread);
        // The four 6-bit values of every 3-byte group, each in a byte of its own.
        const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)),
                                           _mm_set1_epi32(0x04000040));
        const __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)),
                                           _mm_set1_epi32(0x01000010));
        const __m128i idx = _mm_or_si128(hi, lo);
        // Which of the alphabet's five ranges a value falls in, then that range's offset.
        __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
        range = _mm_or_si128(
            range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_add_epi8(_mm_shuffle_epi8(shifts, range), idx));
    }
    return i;
}

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

// Encodes n bytes as Encode does; up to `limit` bytes from `in` may be read.
void EncodeBytes(const unsigned char* in, std::size_t n, std::size_t limit, char* out) {
    std::size_t done = 0;
#if defined(ST_BASE64_SSSE3)
    if (HaveSsse3())
        done = EncodeSteps(in, n, limit, out);
#else
    (void)limit;
#endif
    Encode(in + done, n - done, out + done / 3 * 4);
}

constexpr auto kEof = std::streambuf::traits_type::eof();

} // namespace

void Base64EncodeTo(const void* data, std::size_t size, char* out) {
    Encode(static_cast<const unsigned char*>(data), size, out);
}

std::string Base64Encode(const void* data, std::size_t size) {
    std::string out(Base64Length(size), '\0');
    Encode(static_cast<const unsigned char*>(data), size, out.data());
    return out;
}

std::string Base64Encode(std::string_view in) {
    return Base64Encode(in.data(), in.size());
}

std::string Base64Decode(std::string_view in) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::string out(n + 2, '\0');
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    std::size_t i = 0, o = 0;
    while (i < n) {
        if (s[i] == '\r' || s[i] == '\n') {
            ++i;
            continue;
        }
        // A final group may be short; missing characters count as padding, and a single
        // character carries no whole byte.
        std::size_t k = std::min<std::size_t>(4, n - i);
        if (k < 2)
            break;
        unsigned v0 = Value(s[i]), v1 = Value(s[i + 1]);
        unsigned char c2 = k > 2 ? s[i + 2] : '=', c3 = k > 3 ? s[i + 3] : '=';
        unsigned v2 = Value(c2), v3 = Value(c3);
        d[o++] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
        if (c2 != '=') {
            d[o++] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
            if (c3 != '=')
                d[o++] = static_cast<unsigned char>((v2 << 6) | v3);
        }
        i += k;
    }
    out.resize(o);
    return out;
}

bool Base64DecodeStrict(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    const std::size_t pad = text.find('=');
    if (pad != std::string_view::npos &&
        (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos))
        return false;
    for (std::size_t i = 0; i < (pad == std::string_view::npos ? text.size() : pad); ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return false;
    }
    out = Base64Decode(text);
    return true;
}

std::string Base64EncodeLine(std::string_view text, std::size_t maxLen, std::size_t& pos) {
    maxLen = std::max<std::size_t>(maxLen, 4); // one group at least, so the caller advances
    std::string line;
    if (pos < 1 || pos > text.size())
        return line;
    std::size_t groups = std::min((maxLen + 3) / 4, (text.size() - pos + 1 + 2) / 3);
    std::size_t bytes = std::min(groups * 3, text.size() - pos + 1);
    line.resize(Base64Length(bytes));
    Encode(reinterpret_cast<const unsigned char*>(text.data()) + pos - 1, bytes, line.data());
    pos += groups * 3;
    return line;
}

std::int64_t Base64EncodedSize(std::int64_t byteCount) {
    if (byteCount <= 0)
        return 0;
    const auto v = static_cast<std::int64_t>(Base64Length(static_cast<std::size_t>(byteCount)));
    std::int64_t lines = (v + 75) / 76;
    return v + 2 * lines;
}

std::size_t Base64EncodeStreamChunkInto(std::istream& stream, char* out, bool& more) {
    // 26 lines of 19 groups: 1482 input bytes, 2026 characters with the line breaks.
    constexpr std::size_t kLineBytes = 57;
    constexpr std::size_t kChunkBytes = 26 * kLineBytes;
    std::streambuf* sb = stream.rdbuf();
    more = false;
    if (sb == nullptr)
        return 0;
    unsigned char in[kChunkBytes];
    const auto got = static_cast<std::size_t>(sb->sgetn(reinterpret_cast<char*>(in), kChunkBytes));
    // A short read ends the chunk after its padded group, exactly as reading group by group
    // would; a line break is only placed between lines.
    char* const begin = out;
    for (std::size_t done = 0; done < got; done += kLineBytes) {
        const std::size_t n = std::min(kLineBytes, got - done);
        if (done > 0) {
            *out++ = '\r';
            *out++ = '\n';
        }
        EncodeBytes(in + done, n, got - done, out);
        out += Base64Length(n);
    }
    more = got == kChunkBytes && sb->sgetc() != kEof;
    return static_cast<std::size_t>(out - begin);
}

std::string Base64EncodeStreamChunk(std::istream& stream, bool& more) {
    std::string chunk(kBase64ChunkChars, '\0');
    chunk.resize(Base64EncodeStreamChunkInto(stream, chunk.data(), more));
    return chunk;
}

} // namespace mime
