/*
 * Runs the Python NTLM proxy as a PortChild, giving it a fresh temporary folder that holds its
 * request log and its own OpenSSL configuration. The child's announced port is kept, and Log reads
 * back the file that was named with --log. The destructor stops the child and then deletes the
 * folder.
 */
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
    // mkdtemp overwrites the XXXXXX in place, so on success tmpl holds the path of the folder it
    // created.
    char tmpl[] = "/tmp/smtptest-ntlmproxy-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("cannot make a folder for the NTLM proxy");
    folder_ = tmpl;
    const std::string script = std::string(ST_SOURCE_DIR) + "/tests/support/ntlm_proxy.py";
    const std::string log = folder_ + "/requests.log";
    // Each option is followed by its value. alsoOffer is passed even when it is empty, so the
    // script always gets a value after --offer.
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
    // Because env is not empty, PortChild runs the script with exactly this list. Ours comes first
    // and any inherited OPENSSL_CONF is dropped, so only the file written above takes effect.
    std::vector<std::string> env{"OPENSSL_CONF=" + conf};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("OPENSSL_CONF=", 0) != 0)
            env.emplace_back(*e);
    child_ = std::make_unique<PortChild>(
        args, env, "NTLM test proxy did not start (is python3-ntlm-auth installed?)");
    port_ = child_->Port();
}

NtlmTestProxy::~NtlmTestProxy() {
    child_.reset(); // stopped before its folder goes
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(folder_, ec);
}

std::string NtlmTestProxy::Log() const {
    return FileBytes(folder_ + "/requests.log");
}

} // namespace testsupport
