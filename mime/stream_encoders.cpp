// Encoders that read an attachment piece by piece. They work on the stream's buffer directly:
// single-byte reads stay inline while the buffer holds data.

#include "mime/base64_core.h"
#include "mime/encodings.h"

#include <istream>
#include <streambuf>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ST_BASE64_SSSE3 1
#include <immintrin.h>
#endif

namespace mime {
namespace {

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

// Encodes n bytes as base64::Encode does; up to `limit` bytes from `in` may be read.
void EncodeBytes(const unsigned char* in, std::size_t n, std::size_t limit, char* out) {
    std::size_t done = 0;
#if defined(ST_BASE64_SSSE3)
    if (HaveSsse3())
        done = EncodeSteps(in, n, limit, out);
#else
    (void)limit;
#endif
    base64::Encode(in + done, n - done, out + done / 3 * 4);
}

constexpr auto kEof = std::streambuf::traits_type::eof();

bool MoreLeft(std::streambuf* sb) {
    return sb->sgetc() != kEof;
}

// Steps back over the byte just read.
void Unread(std::streambuf* sb) {
    if (sb->sungetc() == kEof)
        sb->pubseekoff(-1, std::ios_base::cur, std::ios_base::in);
}

} // namespace

std::string ReadTextLine(std::istream& stream, bool& more) {
    constexpr std::size_t kMaxLine = 998; // the longest text line a server must take
    std::string line;
    std::streambuf* sb = stream.rdbuf();
    more = false;
    if (sb == nullptr)
        return line;
    for (int c; (c = sb->sbumpc()) != kEof;) {
        if (c == '\r')
            continue;
        if (c == '\n')
            break;
        if (line.size() == kMaxLine) {
            Unread(sb); // this byte starts the next line
            break;
        }
        line += static_cast<char>(c);
    }
    more = MoreLeft(sb);
    return line;
}

std::string QpEncodeStreamLine(std::istream& stream, bool& more) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    std::streambuf* sb = stream.rdbuf();
    more = false;
    if (sb == nullptr)
        return line;
    while (line.size() < 73) {
        int c = sb->sbumpc();
        if (c == kEof) {
            more = false;
            break;
        }
        more = true;
        // "." is encoded too, so a line never starts with a dot that would need stuffing.
        if (c >= 0x20 && c <= 0x7E && c != '.' && c != '=') {
            line += static_cast<char>(c);
        } else {
            line += '=';
            line += kHex[(c >> 4) & 15];
            line += kHex[c & 15];
        }
    }
    if (!line.empty())
        line += '=';
    return line;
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
        out += 4 * ((n + 2) / 3);
    }
    more = got == kChunkBytes && MoreLeft(sb);
    return static_cast<std::size_t>(out - begin);
}

std::string Base64EncodeStreamChunk(std::istream& stream, bool& more) {
    std::string chunk(kBase64ChunkChars, '\0');
    chunk.resize(Base64EncodeStreamChunkInto(stream, chunk.data(), more));
    return chunk;
}

} // namespace mime
