#pragma once
// A server program started for one test: in a session and process group of its own, so that
// stopping it also ends the workers it forked, with its output in a log file.

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class DaemonProcess {
public:
    // Runs `argv` (argv[0] is looked up in PATH when it holds no slash), reading /dev/null and
    // appending its output to `log`. Stop() gives it `graceMs` after SIGTERM before it kills
    // the group; 0 kills at once, for daemons whose orderly shutdown takes seconds and leaves
    // nothing a test needs.
    DaemonProcess(const std::vector<std::string>& argv, const std::string& log, int graceMs);
    // Stops it.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits up to `limitMs` until 127.0.0.1:port takes connections. When the program ends
    // first or the time passes, stops it and throws "<name> did not start: " (or "... does not
    // listen: ") with its output and what `moreLogs` returns (read before the stop).
    void AwaitPort(std::uint16_t port, int limitMs, const std::string& name,
                   const std::function<std::string()>& moreLogs = {});
    void Stop();

private:
    pid_t pid_ = -1;
    std::string log_;
    int graceMs_;
};

// Waits up to `graceMs` for `pid` (a child) to end, then kills it, or with `group` the whole
// process group it leads (its workers may outlive it), and reaps it.
void EndChild(pid_t pid, int graceMs, bool group);

// Writes a file a daemon reads, readable by the unprivileged user it may switch to.
void WriteDaemonFile(const std::string& path, const std::string& text, int mode = 0644);

// The output of a shell command without its final line ends; throws when it fails.
std::string CommandOutput(const std::string& command);

// True when 127.0.0.1:port takes a connection.
bool TakesConnections(std::uint16_t port);

} // namespace testsupport
