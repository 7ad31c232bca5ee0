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

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = std::string(ST_SOURCE_DIR) + "/tests/support/smtp_server.py";
    // Built before the fork: the child only calls what is safe there.
    std::vector<const char*> argv{ST_SYSTEM_PYTHON, script.c_str(), "--out", folder_.c_str()};
    for (const std::string& a : extraArgs)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(ST_SYSTEM_PYTHON, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];

    // The first line says where it listens.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("SMTP test server did not start (is python3-aiosmtpd installed?)");
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

RealSmtpServer::~RealSmtpServer() {
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    if (pid_ > 0) {
        // Give it a moment to stop by itself, then make sure.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(20000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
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
