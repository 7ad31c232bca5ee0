/*
 * Runs the system's exim as a test server in a throwaway folder under /tmp, which needs root.
 * Start writes the spool, log and SASL folders, a SASL password database, optional TLS files and
 * an optional maildir store, then one configuration with the caller's authenticator sections, and
 * launches the daemon through DaemonProcess with a 3 s grace period. Folders the daemon writes or
 * reads after it drops root are handed to its own user. The three constructors differ only in what
 * they pass to Start; StoredMessages lists what the store received.
 */
#include "support/exim_server.h"

#include "support/daemon_process.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr const char* kExim = "/usr/sbin/exim4";
constexpr const char* kSaslPasswd = "/usr/sbin/saslpasswd2";

// Gives the folder to exim's own user, which the daemon runs as after start-up.
void HandToExim(const std::string& path) {
    // When the exim user does not exist the path is left as it is; a failed chown throws.
    if (const passwd* pw = ::getpwnam("Debian-exim"))
        if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + path + " to exim");
}

void AddSaslUser(const std::string& db, const std::string& user, const std::string& password) {
    // The database path and the user are put in single quotes in the shell command; the password
    // goes to the command's standard input rather than its arguments.
    const std::string cmd = std::string(kSaslPasswd) + " -p -c -f '" + db + "' -u " +
                            EximServer::kEximHostName + " '" + user + "'";
    FILE* p = ::popen(cmd.c_str(), "w");
    if (!p)
        throw std::runtime_error("cannot run saslpasswd2");
    std::fwrite(password.data(), 1, password.size(), p);
    if (::pclose(p) != 0)
        throw std::runtime_error("saslpasswd2 failed");
}

} // namespace

bool EximServer::Available() {
    // Root is required because the folders are given to another user with chown.
    return ::access(kExim, X_OK) == 0 && ::access(kSaslPasswd, X_OK) == 0 && ::geteuid() == 0;
}

EximServer::EximServer(const std::string& authenticators,
                       const std::vector<std::pair<std::string, std::string>>& saslUsers)
    : EximServer(authenticators, saslUsers, Tls{}) {}

EximServer::EximServer(const std::string& authenticators,
                       const std::vector<std::pair<std::string, std::string>>& saslUsers,
                       const Tls& tls) {
    Start(authenticators, saslUsers, tls, nullptr);
}

EximServer::EximServer(const Store& store) {
    // A store server has no authenticators and no SASL users.
    Start("", {}, Tls{}, &store);
}

void EximServer::Start(const std::string& authenticators,
                       const std::vector<std::pair<std::string, std::string>>& saslUsers,
                       const Tls& tls, const Store* store) {
    char tmpl[] = "/tmp/smtptest-exim-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for exim");
    folder_ = tmpl;
    ::chmod(folder_.c_str(), 0755);
    for (const char* sub : {"/spool", "/log"}) {
        std::filesystem::create_directories(folder_ + sub);
        HandToExim(folder_ + sub);
    }
    std::filesystem::create_directories(folder_ + "/sasl");
    std::ofstream(folder_ + "/sasl/exim.conf") << "pwcheck_method: auxprop\n"
                                                  "auxprop_plugin: sasldb\n"
                                                  "sasldb_path: "
                                               << folder_ << "/sasl/sasldb2\n";
    for (const auto& [user, password] : saslUsers)
        AddSaslUser(folder_ + "/sasl/sasldb2", user, password);
    // The database exists only when at least one user was added, so the chmod is skipped
    // otherwise.
    if (!saslUsers.empty())
        ::chmod((folder_ + "/sasl/sasldb2").c_str(), 0644);

    port_ = FreePortForServer();
    // exim reads its certificate as its own user, after dropping root.
    std::string tlsLines = "tls_advertise_hosts =\n";
    if (!tls.cert.empty()) {
        std::filesystem::copy_file(tls.cert, folder_ + "/tls.pem");
        std::filesystem::copy_file(tls.key, folder_ + "/tls.key");
        HandToExim(folder_ + "/tls.pem");
        HandToExim(folder_ + "/tls.key");
        tlsLines = "tls_advertise_hosts = *\ntls_certificate = " + folder_ +
                   "/tls.pem\ntls_privatekey = " + folder_ + "/tls.key\n";
        // With implicitTls the listening port speaks TLS from the first byte instead of offering
        // STARTTLS.
        if (tls.implicitTls)
            tlsLines += "tls_on_connect_ports = " + std::to_string(port_) + "\n";
    }
    std::string storeMain, storeSections;
    if (store) {
        std::filesystem::create_directories(folder_ + "/maildir");
        HandToExim(folder_ + "/maildir");
        // An empty host list turns SMTPUTF8 off; "*" offers it to every client.
        storeMain = std::string("smtputf8_advertise_hosts = ") + (store->smtpUtf8 ? "*" : "") +
                    "\nlog_selector = +received_recipients\n";
        // Every recipient is accepted and delivered to one maildir, owned by the exim user and
        // readable by the test.
        storeSections = "begin routers\nstore:\n  driver = accept\n  transport = store\n"
                        "begin transports\nstore:\n  driver = appendfile\n  directory = " +
                        folder_ +
                        "/maildir\n  maildir_format\n  user = Debian-exim\n  mode = 0644\n";
    }
    const std::string conf = folder_ + "/exim.conf";
    std::ofstream(conf) << "primary_hostname = " << kEximHostName << "\n"
                        << "spool_directory = " << folder_ << "/spool\n"
                        << "log_file_path = " << folder_ << "/log/%slog\n"
                        << "local_interfaces = 127.0.0.1\n"
                        << "auth_advertise_hosts = "
                        << (tls.authOnlyAfterTls ? "${if eq{$tls_in_cipher}{}{}{*}}" : "*") << "\n"
                        << tlsLines << storeMain << "acl_smtp_rcpt = acl_check_rcpt\n"
                        << "keep_environment =\n"
                        << "add_environment = SASL_CONF_PATH=" << folder_ << "/sasl\n"
                        << "begin acl\n"
                        << "acl_check_rcpt:\n  accept\n"
                        << "begin authenticators\n"
                        << authenticators << "\n"
                        << storeSections;

    // The port is passed on the command line as well as used in tls_on_connect_ports, so both
    // agree on port_.
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{kExim, "-C", conf, "-bdf", "-oX", std::to_string(port_)},
        folder_ + "/daemon.out", 3000);
    try {
        daemon_->AwaitPort(port_, 5000, "exim", [this] { return MainLog(); });
    } catch (...) {
        RemoveFolder();
        throw;
    }
}

EximServer::~EximServer() {
    // The daemon is stopped before its spool and log folders are removed.
    daemon_.reset();
    RemoveFolder();
}

void EximServer::RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::string EximServer::MainLog() const {
    return FileBytes(folder_ + "/log/mainlog");
}

// Files in maildir/new, sorted by modification time, oldest first; equal times fall back to path
// order through the pair comparison.
std::vector<std::string> EximServer::StoredMessages() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    std::error_code ec;
    // With the error_code overload a missing maildir yields an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder_ + "/maildir/new", ec))
        found.emplace_back(e.last_write_time(), e.path().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found)
        paths.push_back(std::move(f.second));
    return paths;
}

} // namespace testsupport
