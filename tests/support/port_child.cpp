/*
 * Runs a test server as a child process joined by two pipes. The parent keeps the write end of the
 * child's standard input open as the signal to keep running. It reads the child's standard output
 * only up to the first newline, which must carry the port. Stop closes that input and ends the
 * child through EndChild; the constructor calls it on failure, and the destructor always does.
 */
#include "support/port_child.h"

#include "support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

PortChild::PortChild(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& notStarted) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of any program it later runs. In the child, dup2
    // makes copies on 0 and 1 without that flag, so those two survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork: the child only calls what is safe there.
    std::vector<const char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // With an empty env, execv keeps the current process environment.
        if (env.empty())
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
        else
            ::execve(argv[0], const_cast<char* const*>(argv.data()),
                     const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Only the write end of the input pipe is kept; closing it is what tells the child to end.
    stdinFd_ = in[1];
    std::string line;
    char c;
    // Reading byte by byte takes nothing past the first line. The parent has closed its copy of
    // out[1], so a child that dies or fails to exec (exit 127) gives end of file here, and a
    // failed fork does the same at once.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    // Both a failed fork and a missing "PORT " prefix go through Stop. With pid_ < 0, Stop only
    // closes the input pipe.
    if (pid_ < 0 || line.rfind("PORT ", 0) != 0) {
        Stop();
        throw std::runtime_error(notStarted);
    }
    // "PORT 40123" gives substr(5) = "40123", so the port is 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

PortChild::~PortChild() {
    Stop();
}

void PortChild::Stop() {
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    stdinFd_ = -1;
    // This is reached with no child after a failed fork, or after an earlier Stop.
    if (pid_ <= 0)
        return;
    // Its input closed, it ends by itself; one that does not is killed.
    EndChild(pid_, 2000, false);
    // Resetting the pid makes a second Stop do nothing.
    pid_ = -1;
}

} // namespace testsupport
