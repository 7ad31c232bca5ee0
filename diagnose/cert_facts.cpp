/*
 * Turns the outcome of a TLS handshake into the report's TlsInfo: the version, the cipher, and the
 * received chain with the days each certificate has left. It also records whether the chain
 * verifies against the system's authorities and an optional CA file, and whether the leaf matches
 * the host in its A-label form.
 */
#include "diagnose/cert_facts.h"

#include "net/idna.h"
#include "net/ssl_wsocket.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace diagnose {

int DaysLeft(const std::string& validTo) {
    std::tm tm{};
    // The sscanf call needs all six fields; a date alone returns 0.
    if (std::sscanf(validTo.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    // std::tm counts years from 1900 and months from 0. timegm then reads the fields as UTC.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const double seconds = std::difftime(::timegm(&tm), std::time(nullptr));
    // 4.9 days left read "5 days"; 1.2 days past "1 day ago", 0.2 days past too.
    if (seconds >= 0)
        return static_cast<int>(std::ceil(seconds / 86400));
    // The max(1, ...) keeps a certificate that ended minutes ago at -1 instead of 0, so it never
    // reads as still valid.
    return -std::max(1, static_cast<int>(-seconds / 86400));
}

void KeepTls(TlsInfo& tls, const net::TSslWSocket& s, bool ok, const std::string& error,
             const std::string& host, const std::string& caFile) {
    tls.tried = true;
    tls.ok = ok;
    tls.error = error;
    tls.version = s.SslVersion();
    tls.cipher = s.SslCipher();
    tls.chain.clear();
    for (const net::TSslCertificate& c : s.SslPeerChain())
        tls.chain.push_back({c.SubjectOneLine(), c.IssuerOneLine(), c.SubjectAltNames(),
                             c.ValidTo(), DaysLeft(c.ValidTo())});
    // Certificates hold A-labels: that is the name checked, and the one a new certificate needs.
    const net::IdnaResult ascii = net::ToAsciiDomain(host);
    tls.checkedName = ascii.ok ? ascii.ascii : host;
    // Without a chain there is nothing to verify, and the trust and name fields keep whatever they
    // held before.
    if (s.SslPeerChain().empty())
        return;
    // A result of 0 means the chain verified. The chain is checked once without a CA file and,
    // when caFile is given, once more against it.
    const long system = net::TSslCertificate::VerifyChain(s.SslPeerChain(), "");
    tls.systemTrusted = system == 0;
    if (!tls.systemTrusted)
        tls.systemError = net::TSslCertificate::VerifyErrorText(system);
    tls.caFileGiven = !caFile.empty();
    if (tls.caFileGiven) {
        const long own = net::TSslCertificate::VerifyChain(s.SslPeerChain(), caFile);
        tls.caFileTrusted = own == 0;
        if (!tls.caFileTrusted)
            tls.caFileError = net::TSslCertificate::VerifyErrorText(own);
    }
    // The name is checked against the leaf, which is the first certificate of the chain.
    tls.nameMatches = s.SslPeerChain().front().MatchesHost(tls.checkedName);
}

} // namespace diagnose
