#include "cli/hints.h"

#include <algorithm>
#include <optional>

namespace cli {

namespace {

// The verifier's reasons (OpenSSL's X509_V_ERR_*) that mean the chain ends at an authority this
// system does not trust, or at none: the certificate itself may be in order.
bool UntrustedAuthority(long verdict) {
    constexpr long kUnableToGetIssuerCert = 2;
    constexpr long kDepthZeroSelfSigned = 18;
    constexpr long kSelfSignedInChain = 19;
    constexpr long kUnableToGetIssuerCertLocally = 20;
    constexpr long kUnableToVerifyLeafSignature = 21;
    return verdict == kUnableToGetIssuerCert || verdict == kDepthZeroSelfSigned ||
           verdict == kSelfSignedInChain || verdict == kUnableToGetIssuerCertLocally ||
           verdict == kUnableToVerifyLeafSignature;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The server refused STARTTLS's absence: "530 Must issue a STARTTLS command first" (538 on some
// servers), or it keeps AUTH back until the session is encrypted. Only where STARTTLS is offered
// and was not used, so that the hint is one that works.
bool StartTlsWanted(const sendmail::SendError& error, const CliOptions& options) {
    const sendmail::SessionFacts& f = error.Facts();
    if (f.tls || !f.startTlsOffered || options.send.tls != sendmail::TlsMode::None)
        return false;
    const bool refused = std::any_of(f.replyCodes.begin(), f.replyCodes.end(),
                                     [](int code) { return code == 530 || code == 538; });
    const bool authHeldBack = error.Step() == sendmail::SendStep::Auth && f.authOffered.empty();
    return refused || authHeldBack;
}

// A port that waits for the client's TLS hello says nothing in clear text: the greeting never
// comes (or the connection ends without one on 465, the port of implicit TLS).
bool TlsHelloAwaited(const sendmail::SendError& error, const CliOptions& options) {
    const sendmail::SessionFacts& f = error.Facts();
    if (error.Step() != sendmail::SendStep::Connect ||
        options.send.tls == sendmail::TlsMode::Implicit || !f.connected || f.greeted)
        return false;
    return f.timedOut || options.send.port == 465;
}

// After a refused NTLM, another mechanism the server offers and this program runs, by the
// preference of the automatic choice (the salted ones first).
std::optional<std::string> OtherMechanismThanNtlm(const sendmail::SendError& error) {
    const sendmail::SessionFacts& f = error.Facts();
    if (error.Step() != sendmail::SendStep::Auth || f.timedOut || f.authTried.empty() ||
        f.authTried.back() != "NTLM")
        return std::nullopt;
    for (const char* mechanism :
         {"SCRAM-SHA-256", "SCRAM-SHA-1", "CRAM-MD5", "CRAM-SHA1", "LOGIN", "PLAIN"})
        if (Has(f.authOffered, mechanism))
            return std::string(mechanism);
    return std::nullopt;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return text;
}

std::string ServerShown(const sendmail::SendOptions& o) {
    const std::string host = o.host.find(':') == std::string::npos ? o.host : "[" + o.host + "]";
    return host + ":" + std::to_string(o.port);
}

} // namespace

std::vector<std::string> HintLines(const sendmail::SendError& error, const CliOptions& options,
                                   const std::string& program) {
    if (!error.HasStep())
        return {};
    std::vector<std::string> lines;
    const sendmail::SessionFacts& f = error.Facts();
    if (StartTlsWanted(error, options))
        lines.push_back("Hint: the server wants the session encrypted first: add --starttls");
    else if (error.Step() == sendmail::SendStep::StartTls &&
             UntrustedAuthority(f.certificateVerdict))
        lines.push_back("Hint: the server's certificate comes from an authority this system does "
                        "not trust: name a PEM file that holds it with --cacert FILE");
    else if (TlsHelloAwaited(error, options))
        lines.push_back("Hint: the server sent no greeting; a port that waits for a TLS hello "
                        "(usually 465) needs --tls-on-connect");
    else if (auto other = OtherMechanismThanNtlm(error))
        lines.push_back("Hint: the server refused NTLM but also offers " + *other +
                        ": try --auth " + Lower(*other));
    lines.push_back("Hint: --diagnose tells which settings work: " + program +
                    " --diagnose --server " + ServerShown(options.send));
    return lines;
}

} // namespace cli
