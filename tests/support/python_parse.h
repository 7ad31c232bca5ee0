#pragma once
// A stored message decoded by Python's email package (tests/integration/parse_message.py), a
// parser we did not write: key -> the values it printed, decoded from their Base64 form.

#include "mime/encodings.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

using Decoded = std::map<std::string, std::vector<std::string>>;

inline Decoded ParseWithPython(const std::string& emlPath) {
    const std::string cmd = std::string(ST_SYSTEM_PYTHON) + " " + ST_SOURCE_DIR +
                            "/tests/integration/parse_message.py '" + emlPath + "'";
    Decoded d;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return d;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    d["exit"].push_back(std::to_string(::pclose(p)));
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t sp = line.find(' ');
        if (sp != std::string::npos)
            d[line.substr(0, sp)].push_back(mime::Base64Decode(line.substr(sp + 1)));
    }
    return d;
}

} // namespace testsupport
