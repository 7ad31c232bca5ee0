/*
 * Starts the Node.js SMTP test servers. Both constructors check that node can be run, make sure
 * the smtp-server package is in the shared cache folder, create their own temporary folder, and
 * run a script as a PortChild with NODE_PATH set to the cache's node_modules. The scripts write
 * into that folder, and the accessors read it back. The destructors stop the child before they
 * remove the folder. The cache folder comes from NodePackagesDir and is shared by all tests, so
 * installing into it is guarded by a file lock.
 */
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
// This pinned version is what npm is told to install.
constexpr const char* kPackage = "smtp-server@3.21.7";

// Installs the package once; a lock keeps parallel tests from installing over each other.
void EnsurePackage(const std::string& dir) {
    // The folder is created first because the lock file lives inside it.
    std::filesystem::create_directories(dir);
    const std::string marker = dir + "/node_modules/smtp-server/package.json";
    // The exclusive flock covers both the check for the marker and the install. A second test
    // blocks here until the first is done, then finds the marker and skips npm.
    const int lock = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + dir);
    if (!std::filesystem::exists(marker)) {
        // The folder is single-quoted for the shell. All npm output goes to npm.log so that a
        // failure can quote it.
        const std::string cmd = "npm install --prefix '" + dir + "' --no-audit --no-fund " +
                                kPackage + " >'" + dir + "/npm.log' 2>&1";
        const int rc = std::system(cmd.c_str());
        // Both the exit status and the marker must be right. A zero status without package.json
        // still counts as a failure.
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
    // An empty SMTPTEST_NODE_DIR counts as unset.
    if (const char* dir = std::getenv("SMTPTEST_NODE_DIR"); dir && *dir)
        return dir;
    const char* home = std::getenv("HOME");
    // When HOME is unset or empty, /root is used, giving /root/.cache/smtptest-node.
    return std::string(home && *home ? home : "/root") + "/.cache/smtptest-node";
}

NodeOAuthServer::NodeOAuthServer(const std::string& user, const std::string& token,
                                 bool startTlsFirst) {
    // Checked before any npm work, so a machine without node fails at once with this message.
    if (::access(kNode, X_OK) != 0)
        throw std::runtime_error("Node.js is missing: install nodejs and npm (scripts/setup.sh)");
    const std::string packages = NodePackagesDir();
    EnsurePackage(packages);
    char tmpl[] = "/tmp/smtptest-oauth-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the OAuth server");
    folder_ = tmpl;

    const std::string script = std::string(ST_SOURCE_DIR) + "/tests/support/oauth_smtp_server.js";
    const std::string nodePath = "NODE_PATH=" + packages + "/node_modules";
    // The child's environment is exactly these two entries; nothing else of ours is passed on.
    child_ = std::make_unique<PortChild>(
        std::vector<std::string>{kNode, script, "--out", folder_, "--user", user, "--token", token,
                                 "--starttls-first", startTlsFirst ? "1" : "0"},
        std::vector<std::string>{nodePath, "PATH=/usr/bin:/bin"},
        "the Node.js OAuth server did not start");
    port_ = child_->Port();
}

NodeOAuthServer::~NodeOAuthServer() {
    child_.reset(); // stopped before its folder goes
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

NodeSmtpServer::NodeSmtpServer(bool smtpUtf8) {
    if (::access(kNode, X_OK) != 0)
        throw std::runtime_error("Node.js is missing: install nodejs and npm (scripts/setup.sh)");
    const std::string packages = NodePackagesDir();
    EnsurePackage(packages);
    char tmpl[] = "/tmp/smtptest-node-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the Node.js server");
    folder_ = tmpl;
    const std::string script = std::string(ST_SOURCE_DIR) + "/tests/support/plain_smtp_server.js";
    child_ = std::make_unique<PortChild>(
        std::vector<std::string>{kNode, script, "--out", folder_, "--hide-smtputf8",
                                 smtpUtf8 ? "no" : "yes"},
        std::vector<std::string>{"NODE_PATH=" + packages + "/node_modules", "PATH=/usr/bin:/bin"},
        "the Node.js SMTP server did not start");
    port_ = child_->Port();
}

NodeSmtpServer::~NodeSmtpServer() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::string NodeOAuthServer::Message(int n) const {
    // n = 2 reads <folder>/2.eml.
    return FileBytes(folder_ + "/" + std::to_string(n) + ".eml");
}

std::string NodeOAuthServer::AuthLog() const {
    return FileBytes(folder_ + "/auth.log");
}

} // namespace testsupport
