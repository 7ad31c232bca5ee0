/*
 * Runs smtp_server.py under the system Python as a PortChild, which reports the port the server
 * listens on, with one temporary folder per server for received messages and the auth log. Each
 * constructor only turns its arguments into command-line options for Start. Start makes the
 * folder, launches the child and records its port. The accessors read files from the folder by
 * name, so they return what has arrived at the moment of the call. The destructor ends the child
 * before it removes the folder.
 */
#include "support/real_server.h"

#include "support/temp_files.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

RealSmtpServer::RealSmtpServer() {
    Start({});
}

RealSmtpServer::RealSmtpServer(const std::string& user, const std::string& password) {
    Start({"--user", user, "--password", password});
}

RealSmtpServer::RealSmtpServer(const TlsOptions& tls) {
    std::vector<std::string> args{"--tls-cert", tls.cert, "--tls-key", tls.key};
    if (tls.implicitTls)
        args.push_back("--implicit");
    // The login options are added only when a user is set; an empty user means no AUTH credentials
    // are given to the server.
    if (!tls.user.empty())
        args.insert(args.end(), {"--user", tls.user, "--password", tls.password});
    Start(args);
}

RealSmtpServer::RealSmtpServer(const std::vector<std::string>& options) {
    Start(options);
}

void RealSmtpServer::Start(const std::vector<std::string>& extraArgs) {
    char tmpl[] = "/tmp/smtptest-server-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the server");
    folder_ = tmpl;

    const std::string script = std::string(ST_SOURCE_DIR) + "/tests/support/smtp_server.py";
    std::vector<std::string> argv{ST_SYSTEM_PYTHON, script, "--out", folder_};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The message passed here is the error a test sees when the server never reports its port.
    child_ = std::make_unique<PortChild>(
        argv, std::vector<std::string>{},
        "SMTP test server did not start (is python3-aiosmtpd installed?)");
    port_ = child_->Port();
}

RealSmtpServer::~RealSmtpServer() {
    child_.reset(); // stopped before its folder goes
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::string RealSmtpServer::Message(int n) const {
    return FileBytes(folder_ + "/" + std::to_string(n) + ".eml");
}

std::string RealSmtpServer::Envelope(int n) const {
    return FileBytes(folder_ + "/" + std::to_string(n) + ".json");
}

std::string RealSmtpServer::AuthLog() const {
    return FileBytes(folder_ + "/auth.log");
}

} // namespace testsupport
