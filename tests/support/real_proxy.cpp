/*
 * Starts one real proxy daemon, or for SshDynamic an sshd and an ssh client, inside a temporary
 * folder the constructor makes, and tears it all down again. The constructor picks a Start* method
 * by kind. Each one writes a config file into the folder, sets port_ (and for Dante also
 * blockedPort_ and log_), and hands an argv to Start, which keeps one DaemonProcess per daemon and
 * waits until it listens. Stop destroys the daemons newest first and then removes the folder; both
 * the destructor and a failed constructor call it. Kinds that need a changed /etc or /run wrap
 * their daemon in unshare --mount with a shell script that mounts first and then execs the daemon.
 */
#include "support/real_proxy.h"

#include "support/daemon_process.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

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

} // namespace

// Checks in the order the constructor would trip over: the binaries first, then root, then whether
// unshare can really make a mount namespace, by running `true` in one, since being root alone may
// not be enough. Dante and Tinyproxy need only their binary.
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
    // Reached only for a value outside the enumerators.
    return "unknown proxy";
}

RealProxy::RealProxy(Kind kind, std::uint16_t allowedPort, const std::string& password) {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the new folder's name afterwards.
    char tmpl[] = "/tmp/smtptest-proxy-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the proxy");
    folder_ = tmpl;
    ::chmod(folder_.c_str(), 0755);
    try {
        switch (kind) {
        case Kind::Dante:
        case Kind::DanteLogin:
            StartDante(kind == Kind::DanteLogin, password);
            break;
        case Kind::Tinyproxy:
        case Kind::TinyproxyBasic:
            StartTinyproxy(kind == Kind::TinyproxyBasic, allowedPort, password);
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

// A second call does nothing, because daemons_ is then empty and folder_ is cleared.
void RealProxy::Stop() {
    // Last started first: the ssh client before the sshd it talks to.
    while (!daemons_.empty())
        daemons_.pop_back();
    if (!folder_.empty()) {
        std::error_code ec;
        // The error_code overload keeps a missing or half-removed folder from throwing out of the
        // destructor.
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

void RealProxy::Start(const std::vector<std::string>& argv, std::uint16_t port,
                      const std::string& log) {
    // The daemon joins daemons_ before its port is awaited, so if AwaitPort throws, Stop still
    // ends it.
    daemons_.push_back(std::make_unique<DaemonProcess>(argv, log, 3000));
    daemons_.back()->AwaitPort(port, 10000, "proxy");
}

// log_ is never set for SshDynamic, so Log gives an empty string there instead of reading a file.
std::string RealProxy::Log() const {
    return log_.empty() ? "" : FileBytes(log_);
}

void RealProxy::StartDante(bool login, const std::string& password) {
    // port_ is only free at this moment, while blockedPort_ stays bound without listening for the
    // rest of the program. The block rule for it comes before the loopback pass rule, so that one
    // port is refused while other loopback targets pass, and every other target meets the final
    // block.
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
    WriteDaemonFile(conf, c.str());
    if (!login) {
        Start({"/usr/sbin/danted", "-f", conf, "-N", "1"}, port_, log);
        return;
    }
    // The test account lives only in danted's own view of /etc/passwd and /etc/shadow.
    const std::string passwd = folder_ + "/passwd";
    const std::string shadow = folder_ + "/shadow";
    // The hash becomes the second field of the test account's shadow line.
    const std::string hash = CommandOutput("openssl passwd -6 '" + password + "'");
    // The test account is appended to a copy of the machine's passwd, so existing users such as
    // nobody, named in user.unprivileged, still resolve inside the namespace.
    WriteDaemonFile(passwd, FileBytes("/etc/passwd") + kUser +
                                ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n");
    // Mode 0640 keeps the shadow copy from being world-readable, even though the folder is 0755.
    WriteDaemonFile(shadow, FileBytes("/etc/shadow") + kUser + ":" + hash + ":19000:0:99999:7:::\n",
                    0640);
    // The bind mounts exist only in the namespace unshare makes, so only this shell and the danted
    // it execs see the copies. exec replaces the shell, so no extra shell process sits between.
    const std::string script = "mount --bind " + passwd + " /etc/passwd && mount --bind " + shadow +
                               " /etc/shadow && exec /usr/sbin/danted -f " + conf + " -N 1";
    Start({"unshare", "--mount", "sh", "-c", script}, port_, log);
}

void RealProxy::StartTinyproxy(bool basic, std::uint16_t allowedPort, const std::string& password) {
    port_ = FreePortForServer();
    const std::string conf = folder_ + "/tinyproxy.conf";
    const std::string log = folder_ + "/tinyproxy.log";
    log_ = log;
    std::ostringstream c;
    // ConnectPort limits CONNECT tunnels to allowedPort. The pid file goes into the folder rather
    // than a system path.
    c << "Port " << port_ << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 20\n"
      << "Allow 127.0.0.1\n"
      << "ConnectPort " << allowedPort << "\n"
      << "PidFile \"" << folder_ << "/tinyproxy.pid\"\n";
    if (basic)
        c << "BasicAuth " << kUser << " " << password << "\n";
    WriteDaemonFile(conf, c.str());
    Start({"/usr/bin/tinyproxy", "-d", "-c", conf}, port_, log);
}

void RealProxy::StartSsh() {
    const std::string hostKey = folder_ + "/host_key";
    const std::string clientKey = folder_ + "/client_key";
    // Both keys have an empty passphrase so that ssh under BatchMode never prompts. The && runs
    // the second ssh-keygen only when the first succeeds.
    CommandOutput("ssh-keygen -q -t ed25519 -N '' -f " + hostKey +
                  " && ssh-keygen -q -t ed25519 -N '' -f " + clientKey);
    WriteDaemonFile(folder_ + "/authorized_keys", FileBytes(clientKey + ".pub"));
    const std::uint16_t sshPort = FreePortForServer();
    std::ostringstream c;
    // StrictModes no makes sshd accept an authorized_keys file whose owner and modes in this
    // temporary folder it would otherwise check. Only key logins are possible, and root may log in
    // only with a key.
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
    WriteDaemonFile(conf, c.str());
    const std::string sshdLog = folder_ + "/sshd.log";
    // sshd insists on its privilege separation folder under /run: give it a private /run.
    const std::string script = "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec "
                               "/usr/sbin/sshd -D -e -f " +
                               conf;
    // sshd must be listening before the client starts, so that ssh -D has something to connect to.
    Start({"unshare", "--mount", "sh", "-c", script}, sshPort, sshdLog);

    // This is the client's SOCKS port, the one Port() reports. With ExitOnForwardFailure, ssh
    // exits if it cannot bind the port, so AwaitPort fails instead of waiting.
    port_ = FreePortForServer();
    const std::string log = folder_ + "/ssh.log";
    // -F /dev/null ignores any user ssh configuration. StrictHostKeyChecking=no together with a
    // /dev/null known-hosts file accepts the fresh host key without recording it anywhere. -N runs
    // no remote command and only forwards.
    Start({"/usr/bin/ssh",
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
          port_, log);
}

} // namespace testsupport
