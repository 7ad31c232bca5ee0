// libFuzzer target: the challenge reader must stay inside the decoded bytes for any input, and
// its record must be usable for the authenticate message.
#include "mime/encodings.h"
#include "sasl/ntlm.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Mostly exercise the binary layout through well-formed Base64; sometimes hand over raw text.
    const bool raw = (data[0] & 1) != 0;
    const std::string text = raw ? input : mime::Base64Encode(input);
    sasl::TNTLM_Msg2_Info info = sasl::ParseNtlmChallenge(text);

    if (!raw) {
        if (input.size() < 48 && info.IsValid)
            std::abort();
        if (info.TargetInfo.size() > input.size() || info.TargetName.size() >= input.size() + 1)
            std::abort();
    }
    const int level = static_cast<int>(data[0] >> 1) % 5;
    sasl::NtlmClientNonce nonce;
    std::string reply =
        sasl::BuildNtlmAuthenticateMessage("dom", "ws", "user", "pass", info, 65001, level, nonce);
    if (reply.size() < 64)
        std::abort();
    return 0;
}
