#pragma once
// Names and domains: which host lies inside which domain, and the registered domain of a host
// (the part a registrant owns, by the public suffix list: mx1.mail.provider.co.uk ->
// provider.co.uk).

#include <string>

namespace discover {

// A host name as a resolver takes it: letters, digits, '-', '.', '_' (and an address literal's
// ':', '[', ']'); nothing a server, a DNS answer or a file could use to put blanks or control
// characters into a trace, a report or a command line to copy.
bool UsableHostName(const std::string& host);
// Lower case, without a trailing dot.
std::string NormalHost(std::string host);
// `host` is `domain` or a name under it (labels compared whole, case ignored).
bool InDomain(const std::string& host, const std::string& domain);
// The registered domain of `host`, or the host itself when the list knows none.
std::string RegisteredDomain(const std::string& host);

} // namespace discover
