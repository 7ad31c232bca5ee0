// libFuzzer target: the SRV and MX answer readers fed arbitrary bytes (a name server, or anyone
// who can forge its UDP answers, says what it likes). They never crash or read out of bounds;
// a refusal leaves no records; target names carry no trailing dot.
#include "net/dns_answers.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(bytes), size);
    std::vector<net::SrvRecord> srv;
    if (!net::ReadSrvAnswer(answer, srv) && !srv.empty())
        std::abort();
    for (const auto& r : srv)
        if (r.port < 0 || r.port > 65535 || (!r.target.empty() && r.target.back() == '.'))
            std::abort();
    std::vector<net::MxRecord> mx;
    if (!net::ReadMxAnswer(answer, mx) && !mx.empty())
        std::abort();
    for (const auto& r : mx)
        if (r.preference < 0 || r.preference > 65535 || (!r.host.empty() && r.host.back() == '.'))
            std::abort();
    return 0;
}
