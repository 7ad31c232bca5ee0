/*
 * Holds the table of mechanisms the client speaks and three lookups over it: a name search in any
 * case, a rank taken from a row's place in the table, and which secret a row still lacks. The
 * ranks come from row order, so reordering rows changes recommendations.
 */
#include "diagnose/mechanisms.h"

namespace diagnose {

namespace {

using smtp::TSmtpAuthType;

// The order on TLS that verified (see Preference): SCRAM, a bearer token, the password
// mechanisms that send it, then the challenge-response ones.
constexpr Mechanism kMechanisms[] = {
    {"SCRAM-SHA-256", TSmtpAuthType::smtpAuthScramSha256, nullptr, "scram-sha-256", false, false},
    {"SCRAM-SHA-1", TSmtpAuthType::smtpAuthScramSha1, nullptr, "scram-sha-1", false, false},
    {"OAUTHBEARER", TSmtpAuthType::smtpAuthOAuthBearer, nullptr, "oauthbearer", true, true},
    {"XOAUTH2", TSmtpAuthType::smtpAuthXOAuth2, nullptr, "xoauth2", true, true},
    {"PLAIN", TSmtpAuthType::smtpAuthPlain, "smtpAuthPlain", "plain", true, false},
    {"LOGIN", TSmtpAuthType::smtpAuthLogin, "smtpAuthLogin", "login", true, false},
    {"CRAM-MD5", TSmtpAuthType::smtpAuthCramMD5, "smtpAuthCramMD5", "cram-md5", false, false},
    {"CRAM-SHA1", TSmtpAuthType::smtpAuthCramSha1, "smtpAuthCramSha1", "cram-sha1", false, false},
    {"NTLM", TSmtpAuthType::smtpAuthNtlm, "smtpAuthNtlm", "ntlm", false, false},
};

// Only ASCII a-z are folded to upper case; other bytes must match exactly.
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

int Preference(const Mechanism& m, bool verifiedTls) {
    // The index comes from pointer arithmetic, so `m` must be a row of kMechanisms itself, not a
    // copy.
    const int row = static_cast<int>(&m - kMechanisms);
    // Without verified TLS, secret-sending rows fall behind all others: PLAIN (row 4) becomes 104,
    // after NTLM at 8.
    return !verifiedTls && m.sendsPassword ? 100 + row : row;
}

const char* MissingSecret(const Mechanism& m, std::string_view password, std::string_view token) {
    if (m.usesToken)
        return token.empty() ? "an OAuth access token" : nullptr;
    const bool scram =
        m.type == TSmtpAuthType::smtpAuthScramSha1 || m.type == TSmtpAuthType::smtpAuthScramSha256;
    // SCRAM always needs the password; the other mechanisms need it only when a token was given.
    return password.empty() && (scram || !token.empty()) ? "the password" : nullptr;
}

} // namespace diagnose
