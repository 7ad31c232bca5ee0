#include "support/real_proxy.h"

#include "support/scripted_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool Executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Output of a command run through the shell, without the final line end.
std::string Capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        if (::pclose(p) != 0)
            throw std::runtime_error("command failed: " + cmd);
    }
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

std::string RealProxy::Unavailable(Kind kind) {
    switch (kind) {
    case Kind::Dante:
        return Executable("/usr/sbin/danted") ? "" : "danted is not installed (dante-server)";
    case Kind::Tinyproxy:
    case Kind::TinyproxyBasic:
        return Executable("/usr/bin/tinyproxy") ? "" : "tinyproxy is not installed";
    case Kind::DanteLogin:
    case Kind::SshDynamic:
        if (kind == Kind::DanteLogin && !Executable("/usr/sbin/danted"))
            return "danted is not installed (dante-server)";
        if (kind == Kind::SshDynamic &&
            (!Executable("/usr/sbin/sshd") || !Executable("/usr/bin/ssh")))
            return "OpenSSH server or client is not installed";
        if (::geteuid() != 0)
            return "needs root for a private mount namespace";
        if (std::system("unshare --mount true >/dev/null 2>&1") != 0)
            return "private mount namespaces are not available here";
        return "";
    }
    return "unknown proxy";
}

RealProxy::RealProxy(Kind kind, std::uint16_t allowedPort) {
    char tmpl[] = "/tmp/smtptest-proxy-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the proxy");
    folder_ = tmpl;
    ::chmod(folder_.c_str(), 0755);
    try {
        switch (kind) {
        case Kind::Dante:
        case Kind::DanteLogin:
            StartDante(kind == Kind::DanteLogin);
            break;
        case Kind::Tinyproxy:
        case Kind::TinyproxyBasic:
            StartTinyproxy(kind == Kind::TinyproxyBasic, allowedPort);
            break;
        case Kind::SshDynamic:
            StartSsh();
            break;
        }
    } catch (...) {
        Stop();
        throw;
    }
}

RealProxy::~RealProxy() {
    Stop();
}

void RealProxy::Stop() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        const pid_t pid = *it;
        ::kill(-pid, SIGTERM);
        bool reaped = false;
        for (int i = 0; i < 150 && !reaped; ++i) {
            reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
            if (!reaped)
                ::usleep(20000);
        }
        // The group also holds the workers the daemon forked.
        ::kill(-pid, SIGKILL);
        if (!reaped)
            ::waitpid(pid, nullptr, 0);
    }
    pids_.clear();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

pid_t RealProxy::Spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    pids_.push_back(pid);
    return pid;
}

void RealProxy::WaitListening(std::uint16_t port, pid_t pid, const std::string& log) {
    for (int i = 0; i < 500; ++i) {
        if (Listening(port))
            return;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
            throw std::runtime_error("proxy did not start: " + ReadFile(log));
        }
        ::usleep(20000);
    }
    throw std::runtime_error("proxy does not listen: " + ReadFile(log));
}

std::string RealProxy::Log() const {
    return log_.empty() ? "" : ReadFile(log_);
}

void RealProxy::StartDante(bool login) {
    port_ = FreePortForServer();
    blockedPort_ = UnusedPort();
    const std::string conf = folder_ + "/danted.conf";
    const std::string log = folder_ + "/danted.log";
    log_ = log;
    std::ostringstream c;
    c << "logoutput: " << log << "\n"
      << "internal: 127.0.0.1 port = " << port_ << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\n"
      << "socksmethod: " << (login ? "username" : "none") << "\n"
      << "user.privileged: root\n"
      << "user.unprivileged: nobody\n"
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << blockedPort_ << " }\n"
      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: connect }\n"
      << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    WriteFile(conf, c.str());
    if (!login) {
        WaitListening(port_, Spawn({"/usr/sbin/danted", "-f", conf, "-N", "1"}, log), log);
        return;
    }
    // The test account lives only in danted's own view of /etc/passwd and /etc/shadow.
    const std::string passwd = folder_ + "/passwd";
    const std::string shadow = folder_ + "/shadow";
    const std::string hash = Capture("openssl passwd -6 '" + std::string(kPassword) + "'");
    WriteFile(passwd,
              ReadFile("/etc/passwd") + kUser + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n");
    WriteFile(shadow, ReadFile("/etc/shadow") + kUser + ":" + hash + ":19000:0:99999:7:::\n", 0640);
    const std::string script = "mount --bind " + passwd + " /etc/passwd && mount --bind " + shadow +
                               " /etc/shadow && exec /usr/sbin/danted -f " + conf + " -N 1";
    WaitListening(port_, Spawn({"unshare", "--mount", "sh", "-c", script}, log), log);
}

void RealProxy::StartTinyproxy(bool basic, std::uint16_t allowedPort) {
    port_ = FreePortForServer();
    const std::string conf = folder_ + "/tinyproxy.conf";
    const std::string log = folder_ + "/tinyproxy.log";
    log_ = log;
    std::ostringstream c;
    c << "Port " << port_ << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 20\n"
      << "Allow 127.0.0.1\n"
      << "ConnectPort " << allowedPort << "\n"
      << "PidFile \"" << folder_ << "/tinyproxy.pid\"\n";
    if (basic)
        c << "BasicAuth " << kUser << " " << kPassword << "\n";
    WriteFile(conf, c.str());
    WaitListening(port_, Spawn({"/usr/bin/tinyproxy", "-d", "-c", conf}, log), log);
}

void RealProxy::StartSsh() {
    const std::string hostKey = folder_ + "/host_key";
    const std::string clientKey = folder_ + "/client_key";
    Capture("ssh-keygen -q -t ed25519 -N '' -f " + hostKey +
            " && ssh-keygen -q -t ed25519 -N '' -f " + clientKey);
    WriteFile(folder_ + "/authorized_keys", ReadFile(clientKey + ".pub"));
    const std::uint16_t sshPort = FreePortForServer();
    std::ostringstream c;
    c << "ListenAddress 127.0.0.1:" << sshPort << "\n"
      << "HostKey " << hostKey << "\n"
      << "AuthorizedKeysFile " << folder_ << "/authorized_keys\n"
      << "StrictModes no\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "UsePAM no\n"
      << "PermitRootLogin prohibit-password\n"
      << "AllowTcpForwarding yes\n"
      << "PidFile " << folder_ << "/sshd.pid\n";
    const std::string conf = folder_ + "/sshd_config";
    WriteFile(conf, c.str());
    const std::string sshdLog = folder_ + "/sshd.log";
    // sshd insists on its privilege separation folder under /run: give it a private /run.
    const std::string script = "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec "
                               "/usr/sbin/sshd -D -e -f " +
                               conf;
    WaitListening(sshPort, Spawn({"unshare", "--mount", "sh", "-c", script}, sshdLog), sshdLog);

    port_ = FreePortForServer();
    const std::string log = folder_ + "/ssh.log";
    WaitListening(port_,
                  Spawn({"/usr/bin/ssh",
                         "-N",
                         "-F",
                         "/dev/null",
                         "-D",
                         "127.0.0.1:" + std::to_string(port_),
                         "-i",
                         clientKey,
                         "-p",
                         std::to_string(sshPort),
                         "-o",
                         "BatchMode=yes",
                         "-o",
                         "IdentitiesOnly=yes",
                         "-o",
                         "StrictHostKeyChecking=no",
                         "-o",
                         "UserKnownHostsFile=/dev/null",
                         "-o",
                         "ExitOnForwardFailure=yes",
                         "root@127.0.0.1"},
                        log),
                  log);
}

} // namespace testsupport
