/*
 * Builds the SASL initial responses for PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER, and lists every
 * form a secret can take on the wire so that a trace can hide it. SecretWireForms reuses the same
 * builders and Base64-encodes their output, so the mask list matches what is actually sent.
 * MaskForms then swaps those forms for a mask in any text, and MaskedAuthLine hides what follows
 * the mechanism of an AUTH command. No function keeps state.
 */
#include "smtp/credential_forms.h"

#include "mime/encodings.h"
#include "sasl/scram.h"

#include <algorithm>

namespace smtp {

// The NUL separators go in as single chars, because a "\0" literal would append nothing; the
// reserve counts those two bytes. Login "u" and password "p" give the 4 bytes NUL u NUL p.
std::string PlainMessage(const std::string& login, const std::string& password) {
    std::string plain;
    plain.reserve(login.size() + password.size() + 2);
    plain += '\0';
    plain += login;
    plain += '\0';
    plain += password;
    return plain;
}

std::string LoginUserLine(const std::string& login) {
    return mime::Base64Encode(login);
}

std::string LoginPasswordLine(const std::string& password) {
    return mime::Base64Encode(password);
}

// The literal is split after "\x01" because "\x01auth" would read the 'a' as a further hex digit
// of the escape.
std::string XOAuth2Message(const std::string& login, const std::string& token) {
    return "user=" + login +
           "\x01"
           "auth=Bearer " +
           token + "\x01\x01";
}

std::string OAuthBearerMessage(const std::string& login, const std::string& token,
                               const std::string& host, const std::string& port) {
    // An empty login leaves the authorisation identity out, which gives "n,,\x01".
    std::string message = "n," + (login.empty() ? "" : "a=" + sasl::SaslName(login)) + ",\x01";
    if (!host.empty())
        message += "host=" + host + "\x01";
    // A port is added only when it is all digits, so "587" is kept and a service name such as
    // "smtp" is dropped.
    if (!port.empty() &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        message += "port=" + port + "\x01";
    message += "auth=Bearer " + token + "\x01\x01";
    return message;
}

std::vector<std::string> SecretWireForms(const std::string& login, const std::string& password,
                                         const std::string& token, const std::string& host,
                                         const std::string& port) {
    std::vector<std::string> forms;
    const auto add = [&forms](std::string form) {
        if (!form.empty())
            forms.push_back(std::move(form));
    };
    if (!token.empty()) {
        add(mime::Base64Encode(XOAuth2Message(login, token)));
        add(mime::Base64Encode(OAuthBearerMessage(login, token, host, port)));
        add(mime::Base64Encode(token));
        add(token);
    }
    if (!password.empty()) {
        add(mime::Base64Encode(PlainMessage(login, password)));
        // The PLAIN payload without its leading empty identity, as a separate masking form.
        add(mime::Base64Encode(login + std::string(1, '\0') + password));
        add(mime::Base64Encode(password));
        add(password);
    }
    return forms;
}

// "AUTH PLAIN abc" becomes "AUTH PLAIN ****". "AUTH LOGIN", with no space after the mechanism,
// comes back unchanged. Any other line, including one that starts "Auth ", becomes the mask alone.
std::string MaskedAuthLine(const std::string& line, const std::string& mask) {
    if (line.size() >= 5 &&
        (line.compare(0, 5, "AUTH ") == 0 || line.compare(0, 5, "auth ") == 0)) {
        const std::size_t mechEnd = line.find(' ', 5);
        if (mechEnd == std::string::npos)
            return line;
        return line.substr(0, mechEnd) + " " + mask;
    }
    return mask;
}

// Forms are replaced in list order, so each message's Base64 is masked before the bare secret
// inside it is searched for.
std::string MaskForms(std::string text, const std::vector<std::string>& forms,
                      const std::string& mask) {
    for (const std::string& f : forms) {
        if (f.empty())
            continue;
        // The search goes on after the mask: a mask never makes a form of its own.
        for (std::size_t at = text.find(f); at != std::string::npos;
             at = text.find(f, at + mask.size()))
            text.replace(at, f.size(), mask);
    }
    return text;
}

} // namespace smtp
