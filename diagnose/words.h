#pragma once
// The words of a protocol line, as the diagnosis reads EHLO replies and AUTH commands.

#include <string>
#include <vector>

namespace diagnose {

// ASCII letters in upper case; other bytes stay.
inline std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return text;
}

// The words between spaces and tabs.
inline std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace diagnose
