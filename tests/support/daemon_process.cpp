/*
 * Starts a server program as the leader of a session and process group of its own, waits until it
 * listens, and ends it together with any workers it forked. The constructor forks and execs,
 * AwaitPort polls the loopback port and watches for an early exit, and Stop (called by AwaitPort
 * on failure and by the destructor) sends SIGTERM to the group when a grace period is set, then
 * leaves the rest to EndChild. A pid_ of -1 or below marks a program that is stopped or already
 * reaped, so a second Stop does nothing.
 */
#include "support/daemon_process.h"

#include "support/temp_files.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Waits are counted in steps of this size, so a grace of 50 ms takes three sleeps, 60 ms in all,
// before the kill.
constexpr int kPollMs = 20;

} // namespace

void WriteDaemonFile(const std::string& path, const std::string& text, int mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run: " + command);
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    if (::pclose(p) != 0)
        throw std::runtime_error("command failed: " + command);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool TakesConnections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void EndChild(pid_t pid, int graceMs, bool group) {
    bool reaped = false;
    for (int waited = 0; !reaped && waited < graceMs; waited += kPollMs) {
        reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!reaped)
            ::usleep(kPollMs * 1000);
    }
    // With `group` the kill goes to the group even after the leader was reaped, because its
    // workers may still run; -pid names that group because the child called setsid, which makes
    // its pid the group id. With a grace of 0 the loop above never runs and the kill comes at
    // once.
    if (group)
        ::kill(-pid, SIGKILL);
    else if (!reaped)
        ::kill(pid, SIGKILL);
    if (!reaped)
        ::waitpid(pid, nullptr, 0);
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& argv, const std::string& log,
                             int graceMs)
    : log_(log), graceMs_(graceMs) {
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

DaemonProcess::~DaemonProcess() {
    Stop();
}

void DaemonProcess::AwaitPort(std::uint16_t port, int limitMs, const std::string& name,
                              const std::function<std::string()>& moreLogs) {
    const char* failure = " does not listen: ";
    for (int waited = 0; waited < limitMs; waited += kPollMs) {
        if (TakesConnections(port))
            return;
        // The program ended before it listened, for example when exec failed and the child left
        // with 127.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // Reaped: only workers it left behind remain for Stop().
            ::kill(-pid_, SIGKILL);
            pid_ = -1;
            failure = " did not start: ";
            break;
        }
        ::usleep(kPollMs * 1000);
    }
    const std::string why = FileBytes(log_) + (moreLogs ? moreLogs() : "");
    Stop();
    throw std::runtime_error(name + failure + why);
}

void DaemonProcess::Stop() {
    if (pid_ <= 0)
        return;
    if (graceMs_ > 0)
        ::kill(-pid_, SIGTERM);
    EndChild(pid_, graceMs_, true);
    pid_ = -1;
}

} // namespace testsupport
