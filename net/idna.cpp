/*
 * Converts host names between the form a user types and the A-label form, using libidn2 for the
 * international part and its own length checks around it. ToAsciiDomain passes address literals
 * through unchanged and removes one trailing dot. It then checks labels, refuses ASCII punctuation
 * in international names, converts, lowers the case and checks labels again. DescribeHost uses it
 * to show both forms only when they differ by more than case.
 */
#include "net/idna.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <idn2.h>
#include <strings.h>

namespace net {

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

namespace {

// Brackets alone count as a literal, without parsing what is inside; otherwise a copy gives
// inet_pton the NUL-terminated string it needs.
bool IsAddressLiteral(std::string_view name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        return true;
    std::string s(name);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string Quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Length rules libidn2 leaves to the caller for pure ASCII input.
std::string CheckLabels(std::string_view name) {
    if (name.empty())
        return "empty name";
    if (name.size() > 253)
        return "name longer than 253 characters";
    size_t start = 0;
    // Example: in "a..b" the second dot sits right at start, so end equals start and the name is
    // refused; "." alone is refused the same way.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        size_t end = dot == std::string_view::npos ? name.size() : dot;
        if (end == start)
            return "empty label";
        if (end - start > 63)
            return "label longer than 63 characters";
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return {};
}

} // namespace

IdnaResult ToAsciiDomain(std::string_view name) {
    IdnaResult r;
    if (IsAddressLiteral(name)) {
        r.ok = true;
        r.ascii = std::string(name);
        return r;
    }
    std::string_view body = name;
    // A lone "." keeps its dot, so CheckLabels refuses it as an empty label; "host." is checked
    // and converted as "host" and gets its dot back at the end.
    bool trailingDot = !body.empty() && body.back() == '.' && body.size() > 1;
    if (trailingDot)
        body.remove_suffix(1);
    if (std::string why = CheckLabels(body); !why.empty()) {
        r.error = "Invalid host name " + Quoted(name) + ": " + why;
        return r;
    }
    std::string in(body);
    char* out = nullptr;
    // Letters, digits and hyphens around international labels; plain ASCII names keep what
    // resolvers accept today (an underscore in an internal host name).
    int flags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;
    if (!IsAscii(in)) {
        flags |= IDN2_USE_STD3_ASCII_RULES;
        // libidn2 drops some of these silently ("a_b" becomes "ab"); a different host must not
        // be looked up in the user's name.
        for (unsigned char c : in)
            if (c < 0x80 && !std::isalnum(c) && c != '-' && c != '.') {
                r.error = "Invalid host name " + Quoted(name) + ": character '" +
                          std::string(1, static_cast<char>(c)) + "' is not allowed";
                return r;
            }
    }
    int rc = idn2_to_ascii_8z(in.c_str(), &out, flags);
    if (rc != IDN2_OK) {
        r.error = "Invalid host name " + Quoted(name) + ": " + idn2_strerror(rc);
        return r;
    }
    std::string ascii(out);
    idn2_free(out);
    // Lowering here makes the result lower case whatever the input case and whatever libidn2
    // returns.
    for (char& c : ascii)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Checked again because an A-label is longer than the label as typed and may pass 63 or 253
    // characters.
    if (std::string why = CheckLabels(ascii); !why.empty()) {
        r.error = "Invalid host name " + Quoted(name) + ": " + why;
        return r;
    }
    r.ok = true;
    r.ascii = trailingDot ? ascii + "." : ascii;
    return r;
}

std::string ToUnicodeDomain(std::string_view name) {
    std::string in(name);
    char* out = nullptr;
    // On failure there is nothing to free, and the name is shown as it came.
    if (idn2_to_unicode_8z8z(in.c_str(), &out, 0) != IDN2_OK)
        return in;
    std::string text(out);
    idn2_free(out);
    return text;
}

std::string DescribeHost(std::string_view typed, std::string_view ascii) {
    // "Mail.Example.COM" is the name it looks up: only an international name needs its A-label.
    if (ascii.empty() || typed == ascii ||
        (typed.size() == ascii.size() &&
         strncasecmp(typed.data(), ascii.data(), typed.size()) == 0))
        return std::string(typed);
    return std::string(typed) + " (" + std::string(ascii) + ")";
}

// A name that cannot be converted gives an empty A-label, which the other overload shows as typed.
std::string DescribeHost(std::string_view typed) {
    const IdnaResult r = ToAsciiDomain(typed);
    return DescribeHost(typed, r.ok ? std::string_view(r.ascii) : std::string_view());
}

} // namespace net
