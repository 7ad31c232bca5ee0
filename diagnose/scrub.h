#pragma once
// Secrets out of a text before the diagnosis shows or keeps it.

#include <string>

namespace diagnose {

// Turns every form of the password that could show (itself, its Base64, the Base64 of the PLAIN
// message and of login and password together) into "****"; likewise the access token (itself, its
// Base64, the Base64 of the XOAUTH2 message and, with host and port, of the OAUTHBEARER one).
std::string Scrub(const std::string& text, const std::string& login, const std::string& password,
                  const std::string& token = {}, const std::string& host = {},
                  const std::string& port = {});

} // namespace diagnose
