#pragma once
// Runs Postfix for one test from the tree scripts/fetch_postfix.sh unpacks (the package conflicts
// with exim4, so it is not installed): its own main.cf and master.cf, queue and data folders in a
// temporary folder, smtpd on a free loopback port, stopped by its process group. Every message
// is put on hold in the queue, where the test reads it back with postcat.

#include "support/daemon_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class PostfixServer {
public:
    // `smtpUtf8`: smtputf8_enable = yes or no.
    explicit PostfixServer(bool smtpUtf8);
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // The queue files of the messages on hold, oldest first.
    std::vector<std::string> QueueFiles() const;
    // postcat with these options on a queue file: "-e" the envelope records, "-hb" the message.
    std::string Postcat(const std::string& options, const std::string& queueFile) const;
    // Postfix's own log (maillog_file).
    std::string MailLog() const;

private:
    void RemoveFolder();
    // The master makes a session of its own, out of the starter's process group: it is ended
    // through the pid it writes.
    void StopMaster();

    std::string root_; // the unpacked package
    std::unique_ptr<DaemonProcess> daemon_;
    std::uint16_t port_ = 0;
    std::string folder_;
    pid_t masterPid_ = -1;
};

} // namespace testsupport
