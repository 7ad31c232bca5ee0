#include "support/ntlm_proxy.h"

#include "support/temp_files.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

NtlmTestProxy::NtlmTestProxy(const Options& o) {
    char tmpl[] = "/tmp/smtptest-ntlmproxy-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the NTLM proxy");
    folder_ = tmpl;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = std::string(ST_SOURCE_DIR) + "/tests/support/ntlm_proxy.py";
    const std::string log = folder_ + "/requests.log";
    std::vector<std::string> args{ST_SYSTEM_PYTHON, script,      "--user",   o.user,
                                  "--password",     o.password,  "--domain", o.domain,
                                  "--offer",        o.alsoOffer, "--log",    log};
    if (o.closeAfterChallenge)
        args.push_back("--close-after-challenge");
    // NTLM's MD4 lives in OpenSSL's legacy provider, which Python's hashlib loads only when
    // told to.
    const std::string conf = folder_ + "/openssl.cnf";
    std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nproviders = providers\n"
                           "[providers]\ndefault = on\nlegacy = on\n[on]\nactivate = 1\n";
    std::vector<std::string> env{"OPENSSL_CONF=" + conf};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("OPENSSL_CONF=", 0) != 0)
            env.emplace_back(*e);
    // Built before the fork: the child only calls what is safe there.
    std::vector<const char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(ST_SYSTEM_PYTHON, const_cast<char* const*>(argv.data()),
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
        throw std::runtime_error("NTLM test proxy did not start (is python3-ntlm-auth installed?)");
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

NtlmTestProxy::~NtlmTestProxy() {
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    if (pid_ > 0) {
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1;
            else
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

std::string NtlmTestProxy::Log() const {
    return FileBytes(folder_ + "/requests.log");
}

} // namespace testsupport
