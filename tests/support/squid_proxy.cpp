#include "support/squid_proxy.h"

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

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0644);
}

std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run: " + cmd);
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    if (::pclose(p) != 0)
        throw std::runtime_error("command failed: " + cmd);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool Listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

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
        WriteFile(folder_ + "/basic.pw",
                  std::string(kBasicUser) + ":" +
                      Capture("openssl passwd -apr1 '" + std::string(kPassword) + "'") + "\n");
        c << "auth_param basic program " << kHelpers << "/basic_ncsa_auth " << folder_
          << "/basic.pw\n"
          << "auth_param basic children 1 startup=1 idle=1\n"
          << "auth_param basic realm " << kRealm << "\n";
    }
    if (o.digest) {
        // user:realm:MD5(user:realm:password), the form the helper reads with -c.
        const std::string user = kDigestUser;
        const std::string ha1 = Capture("printf '%s' '" + user + ":" + kRealm + ":" + kPassword +
                                        "' | openssl md5 -r | cut -d' ' -f1");
        WriteFile(folder_ + "/digest.pw", user + ":" + kRealm + ":" + ha1 + "\n");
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
    WriteFile(conf, c.str());

    const std::string log = folder_ + "/squid.out";
    const auto started = std::chrono::steady_clock::now();
    const std::string confArg = conf;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // -N: in the foreground, without the daemon's restarting parent.
        ::execl(kSquid, kSquid, "-N", "-f", confArg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    for (int i = 0; i < 1000; ++i) {
        if (Listening(port_)) {
            startupMs_ = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
            return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string why = FileBytes(log) + FileBytes(folder_ + "/cache.log");
            Stop();
            throw std::runtime_error("squid did not start: " + why);
        }
        ::usleep(20000);
    }
    const std::string why = FileBytes(folder_ + "/cache.log");
    Stop();
    throw std::runtime_error("squid does not listen: " + why);
}

SquidProxy::~SquidProxy() {
    Stop();
}

std::string SquidProxy::AccessLog() const {
    return FileBytes(folder_ + "/access.log");
}

void SquidProxy::Stop() {
    if (pid_ > 0) {
        // Squid takes about three seconds over a graceful stop; nothing of it is kept, so the
        // whole group (Squid and its helpers) is killed at once.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

} // namespace testsupport
