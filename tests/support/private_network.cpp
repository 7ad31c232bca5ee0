#include "support/private_network.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

int Threads() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

std::runtime_error Failure(const std::string& what) {
    return std::runtime_error("private network: " + what + ": " + std::strerror(errno));
}

void LoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Failure("socket");
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    if (!ok)
        throw Failure("bringing lo up");
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0644);
}

// A file the machine lacks is left out: creating it would touch the machine's /etc (the
// resolver's defaults then apply: files first, name servers on loopback).
void BindOver(const std::string& file, const char* target) {
    if (::access(target, F_OK) != 0 && std::string(target) != "/etc/hosts")
        return;
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        throw Failure(std::string("binding over ") + target);
}

} // namespace

std::string PrivateNetwork::Unavailable() {
    if (::geteuid() != 0)
        return "needs root for private network and mount namespaces";
    if (Threads() != 1)
        return "the test process runs other threads: it cannot change its namespaces";
    return "";
}

PrivateNetwork::PrivateNetwork(const std::string& hosts) {
    char tmpl[] = "/tmp/smtptest-netns-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw Failure("mkdtemp");
    folder_ = tmpl;
    ::chmod(folder_.c_str(), 0755);
    WriteFile(folder_ + "/hosts", "127.0.0.1 localhost\n::1 localhost\n" + hosts);
    // Port 53 on loopback is closed: a name the hosts file lacks fails at once, never reaching
    // the machine's own resolver.
    WriteFile(folder_ + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    WriteFile(folder_ + "/nsswitch.conf", "hosts: files dns\n");

    ownDir_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ownNet_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ownMounts_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (ownDir_ < 0 || ownNet_ < 0 || ownMounts_ < 0)
        throw Failure("opening the process's namespaces");
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        throw Failure("unshare");
    try {
        // Nothing mounted here may show on the machine.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw Failure("making mounts private");
        LoopbackUp();
        BindOver(folder_ + "/hosts", "/etc/hosts");
        BindOver(folder_ + "/resolv.conf", "/etc/resolv.conf");
        BindOver(folder_ + "/nsswitch.conf", "/etc/nsswitch.conf");
    } catch (...) {
        Return();
        throw;
    }
}

void PrivateNetwork::Return() {
    // Entering a mount namespace moves to its root folder: the test's folder is restored.
    ::setns(ownMounts_, CLONE_NEWNS);
    ::setns(ownNet_, CLONE_NEWNET);
    if (::fchdir(ownDir_) != 0)
        ::chdir("/");
}

PrivateNetwork::~PrivateNetwork() {
    // The private namespaces end with the last process in them.
    Return();
    ::close(ownDir_);
    ::close(ownMounts_);
    ::close(ownNet_);
    for (const char* name : {"/hosts", "/resolv.conf", "/nsswitch.conf"})
        ::unlink((folder_ + name).c_str());
    ::rmdir(folder_.c_str());
}

} // namespace testsupport
