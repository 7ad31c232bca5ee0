// Encoders that read an attachment piece by piece. They work on the stream's buffer directly:
// single-byte reads stay inline while the buffer holds data.

#include "mime/base64_core.h"
#include "mime/encodings.h"

#include <istream>
#include <streambuf>

namespace mime {
namespace {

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
        base64::Encode(in + done, n, out);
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
