#pragma once
// Runs the command-line program (ST_CLI_PATH) as a child in the C.UTF-8 locale, with no
// controlling terminal, and collects its exit code and output.

#include "support/temp_files.h"

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

struct CliResult {
    int code = -1;
    std::string out, err;
};

// `env` adds variables to LC_ALL and PATH; `input` is standard input.
inline CliResult RunCliProgram(const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {},
                               const std::string& input = "") {
    TempDir dir;
    const std::string outPath = dir.File("out"), errPath = dir.File("err");
    const std::string inPath = dir.Write("in", input);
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
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setsid(); // no controlling terminal: no prompt can appear
        ::execve(ST_CLI_PATH, argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    CliResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = FileBytes(outPath);
    r.err = FileBytes(errPath);
    return r;
}

} // namespace testsupport
