#pragma once
// Runs the command-line program as a user does, and reads what it printed.

#include "support/real_server.h"
#include "support/temp_files.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace clitest {

struct CliResult {
    int code = -1;
    std::string out, err;
    double seconds = 0; // from start to exit
};

// Runs the program with `args` in the C.UTF-8 locale; `env` adds variables (or replaces LC_ALL
// and PATH: "LC_ALL=" leaves the locale to LANG and LC_MESSAGES).
inline CliResult RunCli(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, const std::string& input = "") {
    testsupport::TempDir dir;
    std::string outPath = dir.File("out"), errPath = dir.File("err");
    std::string inPath = dir.Write("in", input);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(inPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setsid(); // no controlling terminal: the password prompt cannot appear
        // A variable `env` gives replaces the default (getenv takes the first of a name).
        std::vector<std::string> envStrings = env;
        envStrings.insert(envStrings.end(), {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"});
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
    // A program that hangs is ended, so that the test fails instead of hanging too.
    constexpr auto kLimit = std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - started > kLimit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(5000);
    }
    CliResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = testsupport::FileBytes(outPath);
    r.err = testsupport::FileBytes(errPath);
    return r;
}

// The parser hands 8bit text back with the line ends as they came (CR LF).
inline std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
}

// "12/16/26 14:05:09 - <text>" in C.UTF-8, or the date alone at midnight.
inline void ExpectLogLine(const std::string& out, const std::string& text) {
    static const std::regex stamp(R"(^\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)? - )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, stamp)) << out;
    EXPECT_EQ(out.substr(m.length()), text + "\n");
}

inline std::vector<std::string> Args(const testsupport::RealSmtpServer& server,
                                     std::vector<std::string> more) {
    std::vector<std::string> args = {"--server", "127.0.0.1",        "--port", server.PortText(),
                                     "--from",   "from@example.com", "--to",   "to@example.com"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace clitest
