#include "smtp/ehlo_reply.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace smtp {

namespace {

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The keyword at the start of a line's text, ignoring case (RFC 5321 keywords are
// case-insensitive); what follows it does not matter.
bool StartsWithKeyword(std::string_view line, std::string_view keyword) {
    if (line.size() < 4 + keyword.size())
        return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[4 + i])) != keyword[i])
            return false;
    return true;
}

// A signed 32-bit decimal number after optional leading blanks; anything else gives 0.
std::int32_t StrictInt32(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    std::size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    if (i == s.size())
        return 0;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j])))
            return 0;
    if (s.size() - i > 10)
        return 0;
    long long v = std::strtoll(s.c_str() + start, nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX)
        return 0;
    return static_cast<std::int32_t>(v);
}

// A mechanism this system can run (the names an automatic choice looks for).
bool IsKnownMechanism(std::string_view name) {
    for (const char* known : {"PLAIN", "LOGIN", "CRAM-MD5", "CRAM-SHA1", "NTLM", "SCRAM-SHA-1",
                              "SCRAM-SHA-256", "XOAUTH2", "OAUTHBEARER"})
        if (name == known)
            return true;
    return false;
}

// The first word of a line's text (blanks are spaces and tabs), upper case.
std::string Keyword(std::string_view line) {
    if (line.size() < 5)
        return {};
    std::string_view text = line.substr(4);
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    text.remove_prefix(start);
    std::string word(text.substr(0, text.find_first_of(" \t")));
    std::transform(word.begin(), word.end(), word.begin(), Upper);
    if (word.starts_with("AUTH="))
        word.resize(4);
    return word;
}

} // namespace

void EhloExtensions::Clear() {
    lines_.clear();
    keywords_.clear();
    mechanisms_.clear();
    startTls_ = false;
    size_ = false;
    sizeLimit_ = 0;
    eightBitMime_ = false;
}

bool EhloExtensions::OffersStartTls(std::string_view line) {
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20)
        line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20)
        line.remove_suffix(1);
    return line.size() == 12 && StartsWithKeyword(line, "STARTTLS");
}

void EhloExtensions::AddLine(std::string_view line) {
    // The first line names the server; its text is no extension.
    if (!lines_.empty())
        if (std::string keyword = Keyword(line); !keyword.empty())
            keywords_.push_back(std::move(keyword));
    lines_.emplace_back(line);
    AddAuthMechanisms(line);
    if (OffersStartTls(line))
        startTls_ = true;
    if (StartsWithKeyword(line, "8BITMIME"))
        eightBitMime_ = true;
    // "250-SIZE 10240000" or a bare "250 SIZE"; a later SIZE line changes nothing.
    if (!size_ && StartsWithKeyword(line, "SIZE")) {
        size_ = true;
        if (line.size() > 9)
            sizeLimit_ = StrictInt32(std::string(line.substr(8, 1000)));
    }
}

bool EhloExtensions::Has(std::string_view keyword) const {
    std::string upper(keyword);
    std::transform(upper.begin(), upper.end(), upper.begin(), Upper);
    return std::find(keywords_.begin(), keywords_.end(), upper) != keywords_.end();
}

void EhloExtensions::AddAuthMechanisms(std::string_view line) {
    std::size_t b = 0, e = line.size();
    while (b < e && static_cast<unsigned char>(line[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(line[e - 1]) <= ' ')
        --e;
    if (e - b < 10)
        return;
    std::string text(line.substr(b + 4, e - b - 4));
    for (char& c : text)
        c = c == '=' ? ' ' : Upper(c);
    // "AUTH " or "AUTH=" (the '=' is a space by now).
    if (text.compare(0, 5, "AUTH ") != 0)
        return;
    std::size_t pos = 5;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t", pos);
        if (start == std::string::npos)
            break;
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view name = std::string_view(text).substr(start, end - start);
        pos = end;
        // Past the cap only the mechanisms we can use count; the list stays short, so that
        // looking a name up in it costs little however long the reply is.
        if (mechanisms_.size() >= kMaxAuthMechanisms && !IsKnownMechanism(name))
            continue;
        if (std::find(mechanisms_.begin(), mechanisms_.end(), name) == mechanisms_.end())
            mechanisms_.emplace_back(name);
    }
}

} // namespace smtp
