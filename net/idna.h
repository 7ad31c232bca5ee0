#pragma once
// Domain names as the user types them (Cyrillic, mixed case) and as DNS, proxies, SNI and
// certificates carry them (A-labels). UTS #46, non-transitional, through libidn2.
#include <string>
#include <string_view>

namespace net {

struct IdnaResult {
    bool ok = false;
    std::string ascii; // the A-label form, lower case; empty when !ok
    std::string error; // why the name was refused, naming it as typed; empty when ok
};

// Converts a host or mail domain to its A-label form. ASCII names are checked too (empty
// labels, over-long labels and names are refused). A literal IPv4/IPv6 address or a bracketed
// address literal passes unchanged. A single trailing dot is kept.
IdnaResult ToAsciiDomain(std::string_view name);

// The Unicode form of an A-label name for showing it; the input unchanged when it cannot be
// decoded.
std::string ToUnicodeDomain(std::string_view name);

// "почта.рф (xn--80a1acny.xn--p1ai)" when the two forms differ (more than in ASCII case), else
// the name as typed.
std::string DescribeHost(std::string_view typed, std::string_view ascii);
// The same for a name not converted yet; a name that cannot be converted shows as typed.
std::string DescribeHost(std::string_view typed);

// True when every byte is ASCII.
bool IsAscii(std::string_view s);

} // namespace net
