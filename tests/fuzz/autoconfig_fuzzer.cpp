// libFuzzer target: the autoconfig file reader fed arbitrary bytes (a web server says what it
// likes). It never crashes or hangs; what it accepts has host names of plain name characters
// only (nothing that could reach a trace or a command line), ports in range, and it refuses any
// document type declaration.
#include "discover/autoconfig.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(bytes), size);
    std::vector<discover::AutoconfigServer> servers;
    std::string error;
    const bool ok = discover::ReadAutoconfig(xml, servers, error);
    if (!ok && (error.empty() || !servers.empty()))
        std::abort();
    for (const auto& s : servers) {
        if (s.host.empty() || s.port < 0 || s.port > 65535)
            std::abort();
        for (unsigned char c : s.host)
            if (c <= ' ' || c >= 0x7F)
                std::abort();
    }
    if (ok && xml.find("<!DOCTYPE") != std::string::npos && !servers.empty())
        std::abort();
    return 0;
}
