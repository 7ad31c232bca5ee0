#include "support/oauth_server.h"

#include "support/temp_files.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

constexpr const char* kNode = "/usr/bin/node";
constexpr const char* kPackage = "smtp-server@3.21.7";

// Installs the package once; a lock keeps parallel tests from installing over each other.
void EnsurePackage(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string marker = dir + "/node_modules/smtp-server/package.json";
    const int lock = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + dir);
    if (!std::filesystem::exists(marker)) {
        const std::string cmd = "npm install --prefix '" + dir + "' --no-audit --no-fund " +
                                kPackage + " >'" + dir + "/npm.log' 2>&1";
        const int rc = std::system(cmd.c_str());
        if (rc != 0 || !std::filesystem::exists(marker)) {
            ::close(lock);
            throw std::runtime_error("npm could not install " + std::string(kPackage) + ": " +
                                     FileBytes(dir + "/npm.log"));
        }
    }
    ::close(lock);
}

} // namespace

std::string NodePackagesDir() {
    if (const char* dir = std::getenv("SMTPTEST_NODE_DIR"); dir && *dir)
        return dir;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/root") + "/.cache/smtptest-node";
}

NodeOAuthServer::NodeOAuthServer(const std::string& user, const std::string& token) {
    if (::access(kNode, X_OK) != 0)
        throw std::runtime_error("Node.js is missing: install nodejs and npm (scripts/setup.sh)");
    const std::string packages = NodePackagesDir();
    EnsurePackage(packages);
    char tmpl[] = "/tmp/smtptest-oauth-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the OAuth server");
    folder_ = tmpl;

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = std::string(ST_SOURCE_DIR) + "/tests/support/oauth_smtp_server.js";
    const std::string nodePath = "NODE_PATH=" + packages + "/node_modules";
    std::vector<const char*> argv{kNode,           script.c_str(), "--out",
                                  folder_.c_str(), "--user",       user.c_str(),
                                  "--token",       token.c_str(),  nullptr};
    std::vector<const char*> envp{nodePath.c_str(), "PATH=/usr/bin:/bin", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(kNode, const_cast<char* const*>(argv.data()),
                 const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("the Node.js OAuth server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

NodeOAuthServer::~NodeOAuthServer() {
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    if (pid_ > 0) {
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

std::string NodeOAuthServer::Message(int n) const {
    return FileBytes(folder_ + "/" + std::to_string(n) + ".eml");
}

std::string NodeOAuthServer::AuthLog() const {
    return FileBytes(folder_ + "/auth.log");
}

} // namespace testsupport
