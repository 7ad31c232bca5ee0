/*
 * Judges a finished Report. It chooses the recommended port, transport and mechanism for the
 * command line, and separately the best settings the window can take. It then adds findings about
 * connections, extensions, certificates, logins and the address, and sorts them by severity.
 * Recommend runs first because UseInstead, which many fixes quote, reads the recommendation. Texts
 * go through o_.texts.Tr, and platform::Fill puts values into their {1}, {2} places. CommandLine
 * writes a recommendation as a shell command.
 */
#include "diagnose/findings.h"

#include "diagnose/mechanisms.h"
#include "net/idna.h"
#include "net/ssl_context.h"
#include "platform/text_escape.h"
#include "smtp/mail_address.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace diagnose {

namespace {

// The verifier's word for an expired certificate (OpenSSL's X509_V_ERR_CERT_HAS_EXPIRED).
constexpr long kCertHasExpired = 10;
// A certificate this close to its end is worth a warning.
constexpr int kExpiryWarningDays = 14;

// Ports in the order a recommendation prefers them: submission first.
int PortRank(int port) {
    // Any other port ranks 4, after 25.
    switch (port) {
    case 587:
        return 0;
    case 465:
        return 1;
    case 2525:
        return 2;
    case 25:
        return 3;
    default:
        return 4;
    }
}

// The text is returned bare if it is non-empty and every character is alphanumeric or one of
// @%+=:,./-_. Otherwise it is single-quoted, with each ' written as '\''. Example: "it's" becomes
// 'it'\''s', and an empty text becomes ''.
std::string Quote(const std::string& text) {
    bool plain = !text.empty();
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("@%+=:,./-_", c)))
            plain = false;
    if (plain)
        return text;
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Candidate {
    PortReport* port;
    Transport transport;
    const SessionInfo* session;
    // 0 means verified STARTTLS, 1 verified implicit TLS, 2 TLS that did not verify, 3 clear text;
    // the lower tier wins.
    int tier;
    const AuthAttempt* login = nullptr;       // the best that logged in
    const AuthAttempt* windowLogin = nullptr; // the best of those the window can choose
};

int MechanismRank(const std::string& name, bool verifiedTls) {
    const Mechanism* m = FindMechanism(name);
    // A name with no Mechanism ranks 1000.
    return m ? Preference(*m, verifiedTls) : 1000;
}

bool IsToken(const std::string& mechanism) {
    const Mechanism* m = FindMechanism(mechanism);
    return m && m->usesToken;
}

// This is indexed by the numeric value of TSmtpProxyType. CommandLine checks the index against the
// array's size.
const char* const kProxySchemes[] = {"", "socks4", "socks4a", "socks5", "http"};

class Judging {
public:
    Judging(Report& r, const Options& o) : r_(r), o_(o) {}

    void Run() {
        Recommend();
        Connections();
        for (PortReport& p : r_.ports) {
            Extensions(p);
            Tls(p, p.clear);
            Tls(p, p.implicit);
        }
        Logins();
        Address();
        Overall();
        // Higher severities come first. The stable sort keeps the order of insertion within one
        // severity.
        std::stable_sort(r_.findings.begin(), r_.findings.end(),
                         [](const Finding& a, const Finding& b) {
                             return static_cast<int>(a.severity) > static_cast<int>(b.severity);
                         });
    }

private:
    void Add(Severity s, const char* id, int port, std::string text, std::string fix) {
        r_.findings.push_back({s, id, port, std::move(text), std::move(fix)});
    }

    const char* Tr(const char* msgid) const { return o_.texts.Tr(msgid); }

    // What to use instead, for the fix of a port that does not work.
    std::string UseInstead() const {
        const Recommendation& rec = r_.recommended;
        if (!rec.found)
            return Tr("ask the provider which port and security to use (usually 587 with "
                      "STARTTLS, or 465 with TLS)");
        // Example: a recommendation of 587 over STARTTLS gives "use 587 with STARTTLS".
        const char* how = rec.transport == Transport::StartTls ? Tr("use {1} with STARTTLS")
                          : rec.transport == Transport::Implicit
                              ? Tr("use {1} with TLS from the start")
                              : Tr("use {1} without TLS");
        return platform::Fill(how, {std::to_string(rec.port)});
    }

    void Connections() {
        bool hostNotFound = false;
        // A name with no A-label form was refused before any probe connected: one finding about
        // the name, not one per port.
        const net::IdnaResult name = net::ToAsciiDomain(r_.host);
        // The check returns before the loop, so none of the per-port connection findings are added
        // either.
        if (!net::IsAscii(r_.host) && !name.ok) {
            Add(Severity::Error, "host_not_found", 0, name.error,
                "check the server name for typing mistakes; the provider's help pages give it");
            return;
        }
        for (const PortReport& p : r_.ports) {
            const SessionInfo& c = p.clear;
            const SessionInfo& i = p.implicit;
            const std::string port = std::to_string(p.port);
            // A port that did not connect gets a connection finding and nothing more. A host that
            // was not found is noted and reported once, after the loop, with port 0.
            switch (c.connect) {
            case ConnectOutcome::Refused:
                Add(Severity::Warning, "port_refused", p.port,
                    platform::Fill(Tr("port {1} refuses connections: nothing listens there"),
                                   {port}),
                    UseInstead());
                continue;
            case ConnectOutcome::TimedOut:
                Add(Severity::Warning, "port_timeout", p.port,
                    platform::Fill(
                        Tr("port {1} does not answer (blocked by your network or provider?)"),
                        {port}),
                    UseInstead());
                continue;
            case ConnectOutcome::HostNotFound:
                hostNotFound = true;
                continue;
            case ConnectOutcome::Failed:
                Add(Severity::Warning, "port_unreachable", p.port,
                    platform::Fill(Tr("port {1} cannot be reached: {2}"), {port, c.connectError}),
                    UseInstead());
                continue;
            default:
                break;
            }
            // Silence in clear text while the implicit look was greeted means the port speaks TLS
            // at once. That is information, not a fault.
            if (c.greeting.empty() && i.Greeted()) {
                Add(Severity::Info, "implicit_tls", p.port,
                    platform::Fill(Tr("port {1} speaks TLS from the first byte (implicit TLS)"),
                                   {port}),
                    Tr("the window's SSL tick means STARTTLS and cannot use this port; use "
                       "smtptest-cli --tls-on-connect, or a port with STARTTLS"));
            } else if (c.greeting.empty() && !i.Greeted()) {
                Add(Severity::Warning, "no_greeting", p.port,
                    platform::Fill(Tr("port {1} accepts connections but sends no greeting, "
                                      "neither in clear text nor through TLS"),
                                   {port}),
                    UseInstead());
            } else if (c.greetingCode == 0) {
                // A greeting code of 0 means the first line was not an SMTP reply. At most 80
                // characters of it are shown, with control characters escaped.
                Add(Severity::Warning, "not_smtp", p.port,
                    platform::Fill(
                        Tr("port {1} does not speak SMTP: it sent \"{2}\""),
                        {port, platform::EscapeControls(c.greeting.front().substr(0, 80))}),
                    platform::Fill(Tr("another service listens there: check the port number; {1}"),
                                   {UseInstead()}));
            } else if (c.greetingCode != 220) {
                Add(Severity::Error, "greeting_refused", p.port,
                    platform::Fill(
                        Tr("port {1} greets with \"{2}\": the server turns this client away"),
                        {port, platform::EscapeControls(c.greeting.back())}),
                    platform::Fill(Tr("the server may block your address or network; ask its "
                                      "administrator, or {1}"),
                                   {UseInstead()}));
            } else if (c.ehlo.code != 250) {
                Add(Severity::Warning, "ehlo_refused", p.port,
                    c.ehlo.lines.empty()
                        ? platform::Fill(Tr("port {1} refuses EHLO"), {port})
                        : platform::Fill(Tr("port {1} refuses EHLO: {2}"),
                                         {port, platform::EscapeControls(c.ehlo.lines.back())}),
                    UseInstead());
            }
        }
        if (hostNotFound)
            Add(Severity::Error, "host_not_found", 0,
                platform::Fill(Tr("the name {1} is not found"),
                               {net::DescribeHost(r_.host, name.ascii)}),
                Tr("check the server name for typing mistakes; the provider's help pages give "
                   "it"));
    }

    void Extensions(const PortReport& p) {
        const SessionInfo& c = p.clear;
        // This only looks at a clear session that answered EHLO with 250.
        if (!c.Greeted() || c.ehlo.code != 250)
            return;
        const std::string port = std::to_string(p.port);
        if (!c.ehlo.startTls) {
            Add(Severity::Warning, "no_starttls", p.port,
                platform::Fill(Tr("port {1} offers no STARTTLS: messages (and a password) would "
                                  "travel in clear"),
                               {port}),
                Tr("use a port with STARTTLS (587) or with TLS from the start (465)"));
            if (!c.ehlo.auth.empty())
                Add(Severity::Error, "auth_in_clear_only", p.port,
                    platform::Fill(Tr("port {1} offers AUTH in clear text only: the password "
                                      "would travel unprotected"),
                                   {port}),
                    Tr("use a port with TLS; ask the provider to offer STARTTLS"));
            // Without STARTTLS, the findings about AUTH before TLS and about a failed STARTTLS
            // cannot apply.
            return;
        }
        if (!c.ehlo.auth.empty())
            Add(Severity::Warning, "auth_before_tls", p.port,
                platform::Fill(Tr("AUTH is offered before STARTTLS on port {1}: credentials "
                                  "would travel in clear"),
                               {port}),
                Tr("always tick SSL (STARTTLS) for this port; the server should offer AUTH only "
                   "after STARTTLS"));
        if (c.tls.tried && !c.tls.ok)
            Add(Severity::Error, "starttls_failed", p.port,
                platform::Fill(Tr("STARTTLS on port {1} fails: {2}"), {port, c.tls.error}),
                platform::Fill(Tr("the server's TLS set-up is broken; {1}"), {UseInstead()}));
    }

    void Tls(const PortReport& p, const SessionInfo& s) {
        const TlsInfo& t = s.tls;
        if (!t.ok || t.chain.empty())
            return;
        const CertInfo& leaf = t.chain.front();
        const std::string port = std::to_string(p.port);
        if (!t.nameMatches) {
            // The names are the subject alternative names, or the subject if there are none.
            // Example: "mail.a.org, a.org" gives first "mail.a.org". A subject "CN=mail.a.org,
            // O=A" gives first "CN=mail.a.org" and then "mail.a.org".
            std::string names = leaf.names.empty() ? leaf.subject : leaf.names;
            std::string first = names.substr(0, names.find(", "));
            if (first.starts_with("CN="))
                first = first.substr(3, first.find(',') - 3);
            Add(Severity::Error, "cert_name_mismatch", p.port,
                platform::Fill(Tr("the certificate on port {1} is for {2}, not {3}"),
                               {port, names, t.checkedName}),
                platform::Fill(Tr("set the server to a name the certificate holds ({1}), or "
                                  "have the certificate issued for {2}"),
                               {first, t.checkedName}));
        }
        // An untrusted certificate whose reason is this expiry text is left to cert_expired, so
        // the expiry is not reported twice.
        const std::string expiredText = net::TSslCertificate::VerifyErrorText(kCertHasExpired);
        if (leaf.daysLeft < 0)
            Add(Severity::Error, "cert_expired", p.port,
                platform::Fill(Tr("the certificate on port {1} expired {2} ago ({3})"),
                               {port, Days(-leaf.daysLeft, o_.texts), leaf.notAfter}),
                Tr("the server's administrator must renew it; until then no verifying client "
                   "accepts it"));
        else if (leaf.daysLeft <= kExpiryWarningDays)
            Add(Severity::Warning, "cert_expires_soon", p.port,
                platform::Fill(Tr("the certificate on port {1} expires in {2} ({3})"),
                               {port, Days(leaf.daysLeft, o_.texts), leaf.notAfter}),
                Tr("the server's administrator should renew it before then"));
        const bool untrusted = !t.systemTrusted && !t.caFileTrusted;
        // When a CA file was given, its verdict explains the failure; otherwise the system's
        // verdict does.
        const std::string reason = t.caFileGiven ? t.caFileError : t.systemError;
        if (untrusted && reason != expiredText)
            Add(Severity::Error, "cert_untrusted", p.port,
                platform::Fill(Tr("the certificate on port {1} does not verify: {2} (issued by "
                                  "{3})"),
                               {port, reason, leaf.issuer}),
                Tr("the server needs a certificate from a public authority; if you trust its own "
                   "authority, give its certificate with --cacert FILE (the window trusts only "
                   "the system's authorities)"));
        else if (!t.systemTrusted && t.caFileTrusted)
            Add(Severity::Info, "cert_ca_file_only", p.port,
                platform::Fill(Tr("the certificate on port {1} verifies only against the given "
                                  "CA file, not the system's authorities"),
                               {port}),
                Tr("keep --cacert with smtptest-cli; the window trusts only the system's "
                   "authorities"));
        // This matches TLSv1, TLSv1.1 and any version name starting with "SSL".
        if (t.version == "TLSv1" || t.version == "TLSv1.1" || t.version.starts_with("SSL"))
            Add(Severity::Warning, "old_tls", p.port,
                platform::Fill(Tr("port {1} speaks only {2}, which is no longer safe"),
                               {port, t.version}),
                Tr("the server's administrator should enable TLS 1.2 or 1.3"));
    }

    void Logins() {
        if (o_.login.empty())
            return;
        bool offered = false, loggedIn = false;
        // A refused password and a refused token mean different things: kept apart.
        std::string passwordRefusal, tokenRefusal;
        bool passwordRefused = false, tokenRefused = false;
        for (const PortReport& p : r_.ports) {
            const std::string port = std::to_string(p.port);
            std::string works, unknown, clearOnly, unverified, noToken, noPassword;
            // `works` is the first mechanism in port.auth order that logged in. It is named in the
            // fix for the mechanisms refused on the same port.
            for (const AuthAttempt& a : p.auth)
                if (a.outcome == AuthAttempt::Outcome::LoggedIn && works.empty())
                    works = a.mechanism;
            for (const AuthAttempt& a : p.auth) {
                offered = true;
                switch (a.outcome) {
                case AuthAttempt::Outcome::LoggedIn:
                    loggedIn = true;
                    break;
                case AuthAttempt::Outcome::Refused:
                    if (IsToken(a.mechanism)) {
                        // Only the first refusal of each kind is kept, and it is quoted in the
                        // overall finding.
                        if (!tokenRefused)
                            tokenRefusal = a.reply;
                        tokenRefused = true;
                    } else {
                        if (!passwordRefused)
                            passwordRefusal = a.reply;
                        passwordRefused = true;
                    }
                    if (!works.empty())
                        Add(Severity::Info, "mechanism_refused", p.port,
                            platform::Fill(Tr("AUTH {1} on port {2} is refused ({3}) while {4} "
                                              "logs in"),
                                           {a.mechanism, port, a.reply, works}),
                            platform::Fill(Tr("choose {1}"), {works}));
                    break;
                case AuthAttempt::Outcome::Failed:
                    Add(Severity::Warning, "login_failed", p.port,
                        platform::Fill(Tr("AUTH {1} on port {2} broke off: {3}"),
                                       {a.mechanism, port, a.note}),
                        UseInstead());
                    break;
                // A mechanism that was not tried goes into exactly one list, checked in this
                // order: unknown, missing token, missing password, offered in clear only,
                // certificate not verified. Each list collects " NAME" entries.
                case AuthAttempt::Outcome::NotTried: {
                    const Mechanism* m = FindMechanism(a.mechanism);
                    const char* missing =
                        m ? MissingSecret(*m, o_.password, o_.oauthToken) : nullptr;
                    (!m                                ? unknown
                     : missing && m->usesToken         ? noToken
                     : missing                         ? noPassword
                     : a.transport == Transport::Clear ? clearOnly
                                                       : unverified) += " " + a.mechanism;
                    break;
                }
                }
            }
            // This drops the leading space of a list: " PLAIN LOGIN" becomes "PLAIN LOGIN".
            auto names = [](const std::string& list) { return list.substr(1); };
            if (!unknown.empty())
                Add(Severity::Info, "mechanism_unknown", p.port,
                    platform::Fill(Tr("port {1} offers {2}, which this program does not speak"),
                                   {port, names(unknown)}),
                    Tr("choose one of the others"));
            // Without STARTTLS at all, auth_in_clear_only says it already.
            if (!clearOnly.empty() && p.clear.ehlo.startTls)
                Add(Severity::Warning, "auth_only_in_clear", p.port,
                    platform::Fill(clearOnly.find(' ', 1) == std::string::npos
                                       ? Tr("AUTH {1} on port {2} is offered only in clear text: "
                                            "credentials would travel unprotected")
                                       : Tr("AUTH {1} on port {2} are offered only in clear "
                                            "text: credentials would travel unprotected"),
                                   {names(clearOnly), port}),
                    Tr("choose a mechanism offered after STARTTLS; --allow-clear-auth tries it "
                       "anyway"));
            if (!noToken.empty())
                Add(Severity::Info, "mechanism_needs_secret", p.port,
                    platform::Fill(Tr("port {1} offers {2}, which log in with an OAuth access "
                                      "token: not tried without one"),
                                   {port, names(noToken)}),
                    Tr("to check the token too, give it with --oauth2-token or "
                       "SMTPTEST_OAUTH_TOKEN (the window has no field for it)"));
            if (!noPassword.empty())
                Add(Severity::Info, "mechanism_needs_secret", p.port,
                    platform::Fill(Tr("port {1} offers {2}, which log in with the password: not "
                                      "tried without one"),
                                   {port, names(noPassword)}),
                    Tr("to check the password too, give it as well"));
            if (!unverified.empty())
                Add(Severity::Warning, "login_not_tried", p.port,
                    platform::Fill(Tr("the login was not tried on port {1} (AUTH {2}): the "
                                      "certificate does not verify, and credentials go only "
                                      "over TLS that verified"),
                                   {port, names(unverified)}),
                    Tr("fix the certificate; on a network you trust, --allow-unverified tries it "
                       "anyway"));
        }
        // This is reported only when no attempt was recorded on any port while at least one EHLO
        // answered 250.
        if (!offered && std::any_of(r_.ports.begin(), r_.ports.end(), [](const PortReport& p) {
                return p.clear.ehlo.code == 250 || p.implicit.ehlo.code == 250;
            }))
            Add(Severity::Warning, "no_auth_offered", 0,
                Tr("the server offers no authentication: the login cannot be used"),
                Tr("choose smtpAuthNone; a server without AUTH takes mail only for its own "
                   "domains or from its own network"));
        // Any successful login, even on another port, silences both refusal findings.
        if (passwordRefused && !loggedIn)
            Add(Severity::Error, "login_refused", 0,
                platform::Fill(Tr("the login is refused with every mechanism ({1}): wrong login "
                                  "or password?"),
                               {passwordRefusal}),
                Tr("check login and password (letter case, keyboard layout); some providers "
                   "want the whole address as login or an application password"));
        // A bearer token is not typed: it expires, is revoked or was issued for another user
        // or another purpose. Blaming the password would send the user the wrong way.
        if (tokenRefused && !loggedIn)
            Add(Severity::Error, "token_refused", 0,
                platform::Fill(Tr("the server refuses the access token ({1}): it has expired, "
                                  "was revoked, or was issued for another user or without "
                                  "access to mail"),
                               {tokenRefusal}),
                Tr("get a new access token for this login with the mail scope; the login must "
                   "be the account the token was issued for"));
    }

    // Whether the address can be used, per port that answered EHLO: a non-ASCII local part needs
    // SMTPUTF8 (which the client asks for only then); a non-ASCII domain goes as its A-label.
    void Address() {
        const std::string& a = r_.address;
        // An empty or pure-ASCII address needs nothing and gets no finding.
        if (a.empty() || net::IsAscii(a))
            return;
        const std::string named = "<" + a + ">";
        const smtp::MailAddressForm ascii = smtp::WireMailAddress(a, false);
        if (ascii.problem == smtp::AddressProblem::InvalidDomain ||
            ascii.problem == smtp::AddressProblem::InvalidText) {
            // The reason after this prefix is quoted as the domain's fault. Any other error text
            // is reported as invalid UTF-8.
            const std::string lead = "Invalid domain in the address " + named + ": ";
            Add(Severity::Error, "address_invalid", 0,
                ascii.error.starts_with(lead)
                    ? platform::Fill(Tr("the domain of the address {1} is invalid: {2}"),
                                     {named, ascii.error.substr(lead.size())})
                    : platform::Fill(Tr("the address {1} is not valid UTF-8"), {named}),
                Tr("correct the address; its domain must be a valid name (letters, digits and "
                   "hyphens, no empty label)"));
            return;
        }
        // If only the domain is non-ASCII, it goes as an A-label and one finding covers every
        // port.
        if (!smtp::LocalPartNeedsSmtpUtf8(a)) {
            Add(Severity::Info, "address_a_label", 0,
                platform::Fill(Tr("the address {1} goes as {2} (its domain as A-label): every "
                                  "port can take it, no SMTPUTF8 needed"),
                               {named, ascii.wire}),
                Tr("nothing to change"));
            return;
        }
        for (const PortReport& p : r_.ports) {
            bool answered = false, offered = false;
            // A port counts if any of its EHLOs answered 250; SMTPUTF8 offered on any of them is
            // enough.
            for (const EhloInfo* e : EhloOf(p))
                if (e->done && e->code == 250) {
                    answered = true;
                    offered = offered || e->smtpUtf8;
                }
            if (!answered)
                continue;
            if (offered)
                Add(Severity::Info, "address_smtputf8", p.port,
                    platform::Fill(Tr("port {1} offers SMTPUTF8: the address {2} (its local "
                                      "part is not ASCII) can be used there"),
                                   {std::to_string(p.port), named}),
                    Tr("nothing to change; the client asks for SMTPUTF8 only for such an "
                       "address"));
            else
                Add(Severity::Warning, "address_needs_smtputf8", p.port,
                    platform::Fill(Tr("port {1} does not offer SMTPUTF8, which the address {2} "
                                      "needs (its local part is not ASCII): a send from or to "
                                      "it is refused"),
                                   {std::to_string(p.port), named}),
                    Tr("use a port or server that offers SMTPUTF8, or an address whose part "
                       "before @ is ASCII"));
        }
    }

    // The EHLO replies a session on the port would go by: after STARTTLS when it succeeded,
    // else the first; and that of TLS from the first byte.
    static std::vector<const EhloInfo*> EhloOf(const PortReport& p) {
        std::vector<const EhloInfo*> out;
        const SessionInfo& c = p.clear;
        // The EHLO after STARTTLS is used only if STARTTLS succeeded and that EHLO was done.
        out.push_back(c.tls.ok && c.ehloTls.done ? &c.ehloTls : &c.ehlo);
        out.push_back(&p.implicit.ehlo);
        return out;
    }

    // nothing_works depends on Recommend having run first in Run.
    void Overall() {
        if (o_.login.empty())
            Add(Severity::Info, "no_login", 0, Tr("no login given: authentication was not tried"),
                Tr("give login and password to check them too"));
        if (!r_.recommended.found)
            Add(Severity::Error, "nothing_works", 0,
                Tr("no combination of port, security and login worked"),
                Tr("see the other findings"));
    }

    // The window knows clear text and STARTTLS (its SSL tick), trusts the system's authorities
    // only, and has a drop-down item for some mechanisms.
    bool WindowCan(const Candidate& c) const {
        // With a login, the window needs a logged-in mechanism it has an item for. The CA file
        // does not count toward trust, and implicit TLS is never possible for it.
        if (!o_.login.empty() && !c.windowLogin)
            return false;
        const TlsInfo& tls = c.session->tls;
        return c.transport == Transport::Clear ||
               (c.transport == Transport::StartTls && tls.systemTrusted && tls.nameMatches);
    }

    // Why the window cannot take candidate c.
    std::string WindowCannot(const Candidate& c) const {
        // The reasons are checked in this order: implicit TLS, the certificate, then the
        // mechanism. The last reason is only reached for a candidate that failed on its mechanism.
        const TlsInfo& tls = c.session->tls;
        if (c.transport == Transport::Implicit)
            return Tr("the window cannot use TLS from the first byte (its SSL tick means "
                      "STARTTLS)");
        if (c.transport == Transport::StartTls && !(tls.systemTrusted && tls.nameMatches))
            return Tr("the window verifies the certificate against the system's authorities "
                      "only, and this one does not pass");
        const Mechanism* m = c.login ? FindMechanism(c.login->mechanism) : nullptr;
        return platform::Fill(Tr("the window has no item for {1}"), {m ? m->name : ""});
    }

    void Recommend() {
        std::vector<Candidate> all;
        for (PortReport& p : r_.ports) {
            // With a login, a candidate needs an attempt that logged in over this very transport.
            // Otherwise it is not considered at all.
            auto consider = [&](const SessionInfo& s, Transport t, int tier) {
                Candidate c{&p, t, &s, tier};
                if (!o_.login.empty()) {
                    const bool verified = t != Transport::Clear && s.tls.Verified();
                    // A lower MechanismRank wins. On a tie the earlier attempt stays.
                    auto better = [verified](const AuthAttempt& a, const AuthAttempt* than) {
                        return !than || MechanismRank(a.mechanism, verified) <
                                            MechanismRank(than->mechanism, verified);
                    };
                    for (const AuthAttempt& a : p.auth) {
                        if (a.outcome != AuthAttempt::Outcome::LoggedIn || a.transport != t)
                            continue;
                        if (better(a, c.login))
                            c.login = &a;
                        const Mechanism* m = FindMechanism(a.mechanism);
                        if (m && m->windowName && better(a, c.windowLogin))
                            c.windowLogin = &a;
                    }
                    if (!c.login)
                        return;
                }
                all.push_back(c);
            };
            const SessionInfo& c = p.clear;
            if (c.Greeted() && c.ehlo.code == 250) {
                if (c.tls.ok && c.ehloTls.code == 250)
                    consider(c, Transport::StartTls, c.tls.Verified() ? 0 : 2);
                consider(c, Transport::Clear, 3);
            }
            const SessionInfo& i = p.implicit;
            if (i.Greeted() && i.ehlo.code == 250)
                consider(i, Transport::Implicit, i.tls.Verified() ? 1 : 2);
        }
        // Tier decides first, and the port's rank only breaks ties. Example: a verified STARTTLS
        // on 25 (tier 0, rank 3) beats verified implicit TLS on 465 (tier 1).
        std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
            if (a.tier != b.tier)
                return a.tier < b.tier;
            return PortRank(a.port->port) < PortRank(b.port->port);
        });
        Recommendation& rec = r_.recommended;
        rec.host = r_.host;
        if (all.empty())
            return;
        const Candidate& best = all.front();
        rec.found = true;
        rec.port = best.port->port;
        rec.transport = best.transport;
        const Mechanism* m = best.login ? FindMechanism(best.login->mechanism) : nullptr;
        rec.mechanism = m ? m->name : "";
        rec.cliCommand = CommandLine(rec, o_);

        // The window gets the best it can use, which may be another port or mechanism; when it
        // can use none, no settings at all: settings it cannot use would only time out.
        const auto win = std::find_if(all.begin(), all.end(),
                                      [this](const Candidate& c) { return WindowCan(c); });
        std::vector<std::string> notes;
        if (win == all.end()) {
            notes.push_back(
                WindowCannot(best) + ": " +
                (m && !m->windowName
                     ? platform::Fill(Tr("use the command line with --auth {1}"), {m->cliName})
                     : std::string(Tr("use the command line"))));
        } else {
            const Mechanism* w =
                win->windowLogin ? FindMechanism(win->windowLogin->mechanism) : nullptr;
            rec.windowCan = true;
            rec.windowPort = win->port->port;
            rec.windowSsl = win->transport == Transport::StartTls;
            // Without a login, windowLogin is null and the window's item is smtpAuthNone.
            rec.windowAuth = w ? w->windowName : "smtpAuthNone";
            if (&*win != &best)
                notes.push_back(platform::Fill(
                    Tr("{1}: the window's settings are the best it can use, the command line's "
                       "are better"),
                    {WindowCannot(best)}));
            else if (m && w != m)
                notes.push_back(platform::Fill(
                    Tr("the command line uses {1}, which the window has no item for"), {m->name}));
            if (win->transport == Transport::Clear)
                notes.push_back(Tr("without TLS: everything travels in clear text"));
        }
        for (const std::string& n : notes)
            rec.note += (rec.note.empty() ? "" : "; ") + n;
    }

    Report& r_;
    const Options& o_;
};

} // namespace

std::string CommandLine(const Recommendation& r, const Options& o) {
    // A host containing ':' is taken as an IPv6 address and bracketed. Example: "::1" gives
    // "--server '[::1]'", quoted because of the brackets.
    std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
    std::string line = "smtptest-cli --server " + Quote(host) + " --port " + std::to_string(r.port);
    if (r.transport == Transport::StartTls)
        line += " --starttls";
    else if (r.transport == Transport::Implicit)
        line += " --tls-on-connect";
    // --cacert is added only over TLS, where the CA file plays a part.
    if (!o.caFile.empty() && r.transport != Transport::Clear)
        line += " --cacert " + Quote(o.caFile);
    // --user and --auth are added only if the mechanism is known and a login was given.
    if (const Mechanism* m = FindMechanism(r.mechanism); m && !o.login.empty())
        line += " --user " + Quote(o.login) + " --auth " + m->cliName;
    // The settings worked through the proxy; without it they may not work at all. Its password
    // stays out: the command line reads it from the environment.
    const auto type = static_cast<std::size_t>(o.proxyType);
    if (o.proxyType != smtp::TSmtpProxyType::smtpNoProxy && type < std::size(kProxySchemes)) {
        const std::string proxyHost =
            o.proxyHost.find(':') != std::string::npos ? "[" + o.proxyHost + "]" : o.proxyHost;
        line += " --proxy " +
                Quote(std::string(kProxySchemes[type]) + "://" + proxyHost + ":" + o.proxyPort);
        if (!o.proxyUser.empty())
            line = "SMTPTEST_PROXY_PASSWORD=... " + line + " --proxy-user " + Quote(o.proxyUser);
    }
    // The addresses are placeholders for the user to replace.
    line += " --from YOU@EXAMPLE.COM --to SOMEONE@EXAMPLE.COM";
    return line;
}

void Judge(Report& report, const Options& options) {
    // Judging holds references to report and options only for this call.
    Judging(report, options).Run();
}

} // namespace diagnose
