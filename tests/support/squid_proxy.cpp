#include "support/squid_proxy.h"

#include "support/daemon_process.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kHelpers = "/usr/lib/squid";

} // namespace

SquidProxy::SquidProxy(const Options& o) {
    if (::access(kSquid, X_OK) != 0)
        throw std::runtime_error("squid is not installed (Debian package squid)");
    char tmpl[] = "/tmp/smtptest-squid-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for squid");
    folder_ = tmpl;
    ::chmod(folder_.c_str(), 0755);
    // Squid started by root works as an unprivileged user, which must write its logs here.
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (nobody && ::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        throw std::runtime_error("cannot hand the squid folder to nobody");

    port_ = FreePortForServer();
    std::ostringstream c;
    c << "http_port 127.0.0.1:" << port_ << "\n"
      << "pid_filename " << folder_ << "/squid.pid\n"
      << "access_log stdio:" << folder_ << "/access.log\n"
      << "cache_log " << folder_ << "/cache.log\n"
      << "cache_store_log none\n"
      << "coredump_dir " << folder_ << "\n"
      << "netdb_filename none\n"
      << "pinger_enable off\n"
      << "cache deny all\n"
      << "shutdown_lifetime 0 seconds\n"
      << "client_persistent_connections " << (o.persistentConnections ? "on" : "off") << "\n";
    if (nobody)
        c << "cache_effective_user nobody\n";
    // The order of the schemes in the 407 follows this order; Basic comes first so that a
    // client that takes the first one offered would show.
    if (o.basic) {
        WriteDaemonFile(folder_ + "/basic.pw",
                        std::string(kBasicUser) + ":" +
                            CommandOutput("openssl passwd -apr1 '" + o.password + "'") + "\n");
        c << "auth_param basic program " << kHelpers << "/basic_ncsa_auth " << folder_
          << "/basic.pw\n"
          << "auth_param basic children 1 startup=1 idle=1\n"
          << "auth_param basic realm " << kRealm << "\n";
    }
    if (o.digest) {
        // user:realm:MD5(user:realm:password), the form the helper reads with -c.
        const std::string user = kDigestUser;
        const std::string ha1 = CommandOutput("printf '%s' '" + user + ":" + kRealm + ":" +
                                              o.password + "' | openssl md5 -r | cut -d' ' -f1");
        WriteDaemonFile(folder_ + "/digest.pw", user + ":" + kRealm + ":" + ha1 + "\n");
        c << "auth_param digest program " << kHelpers << "/digest_file_auth -c " << folder_
          << "/digest.pw\n"
          << "auth_param digest children 1 startup=1 idle=1\n"
          << "auth_param digest realm " << kRealm << "\n";
    }
    c << "acl smtp_port port " << o.allowedPort << "\n"
      << "acl CONNECT method CONNECT\n"
      << "acl login proxy_auth REQUIRED\n"
      << "http_access deny !CONNECT\n"
      << "http_access deny !smtp_port\n"
      << "http_access allow login\n"
      << "http_access deny all\n";
    const std::string conf = folder_ + "/squid.conf";
    WriteDaemonFile(conf, c.str());

    const auto started = std::chrono::steady_clock::now();
    // -N: in the foreground, without the daemon's restarting parent. Squid takes about three
    // seconds over a graceful stop; nothing of it is kept, so the whole group (Squid and its
    // helpers) is killed at once.
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{kSquid, "-N", "-f", conf},
                                              folder_ + "/squid.out", 0);
    try {
        daemon_->AwaitPort(port_, 20000, "squid",
                           [&] { return FileBytes(folder_ + "/cache.log"); });
    } catch (...) {
        Stop();
        throw;
    }
    startupMs_ = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
}

SquidProxy::~SquidProxy() {
    Stop();
}

std::string SquidProxy::AccessLog() const {
    return FileBytes(folder_ + "/access.log");
}

void SquidProxy::Stop() {
    daemon_.reset();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

} // namespace testsupport
