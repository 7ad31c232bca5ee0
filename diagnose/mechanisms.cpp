#include "diagnose/mechanisms.h"

namespace diagnose {

namespace {

using smtp::TSmtpAuthType;

constexpr Mechanism kMechanisms[] = {
    {"PLAIN", TSmtpAuthType::smtpAuthPlain, "smtpAuthPlain", "plain", true},
    {"LOGIN", TSmtpAuthType::smtpAuthLogin, "smtpAuthLogin", "login", true},
    {"CRAM-MD5", TSmtpAuthType::smtpAuthCramMD5, "smtpAuthCramMD5", "cram-md5", false},
    {"CRAM-SHA1", TSmtpAuthType::smtpAuthCramSha1, "smtpAuthCramSha1", "cram-sha1", false},
    {"NTLM", TSmtpAuthType::smtpAuthNtlm, "smtpAuthNtlm", "ntlm", false},
};

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

std::span<const Mechanism> Mechanisms() {
    return kMechanisms;
}

const Mechanism* FindMechanism(std::string_view name) {
    for (const Mechanism& m : kMechanisms)
        if (SameName(m.name, name))
            return &m;
    return nullptr;
}

} // namespace diagnose
