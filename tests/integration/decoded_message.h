#pragma once
// A stored message decoded by Python's email package (tests/integration/parse_message.py), for
// comparing what a real server received with what was sent.

#include "mime/encodings.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

using Decoded = std::map<std::string, std::vector<std::string>>;

// Runs the independent parser on a stored message; `smtpUtf8` reads it with the SMTPUTF8 policy
// and adds the structured addresses (from-mailbox, to-mailbox, cc-mailbox).
inline Decoded ParseWithPython(const std::string& emlPath, bool smtpUtf8 = false) {
    const std::string cmd = std::string(ST_SYSTEM_PYTHON) + " " + ST_SOURCE_DIR +
                            "/tests/integration/parse_message.py " +
                            (smtpUtf8 ? "--smtputf8 '" : "'") + emlPath + "'";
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

inline std::vector<std::string> SplitLines(std::string text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            std::string l = text.substr(start, i - start);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            if (i < text.size() || !l.empty())
                lines.push_back(l);
            start = i + 1;
        }
    }
    // A quoted-printable text may end with one more line break than the text had.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

} // namespace testsupport
