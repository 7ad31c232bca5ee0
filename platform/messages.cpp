#include "platform/messages.h"

#include "platform/paths.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <libintl.h>
#include <unordered_map>
#include <vector>

namespace platform {

// A .mo file held in memory: its originals mapped to their translations (plural entries under
// their singular original, the forms separated by NUL).
struct Messages::Catalogue {
    std::string data;
    std::unordered_map<std::string, std::string> texts;
    unsigned plurals = 2;

    // The form index for n. The header names the rule as a C expression; rather than evaluate
    // any expression, the two rules our catalogues use are recognised by their number of forms:
    // two as in English and three as in the East Slavic languages.
    unsigned Form(unsigned long n) const {
        if (plurals == 1)
            return 0;
        if (plurals == 3)
            return n % 10 == 1 && n % 100 != 11                                    ? 0
                   : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20) ? 1
                                                                                   : 2;
        return n != 1 ? 1 : 0;
    }
};

namespace {

constexpr std::uint32_t kMagic = 0x950412de;

bool Read32(const std::string& data, std::size_t at, bool swap, std::uint32_t& out) {
    if (at > data.size() || data.size() - at < 4)
        return false;
    std::uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    out = swap ? __builtin_bswap32(v) : v;
    return true;
}

// The string of table entry i (length, offset) of the table at `table`.
bool Entry(const std::string& data, std::uint32_t table, std::uint32_t i, bool swap,
           std::string& out) {
    std::uint32_t length = 0, offset = 0;
    if (!Read32(data, std::size_t{table} + 8u * i, swap, length) ||
        !Read32(data, std::size_t{table} + 8u * i + 4, swap, offset))
        return false;
    if (offset > data.size() || data.size() - offset < length)
        return false;
    out.assign(data, offset, length);
    return true;
}

} // namespace

Messages Messages::Gettext(const char* domain) {
    Messages m;
    m.domain_ = domain;
    return m;
}

Messages Messages::FromFile(const std::string& moPath) {
    Messages m;
    std::ifstream in(moPath, std::ios::binary);
    if (!in)
        return m;
    auto c = std::make_shared<Catalogue>();
    c->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::uint32_t magic = 0, count = 0, originals = 0, translations = 0;
    if (!Read32(c->data, 0, false, magic))
        return m;
    const bool swap = magic != kMagic;
    if (swap && __builtin_bswap32(magic) != kMagic)
        return m;
    if (!Read32(c->data, 8, swap, count) || !Read32(c->data, 12, swap, originals) ||
        !Read32(c->data, 16, swap, translations))
        return m;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string original, translation;
        if (!Entry(c->data, originals, i, swap, original) ||
            !Entry(c->data, translations, i, swap, translation))
            return m;
        if (original.empty()) {
            // The header: "Plural-Forms: nplurals=3; plural=...;"
            const std::size_t at = translation.find("nplurals=");
            if (at != std::string::npos)
                c->plurals = static_cast<unsigned>(std::atoi(translation.c_str() + at + 9));
            continue;
        }
        // A plural entry's original is "one\0many": it is found by its singular.
        c->texts.emplace(original.substr(0, original.find('\0')), std::move(translation));
    }
    m.catalogue_ = std::move(c);
    return m;
}

const char* Messages::Tr(const char* msgid) const {
    if (domain_)
        return dgettext(domain_, msgid);
    if (catalogue_) {
        auto it = catalogue_->texts.find(msgid);
        if (it != catalogue_->texts.end() && !it->second.empty())
            return it->second.c_str();
    }
    return msgid;
}

const char* Messages::TrN(const char* one, const char* many, unsigned long n) const {
    if (domain_)
        return dngettext(domain_, one, many, n);
    if (catalogue_) {
        auto it = catalogue_->texts.find(one);
        if (it != catalogue_->texts.end()) {
            // The forms, NUL between them; a missing one falls back to English.
            const std::string& forms = it->second;
            std::size_t start = 0;
            for (unsigned i = catalogue_->Form(n); i > 0 && start != std::string::npos; --i) {
                start = forms.find('\0', start);
                if (start != std::string::npos)
                    ++start;
            }
            if (start != std::string::npos && start < forms.size() && forms[start] != '\0')
                return forms.c_str() + start;
        }
    }
    return n == 1 ? one : many;
}

std::string Fill(const char* pattern, std::initializer_list<std::string> args) {
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '{' && p[1] >= '1' && p[1] <= '9' && p[2] == '}') {
            const std::size_t i = static_cast<std::size_t>(p[1] - '1');
            if (i < args.size()) {
                out += *(args.begin() + i);
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

std::string LocaleFolder() {
    return ExecutableFolder() + "../share/locale/";
}

} // namespace platform
