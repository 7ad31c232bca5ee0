// Base64 chunks of an attachment: every length around the steps of the encoder and the ends of
// lines and chunks gives the lines of 76 characters that the whole input encodes to.

#include "mime/encodings.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// The chunks of a stream of `data`, joined as they go on the wire.
std::string EncodedChunks(const std::string& data) {
    std::istringstream in(data);
    std::string wire;
    for (bool more = true; more;) {
        char out[mime::kBase64ChunkChars + 1];
        const std::size_t n = mime::Base64EncodeStreamChunkInto(in, out, more);
        if (!wire.empty())
            wire += "\r\n";
        wire.append(out, n);
    }
    return wire;
}

std::string InLines(const std::string& encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        if (i > 0)
            out += "\r\n";
        out += encoded.substr(i, 76);
    }
    return out;
}

std::string Bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>((i * 167 + i / 251) & 0xFF);
    return s;
}

TEST(Base64Chunks, AllByteValuesGiveTheKnownText) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(EncodedChunks(all),
              InLines("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Nj"
                      "c4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1u"
                      "b3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpa"
                      "anqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd"
                      "3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="));
}

TEST(Base64Chunks, EveryLengthAroundStepsLinesAndChunksEncodesWhole) {
    // Steps of 12 bytes that read 16, lines of 57 bytes, chunks of 1482.
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 130; ++n)
        sizes.push_back(n);
    for (std::size_t base : {1482u, 2964u})
        for (std::size_t n = base - 20; n <= base + 20; ++n)
            sizes.push_back(n);
    for (std::size_t n : sizes) {
        const std::string data = Bytes(n);
        EXPECT_EQ(EncodedChunks(data), InLines(mime::Base64Encode(data))) << n << " bytes";
    }
}

} // namespace
