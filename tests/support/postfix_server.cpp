/*
 * Builds and runs a private Postfix instance. It gets the unpacked package tree from a script,
 * writes main.cf and master.cf into a fresh temporary folder, starts "postfix start-fg" under a
 * DaemonProcess and waits for the smtpd port. The master's pid is read from the queue's pid file,
 * because the master leaves the starter's process group. Teardown therefore resets the
 * DaemonProcess, signals the master's group and then removes the folder, and the constructor's
 * failure path uses the same order. Messages on hold are listed by modification time and read with
 * the package's own postcat.
 */
#include "support/postfix_server.h"

#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Postfix runs its daemons as these; a machine without the package lacks them.
void GiveToPostfix(const std::string& path) {
    // Without a postfix user nothing is changed; a failed chown throws.
    if (const passwd* pw = ::getpwnam("postfix"))
        if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + path + " to postfix");
}

} // namespace

PostfixServer::PostfixServer(bool smtpUtf8) {
    // The check comes before any work, so without root nothing is fetched or created.
    if (::geteuid() != 0)
        throw std::runtime_error("Postfix needs root to start");
    // Unpacks the package when the cache lacks it, and adds the users its daemons run as.
    root_ = CommandOutput("bash '" + std::string(ST_SOURCE_DIR) + "/scripts/fetch_postfix.sh'");
    char tmpl[] = "/tmp/smtptest-postfix-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for Postfix");
    folder_ = tmpl;
    // Its daemons, running as postfix, walk through it.
    ::chmod(folder_.c_str(), 0755);
    // Only data is handed to postfix; conf and queue stay with the creating user.
    for (const char* sub : {"/conf", "/queue", "/data"})
        std::filesystem::create_directories(folder_ + sub);
    GiveToPostfix(folder_ + "/data");
    port_ = FreePortForServer();

    // lib serves as the daemon and shared-library directory and as LD_LIBRARY_PATH for the start
    // command.
    const std::string lib = root_ + "/usr/lib/postfix";
    // The config, queue and data directories point into the temporary folder, and the program
    // directories point into the unpacked tree. smtpd listens on IPv4 loopback only, and
    // mynetworks lets loopback clients send to any address.
    WriteDaemonFile(folder_ + "/conf/main.cf",
                    "compatibility_level = 3.6\n"
                    "config_directory = " +
                        folder_ + "/conf\nqueue_directory = " + folder_ +
                        "/queue\ndata_directory = " + folder_ + "/data\ndaemon_directory = " + lib +
                        "/sbin\ncommand_directory = " + root_ + "/usr/sbin\nmeta_directory = " +
                        root_ + "/etc/postfix\nshlib_directory = " + lib +
                        "\n"
                        "mail_owner = postfix\nsetgid_group = postdrop\n"
                        "myhostname = postfix.test\ninet_interfaces = 127.0.0.1\n"
                        "inet_protocols = ipv4\nmynetworks = 127.0.0.0/8\n"
                        "smtputf8_enable = " +
                        (smtpUtf8 ? "yes" : "no") +
                        "\n"
                        // Every message stays on hold in the queue: nothing is delivered.
                        "smtpd_recipient_restrictions = check_recipient_access static:HOLD, "
                        "permit\n"
                        "maillog_file = " +
                        folder_ + "/maillog\nmaillog_file_prefixes = " + folder_ +
                        "\n"
                        // The daemons find the package's own libraries through it.
                        "import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C "
                        "LD_LIBRARY_PATH\n"
                        "alias_maps =\nalias_database =\n");
    WriteDaemonFile(folder_ + "/conf/master.cf", "127.0.0.1:" + std::to_string(port_) +
                                                     " inet n - n - - smtpd\n"
                                                     "pickup unix n - n 60 1 pickup\n"
                                                     "cleanup unix n - n - 0 cleanup\n"
                                                     "qmgr unix n - n 300 1 qmgr\n"
                                                     "rewrite unix - - n - - trivial-rewrite\n"
                                                     "bounce unix - - n - 0 bounce\n"
                                                     "defer unix - - n - 0 bounce\n"
                                                     "trace unix - - n - 0 bounce\n"
                                                     "verify unix - - n - 1 verify\n"
                                                     "proxymap unix - - n - - proxymap\n"
                                                     "error unix - - n - - error\n"
                                                     "retry unix - - n - - error\n"
                                                     "anvil unix - - n - 1 anvil\n"
                                                     "scache unix - - n - 1 scache\n"
                                                     "postlog unix-dgram n - n - 1 postlogd\n");
    // env sets LD_LIBRARY_PATH for the postfix command, and main.cf's import_environment passes it
    // on to the daemons.
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"/usr/bin/env", "LD_LIBRARY_PATH=" + lib,
                                 root_ + "/usr/sbin/postfix", "-c", folder_ + "/conf", "start-fg"},
        folder_ + "/daemon.out", 3000);
    try {
        // MailLog is passed as a callable, so the log is read only if AwaitPort calls it.
        daemon_->AwaitPort(port_, 15000, "postfix", [this] { return MailLog(); });
        // atol turns a missing or non-numeric pid file into 0, which StopMaster treats as nothing
        // to stop.
        masterPid_ =
            static_cast<pid_t>(std::atol(FileBytes(folder_ + "/queue/pid/master.pid").c_str()));
    } catch (...) {
        // The same order as the destructor: the starter, then the master's group, then the folder.
        daemon_.reset();
        StopMaster();
        RemoveFolder();
        throw;
    }
}

PostfixServer::~PostfixServer() {
    daemon_.reset();
    StopMaster();
    RemoveFolder();
}

void PostfixServer::StopMaster() {
    if (masterPid_ <= 0)
        return;
    ::kill(-masterPid_, SIGTERM);
    for (int i = 0; i < 60 && ::kill(masterPid_, 0) == 0; ++i)
        ::usleep(50000);
    ::kill(-masterPid_, SIGKILL);
    // Resetting the pid makes a later StopMaster do nothing.
    masterPid_ = -1;
}

void PostfixServer::RemoveFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, including from the destructor.
    std::filesystem::remove_all(folder_, ec);
}

std::vector<std::string> PostfixServer::QueueFiles() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    std::error_code ec;
    // Messages are on hold because main.cf's restriction sets HOLD. With ec, a missing hold folder
    // just gives an empty list.
    for (const auto& e : std::filesystem::directory_iterator(folder_ + "/queue/hold", ec))
        found.emplace_back(e.last_write_time(), e.path().string());
    // Pairs sort by write time first, and by path when two times are equal.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found)
        paths.push_back(std::move(f.second));
    return paths;
}

std::string PostfixServer::Postcat(const std::string& options, const std::string& queueFile) const {
    // options are inserted unquoted so that one string can carry several flags; the paths are
    // single-quoted.
    return CommandOutput("LD_LIBRARY_PATH='" + root_ + "/usr/lib/postfix' '" + root_ +
                         "/usr/sbin/postcat' -c '" + folder_ + "/conf' " + options + " '" +
                         queueFile + "'");
}

std::string PostfixServer::MailLog() const {
    return FileBytes(folder_ + "/maillog");
}

} // namespace testsupport
