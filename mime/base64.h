#pragma once
// Base64 (padded, without line breaks unless said): whole texts, the lines of a message body and
// the chunks of an attachment. This is the only Base64 coder; everything else calls it.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace mime {

// Characters of `bytes` bytes in padded Base64.
constexpr std::size_t Base64Length(std::size_t bytes) {
    return 4 * ((bytes + 2) / 3);
}
// Writes Base64Length(size) characters to out, padding the last group with "=".
void Base64EncodeTo(const void* data, std::size_t size, char* out);

std::string Base64Encode(std::string_view in);
std::string Base64Encode(const void* data, std::size_t size);
// Decodes groups of four characters; a CR or LF at the start of a group is skipped. Never
// fails and never reads past the input: malformed input yields unspecified bytes.
std::string Base64Decode(std::string_view in);
// Strict: padded whole groups of the alphabet only, nothing else; false for anything else.
bool Base64DecodeStrict(std::string_view text, std::string& out);
// Next line of at most maxLen characters (whole groups) from the 1-based position pos,
// advancing it by three per group; call from 1 until pos has passed the end of the text.
std::string Base64EncodeLine(std::string_view text, std::size_t maxLen, std::size_t& pos);
// Size after Base64 in 76-character lines, each ended by CR LF.
std::int64_t Base64EncodedSize(std::int64_t byteCount);

// Up to 26 Base64 lines of 76 characters joined by CR LF (1482 input bytes) read through the
// stream's buffer; more stays true while bytes are left. Errors of the stream propagate
// unchanged.
std::string Base64EncodeStreamChunk(std::istream& stream, bool& more);
// The same chunk written to `out` (room for kBase64ChunkChars); returns its length.
constexpr std::size_t kBase64ChunkChars = 26 * 76 + 25 * 2;
std::size_t Base64EncodeStreamChunkInto(std::istream& stream, char* out, bool& more);

} // namespace mime
