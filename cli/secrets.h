#pragma once
// The command line's secrets: where the password, the access token and the proxy's password come
// from when the arguments give none (the environment, then the terminal), and the proxy URL as
// an error text may show it.

#include "cli/cli_options.h"

#include <optional>
#include <string>

namespace cli {

inline constexpr const char* kPasswordVariable = "SMTPTEST_PASSWORD";
inline constexpr const char* kProxyPasswordVariable = "SMTPTEST_PROXY_PASSWORD";
inline constexpr const char* kTokenVariable = "SMTPTEST_OAUTH_TOKEN";

// The secrets as the arguments gave them.
struct GivenSecrets {
    std::optional<std::string> password;
    std::optional<std::string> token;
    bool proxyPasswordGiven = false; // an empty one counts
};

// Fills the proxy's password, the access token and the password of result.send for its
// authentication type (and for the diagnosis, every secret at hand), from `given`, the
// environment or the terminal. Raises UsageError when a needed one is nowhere to be had.
void ResolveSecrets(const GivenSecrets& given, CliOptions& result, const Environment& env);

// Shows `prompt` on the terminal and reads a line with echo off; nullopt without a terminal.
std::optional<std::string> AskOnTerminal(const std::string& prompt);

// The proxy URL with a password in it masked.
std::string ProxyUrlShown(const std::string& url);

} // namespace cli
