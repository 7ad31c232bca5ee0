#pragma once
// Secrets out of a text before the diagnosis shows or keeps it.

#include <string>

namespace diagnose {

// Turns every form in which the password or the access token could show (the client's own list,
// smtp::SecretWireForms: the secret, its Base64, the Base64 of the messages that carry it) into
// "****".
std::string Scrub(const std::string& text, const std::string& login, const std::string& password,
                  const std::string& token = {}, const std::string& host = {},
                  const std::string& port = {});

} // namespace diagnose
