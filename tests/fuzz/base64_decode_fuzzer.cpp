// libFuzzer target: decoding arbitrary text stays in bounds, and well-formed Base64 decodes back
// to the bytes it was made from.
#include "mime/encodings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string decoded = mime::Base64Decode(input);
    if (decoded.size() > input.size() + 2)
        std::abort();
    if (mime::Base64Decode(mime::Base64Encode(input)) != input)
        std::abort();
    return 0;
}
