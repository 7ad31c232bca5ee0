// libFuzzer target: the EHLO reply parser fed arbitrary reply lines. The mechanism list stays
// bounded and holds distinct upper-case names taken from the reply (split at blanks only), a
// known mechanism offered after everything else is still found, the SIZE limit fits 32 bits, and
// the reply's lines are kept as given.
#include "smtp/ehlo_reply.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kKnownMechanisms = 5; // PLAIN, LOGIN, CRAM-MD5, CRAM-SHA1, NTLM

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static smtp::EhloExtensions* const reply = new smtp::EhloExtensions;
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);

    // Lines as the client hands them over: without LF and a CR before it.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t nl = std::min(input.find('\n', pos), input.size());
        std::string line(input.substr(pos, nl - pos));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = nl + 1;
    }
    lines.push_back("250 AUTH LOGIN");
    // What the last run left behind must not count.
    reply->Clear();
    for (const std::string& line : lines)
        reply->AddLine(line);

    if (reply->Lines() != lines)
        std::abort();
    if (reply->SizeLimit() < INT32_MIN || reply->SizeLimit() > INT32_MAX ||
        (!reply->Size() && reply->SizeLimit() != 0))
        std::abort();
    const std::vector<std::string>& names = reply->AuthMechanisms();
    if (names.size() > smtp::EhloExtensions::kMaxAuthMechanisms + kKnownMechanisms)
        std::abort();
    if (std::find(names.begin(), names.end(), "LOGIN") == names.end())
        std::abort();
    const std::string upperInput = Upper(input) + "\nLOGIN";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty() || upperInput.find(name) == std::string::npos)
            std::abort();
        for (char c : name)
            if (c == ' ' || c == '\t' || c == '=' || (c >= 'a' && c <= 'z'))
                std::abort();
        if (std::find(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(), name) !=
            names.end())
            std::abort();
    }
    return 0;
}
