#pragma once
// The command-line runner with the log line's text.

#include "cli/cli_runner.h"
#include "support/loopback_listener.h"
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace clitest {

// The text of the log line after its time stamp ("12/16/26 14:05:09 - ").
inline std::string LogText(const std::string& out) {
    static const std::regex stamp(R"(^\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)? - )");
    std::smatch m;
    if (!std::regex_search(out, m, stamp))
        return "no log line: " + out;
    std::string text = out.substr(static_cast<std::size_t>(m.length()));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace clitest
