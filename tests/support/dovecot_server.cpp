/*
 * Runs the submission service of the system's Dovecot in a throwaway folder under /tmp. The
 * constructor writes a password file and a configuration whose runtime, state and log paths all
 * point into that folder, picks a free port, starts the master through DaemonProcess with no grace
 * period, and waits for the port. Once the port takes connections the object owns a running
 * server; the destructor stops it before the folder is removed.
 */
#include "support/dovecot_server.h"

#include "support/daemon_process.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

constexpr const char* kDovecot = "/usr/sbin/dovecot";

} // namespace

DovecotServer::DovecotServer(const std::vector<std::pair<std::string, std::string>>& users,
                             std::uint16_t relayPort) {
    if (::access(kDovecot, X_OK) != 0)
        throw std::runtime_error("Dovecot is missing: install dovecot-core and "
                                 "dovecot-submissiond (scripts/setup.sh)");
    // mkdtemp fills in the X's with a unique name and creates the folder, so concurrent test
    // processes each get their own.
    char tmpl[] = "/tmp/smtptest-dovecot-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for Dovecot");
    folder_ = tmpl;
    // Its services run as nobody and read the password file and the folder.
    ::chmod(folder_.c_str(), 0755);
    std::filesystem::create_directories(folder_ + "/home");
    ::chmod((folder_ + "/home").c_str(), 0777);
    {
        std::ofstream passwd(folder_ + "/passwd");
        // Each line is user, {PLAIN} and the password, then six empty fields.
        for (const auto& [user, password] : users)
            passwd << user << ":{PLAIN}" << password << "::::::\n";
    }
    ::chmod((folder_ + "/passwd").c_str(), 0644);

    // The port must be known before the configuration is written, because the listener's port is
    // set there.
    port_ = FreePortForServer();
    const std::string conf = folder_ + "/dovecot.conf";
    std::ofstream(conf) << "base_dir = " << folder_ << "/run\n"
                        << "state_dir = " << folder_ << "/state\n"
                        << "log_path = " << folder_ << "/dovecot.log\n"
                        << "instance_name = " << folder_ << "\n"
                        << "protocols = submission\n"
                        << "listen = 127.0.0.1\n"
                        << "ssl = no\n"
                        << "disable_plaintext_auth = no\n"
                        << "auth_mechanisms = plain scram-sha-1 scram-sha-256\n"
                        << "auth_verbose = yes\n"
                        // A refused login is answered at once, not after the usual pause.
                        << "auth_failure_delay = 0\n"
                        << "default_internal_user = nobody\n"
                        << "default_internal_group = nogroup\n"
                        << "default_login_user = nobody\n"
                        << "hostname = dovecot.test\n"
                        << "submission_relay_host = 127.0.0.1\n"
                        << "submission_relay_port = " << relayPort << "\n"
                        << "submission_relay_trusted = yes\n"
                        << "mail_location = maildir:" << folder_ << "/home/%u\n"
                        << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << folder_
                        << "/passwd\n}\n"
                        << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home="
                        << folder_ << "/home/%u\n}\n"
                        << "service submission-login {\n  inet_listener submission {\n"
                        << "    address = 127.0.0.1\n    port = " << port_ << "\n  }\n}\n";

    // Its orderly shutdown waits seconds for its services; the test needs none of it, so the
    // master and its services are killed together at once.
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{kDovecot, "-F", "-c", conf},
                                              folder_ + "/daemon.out", 0);
    // A constructor that throws runs no destructor, so the folder is removed here; AwaitPort has
    // already stopped the server before it throws.
    try {
        daemon_->AwaitPort(port_, 5000, "Dovecot", [this] { return Log(); });
    } catch (...) {
        RemoveFolder();
        throw;
    }
}

DovecotServer::~DovecotServer() {
    // The server goes first, so its processes are gone before their folder is deleted under them.
    daemon_.reset();
    RemoveFolder();
}

void DovecotServer::RemoveFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; such
    // failures are ignored.
    std::filesystem::remove_all(folder_, ec);
}

std::string DovecotServer::Log() const {
    return FileBytes(folder_ + "/dovecot.log");
}

} // namespace testsupport
