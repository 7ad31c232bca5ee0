#pragma once
// Runs the command-line program as a user would, without a terminal, and a listener that tells
// whether anything connected. For the command-line tests added after cli_run_test.cpp.

#include "support/temp_files.h"

#include <arpa/inet.h>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace clitest {

struct CliResult {
    int code = -1;
    std::string out, err;
};

// Runs the program with `args` in the C.UTF-8 locale and a session of its own (no controlling
// terminal, so no password prompt); `env` adds variables.
inline CliResult RunCli(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
    testsupport::TempDir dir;
    const std::string outPath = dir.File("out"), errPath = dir.File("err");
    const std::string inPath = dir.Write("in", "");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setsid();
        std::vector<std::string> envStrings = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> argv = {const_cast<char*>(ST_CLI_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(ST_CLI_PATH, argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    CliResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = testsupport::FileBytes(outPath);
    r.err = testsupport::FileBytes(errPath);
    return r;
}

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

// A loopback listener that never accepts by itself: AnyoneConnected() tells whether a connection
// arrived. Closed(), a port where nothing listens.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::string Port() const { return std::to_string(port_); }
    bool AnyoneConnected() const {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0)
            ::close(c);
        return c >= 0;
    }
    static std::string ClosedPort() {
        Listener gone;
        return gone.Port();
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace clitest
