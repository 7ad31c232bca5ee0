#pragma once
// Small text helpers shared by tests.

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The pieces of `s` between occurrences of `sep` (an empty text gives one empty piece).
inline std::vector<std::string> Split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t at = s.find(sep);
        out.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        s.remove_prefix(at + sep.size());
    }
}

} // namespace testsupport
