#include "diagnose/scrub.h"

#include "mime/encodings.h"
#include "sasl/scram.h"

#include <vector>

namespace diagnose {

std::string Scrub(const std::string& text, const std::string& login, const std::string& password,
                  const std::string& token, const std::string& host, const std::string& port) {
    std::vector<std::string> forms;
    if (!token.empty()) {
        // The messages as the client builds them: the token inside them is not aligned to
        // Base64's groups, so only the whole message's Base64 shows.
        forms.push_back(
            mime::Base64Encode("user=" + login + "\x01" + "auth=Bearer " + token + "\x01\x01"));
        if (!host.empty()) {
            std::string bearer = "n," + (login.empty() ? "" : "a=" + sasl::SaslName(login)) +
                                 ",\x01host=" + host + "\x01";
            if (!port.empty())
                bearer += "port=" + port + "\x01";
            forms.push_back(mime::Base64Encode(bearer + "auth=Bearer " + token + "\x01\x01"));
        }
        forms.push_back(mime::Base64Encode(token));
        forms.push_back(token);
    }
    if (!password.empty()) {
        forms.push_back(
            mime::Base64Encode(std::string(1, '\0') + login + std::string(1, '\0') + password));
        forms.push_back(mime::Base64Encode(login + std::string(1, '\0') + password));
        forms.push_back(mime::Base64Encode(password));
        forms.push_back(password);
    }
    std::string out = text;
    for (const std::string& f : forms) {
        if (f.empty())
            continue;
        for (std::size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + 4))
            out.replace(at, f.size(), "****");
    }
    return out;
}

} // namespace diagnose
