/*
 * Checks, normalizes and compares host names. NormalHost lower-cases ASCII letters and drops
 * trailing dots. InDomain and RegisteredDomain both normalize first, so case and a final dot never
 * change their answers.
 */
#include "discover/domains.h"

#include <cctype>
#include <libpsl.h>

namespace discover {

bool UsableHostName(const std::string& h) {
    if (h.empty() || h.size() > 253 || h.front() == '-')
        return false;
    for (unsigned char c : h)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '[' ||
              c == ']'))
            return false;
    return true;
}

std::string NormalHost(std::string host) {
    for (char& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

bool InDomain(const std::string& host, const std::string& domain) {
    const std::string h = NormalHost(host), d = NormalHost(domain);
    if (d.empty() || h.empty())
        return false;
    if (h == d)
        return true;
    // The suffix must start on a label boundary: "mx.example.org" lies in "example.org" because
    // the character before the suffix is '.', but "badexample.org" does not because that character
    // is 'd'.
    return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
           h[h.size() - d.size() - 1] == '.';
}

std::string RegisteredDomain(const std::string& host) {
    const std::string h = NormalHost(host);
    const psl_ctx_t* psl = psl_builtin();
    // Without a built-in list, or when libpsl returns null, the normalized host itself is
    // returned.
    const char* reg = psl ? psl_registrable_domain(psl, h.c_str()) : nullptr;
    return reg ? std::string(reg) : h;
}

} // namespace discover
