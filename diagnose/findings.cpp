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

std::string PortText(int port) {
    return "port " + std::to_string(port);
}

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
    int tier;
    const AuthAttempt* login = nullptr;       // the best that logged in
    const AuthAttempt* windowLogin = nullptr; // the best of those the window can choose
};

// Mechanisms in the order a recommendation prefers them: the table's, and in clear text the ones
// that keep the password (or token) off the wire before the others.
int MechanismRank(const std::string& name, Transport t) {
    const auto all = Mechanisms();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].name == name) {
            const int base = static_cast<int>(i);
            return t == Transport::Clear && all[i].sendsPassword ? 100 + base : base;
        }
    return 1000;
}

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
        std::stable_sort(r_.findings.begin(), r_.findings.end(),
                         [](const Finding& a, const Finding& b) {
                             return static_cast<int>(a.severity) > static_cast<int>(b.severity);
                         });
    }

private:
    void Add(Severity s, const char* id, int port, std::string text, std::string fix) {
        r_.findings.push_back({s, id, port, std::move(text), std::move(fix)});
    }

    // What to use instead, for the fix of a port that does not work.
    std::string UseInstead() const {
        const Recommendation& rec = r_.recommended;
        if (!rec.found)
            return "ask the provider which port and security to use (usually 587 with STARTTLS, "
                   "or 465 with TLS)";
        const std::string how = rec.transport == Transport::StartTls   ? " with STARTTLS"
                                : rec.transport == Transport::Implicit ? " with TLS from the start"
                                                                       : " without TLS";
        return "use " + std::to_string(rec.port) + how;
    }

    void Connections() {
        bool hostNotFound = false;
        // A name with no A-label form was refused before any probe connected: one finding about
        // the name, not one per port.
        const net::IdnaResult name = net::ToAsciiDomain(r_.host);
        if (!net::IsAscii(r_.host) && !name.ok) {
            Add(Severity::Error, "host_not_found", 0, name.error,
                "check the server name for typing mistakes; the provider's help pages give it");
            return;
        }
        for (const PortReport& p : r_.ports) {
            const SessionInfo& c = p.clear;
            const SessionInfo& i = p.implicit;
            switch (c.connect) {
            case ConnectOutcome::Refused:
                Add(Severity::Warning, "port_refused", p.port,
                    PortText(p.port) + " refuses connections: nothing listens there", UseInstead());
                continue;
            case ConnectOutcome::TimedOut:
                Add(Severity::Warning, "port_timeout", p.port,
                    PortText(p.port) + " does not answer (blocked by your network or provider?)",
                    UseInstead());
                continue;
            case ConnectOutcome::HostNotFound:
                hostNotFound = true;
                continue;
            case ConnectOutcome::Failed:
                Add(Severity::Warning, "port_unreachable", p.port,
                    PortText(p.port) + " cannot be reached: " + c.connectError, UseInstead());
                continue;
            default:
                break;
            }
            if (c.greeting.empty() && i.Greeted()) {
                Add(Severity::Info, "implicit_tls", p.port,
                    PortText(p.port) + " speaks TLS from the first byte (implicit TLS)",
                    "the window's SSL tick means STARTTLS and cannot use this port; use "
                    "smtptest-cli --tls-on-connect, or a port with STARTTLS");
            } else if (c.greeting.empty() && !i.Greeted()) {
                Add(Severity::Warning, "no_greeting", p.port,
                    PortText(p.port) +
                        " accepts connections but sends no greeting, neither in clear text nor "
                        "through TLS",
                    UseInstead());
            } else if (c.greetingCode == 0) {
                Add(Severity::Warning, "not_smtp", p.port,
                    PortText(p.port) + " does not speak SMTP: it sent \"" +
                        platform::EscapeControls(c.greeting.front().substr(0, 80)) + "\"",
                    "another service listens there: check the port number; " + UseInstead());
            } else if (c.greetingCode != 220) {
                Add(Severity::Error, "greeting_refused", p.port,
                    PortText(p.port) + " greets with \"" +
                        platform::EscapeControls(c.greeting.back()) +
                        "\": the server turns this client away",
                    "the server may block your address or network; ask its administrator, or " +
                        UseInstead());
            } else if (c.ehlo.code != 250) {
                Add(Severity::Warning, "ehlo_refused", p.port,
                    PortText(p.port) + " refuses EHLO" +
                        (c.ehlo.lines.empty()
                             ? std::string()
                             : ": " + platform::EscapeControls(c.ehlo.lines.back())),
                    UseInstead());
            }
        }
        if (hostNotFound)
            Add(Severity::Error, "host_not_found", 0,
                "the name " + net::DescribeHost(r_.host, name.ascii) + " is not found",
                "check the server name for typing mistakes; the provider's help pages give it");
    }

    void Extensions(const PortReport& p) {
        const SessionInfo& c = p.clear;
        if (!c.Greeted() || c.ehlo.code != 250)
            return;
        if (!c.ehlo.startTls) {
            Add(Severity::Warning, "no_starttls", p.port,
                PortText(p.port) +
                    " offers no STARTTLS: messages (and a password) would travel in clear",
                "use a port with STARTTLS (587) or with TLS from the start (465)");
            if (!c.ehlo.auth.empty())
                Add(Severity::Error, "auth_in_clear_only", p.port,
                    PortText(p.port) +
                        " offers AUTH in clear text only: the password would travel unprotected",
                    "use a port with TLS; ask the provider to offer STARTTLS");
            return;
        }
        if (!c.ehlo.auth.empty())
            Add(Severity::Warning, "auth_before_tls", p.port,
                "AUTH is offered before STARTTLS on " + PortText(p.port) +
                    ": credentials would travel in clear",
                "always tick SSL (STARTTLS) for this port; the server should offer AUTH only "
                "after STARTTLS");
        if (c.tls.tried && !c.tls.ok)
            Add(Severity::Error, "starttls_failed", p.port,
                "STARTTLS on " + PortText(p.port) + " fails: " + c.tls.error,
                "the server's TLS set-up is broken; " + UseInstead());
    }

    void Tls(const PortReport& p, const SessionInfo& s) {
        const TlsInfo& t = s.tls;
        if (!t.ok || t.chain.empty())
            return;
        const CertInfo& leaf = t.chain.front();
        const std::string where = "the certificate on " + PortText(p.port);
        if (!t.nameMatches) {
            std::string names = leaf.names.empty() ? leaf.subject : leaf.names;
            std::string first = names.substr(0, names.find(", "));
            if (first.starts_with("CN="))
                first = first.substr(3, first.find(',') - 3);
            Add(Severity::Error, "cert_name_mismatch", p.port,
                where + " is for " + names + ", not " + t.checkedName,
                "set the server to a name the certificate holds (" + first +
                    "), or have the certificate issued for " + t.checkedName);
        }
        const std::string expiredText = net::TSslCertificate::VerifyErrorText(kCertHasExpired);
        if (leaf.daysLeft < 0)
            Add(Severity::Error, "cert_expired", p.port,
                where + " expired " + Days(-leaf.daysLeft) + " ago (" + leaf.notAfter + ")",
                "the server's administrator must renew it; until then no verifying client "
                "accepts it");
        else if (leaf.daysLeft <= kExpiryWarningDays)
            Add(Severity::Warning, "cert_expires_soon", p.port,
                where + " expires in " + Days(leaf.daysLeft) + " (" + leaf.notAfter + ")",
                "the server's administrator should renew it before then");
        const bool untrusted = !t.systemTrusted && !t.caFileTrusted;
        const std::string reason = t.caFileGiven ? t.caFileError : t.systemError;
        if (untrusted && reason != expiredText)
            Add(Severity::Error, "cert_untrusted", p.port,
                where + " does not verify: " + reason + " (issued by " + leaf.issuer + ")",
                "the server needs a certificate from a public authority; if you trust its own "
                "authority, give its certificate with --cacert FILE (the window trusts only the "
                "system's authorities)");
        else if (!t.systemTrusted && t.caFileTrusted)
            Add(Severity::Info, "cert_ca_file_only", p.port,
                where + " verifies only against the given CA file, not the system's authorities",
                "keep --cacert with smtptest-cli; the window trusts only the system's "
                "authorities");
        if (t.version == "TLSv1" || t.version == "TLSv1.1" || t.version.starts_with("SSL"))
            Add(Severity::Warning, "old_tls", p.port,
                PortText(p.port) + " speaks only " + t.version + ", which is no longer safe",
                "the server's administrator should enable TLS 1.2 or 1.3");
    }

    void Logins() {
        if (o_.login.empty())
            return;
        bool offered = false, loggedIn = false, refused = false;
        std::string refusal;
        for (const PortReport& p : r_.ports) {
            std::string works, unknown, clearOnly, unverified, noToken, noPassword;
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
                    refused = true;
                    if (refusal.empty())
                        refusal = a.reply;
                    if (!works.empty())
                        Add(Severity::Info, "mechanism_refused", p.port,
                            "AUTH " + a.mechanism + " on " + PortText(p.port) + " is refused (" +
                                a.reply + ") while " + works + " logs in",
                            "choose " + works);
                    break;
                case AuthAttempt::Outcome::Failed:
                    Add(Severity::Warning, "login_failed", p.port,
                        "AUTH " + a.mechanism + " on " + PortText(p.port) + " broke off: " + a.note,
                        UseInstead());
                    break;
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
            if (!unknown.empty())
                Add(Severity::Info, "mechanism_unknown", p.port,
                    PortText(p.port) + " offers" + unknown + ", which this program does not speak",
                    "choose one of the others");
            // Without STARTTLS at all, auth_in_clear_only says it already.
            if (!clearOnly.empty() && p.clear.ehlo.startTls)
                Add(Severity::Warning, "auth_only_in_clear", p.port,
                    "AUTH" + clearOnly + " on " + PortText(p.port) +
                        (clearOnly.find(' ', 1) == std::string::npos ? " is" : " are") +
                        " offered only in clear text: credentials would travel unprotected",
                    "choose a mechanism offered after STARTTLS; --allow-clear-auth tries it "
                    "anyway");
            if (!noToken.empty())
                Add(Severity::Info, "mechanism_needs_secret", p.port,
                    PortText(p.port) + " offers" + noToken +
                        ", which log in with an OAuth access token: not tried without one",
                    "to check the token too, give it with --oauth2-token or SMTPTEST_OAUTH_TOKEN "
                    "(the window has no field for it)");
            if (!noPassword.empty())
                Add(Severity::Info, "mechanism_needs_secret", p.port,
                    PortText(p.port) + " offers" + noPassword +
                        ", which log in with the password: not tried without one",
                    "to check the password too, give it as well");
            if (!unverified.empty())
                Add(Severity::Warning, "login_not_tried", p.port,
                    "the login was not tried on " + PortText(p.port) + " (AUTH" + unverified +
                        "): the certificate does not verify, and credentials go only over TLS "
                        "that verified",
                    "fix the certificate; on a network you trust, --allow-unverified tries it "
                    "anyway");
        }
        if (!offered && std::any_of(r_.ports.begin(), r_.ports.end(), [](const PortReport& p) {
                return p.clear.ehlo.code == 250 || p.implicit.ehlo.code == 250;
            }))
            Add(Severity::Warning, "no_auth_offered", 0,
                "the server offers no authentication: the login cannot be used",
                "choose smtpAuthNone; a server without AUTH takes mail only for its own domains "
                "or from its own network");
        if (refused && !loggedIn)
            Add(Severity::Error, "login_refused", 0,
                "the login is refused with every mechanism (" + refusal +
                    "): wrong login or password?",
                "check login and password (letter case, keyboard layout); some providers want "
                "the whole address as login or an application password");
    }

    // Whether the address can be used, per port that answered EHLO: a non-ASCII local part needs
    // SMTPUTF8 (which the client asks for only then); a non-ASCII domain goes as its A-label.
    void Address() {
        const std::string& a = r_.address;
        if (a.empty() || net::IsAscii(a))
            return;
        const std::string named = "<" + a + ">";
        const smtp::MailAddressForm ascii = smtp::WireMailAddress(a, false);
        if (ascii.problem == smtp::AddressProblem::InvalidDomain ||
            ascii.problem == smtp::AddressProblem::InvalidText) {
            const std::string lead = "Invalid domain in the address " + named + ": ";
            Add(Severity::Error, "address_invalid", 0,
                ascii.error.starts_with(lead)
                    ? "the domain of the address " + named +
                          " is invalid: " + ascii.error.substr(lead.size())
                    : "the address " + named + " is not valid UTF-8",
                "correct the address; its domain must be a valid name (letters, digits and "
                "hyphens, no empty label)");
            return;
        }
        if (!smtp::LocalPartNeedsSmtpUtf8(a)) {
            Add(Severity::Info, "address_a_label", 0,
                "the address " + named + " goes as " + ascii.wire +
                    " (its domain as A-label): every port can take it, no SMTPUTF8 needed",
                "nothing to change");
            return;
        }
        for (const PortReport& p : r_.ports) {
            bool answered = false, offered = false;
            for (const EhloInfo* e : EhloOf(p))
                if (e->done && e->code == 250) {
                    answered = true;
                    offered = offered || e->smtpUtf8;
                }
            if (!answered)
                continue;
            if (offered)
                Add(Severity::Info, "address_smtputf8", p.port,
                    PortText(p.port) + " offers SMTPUTF8: the address " + named +
                        " (its local part is not ASCII) can be used there",
                    "nothing to change; the client asks for SMTPUTF8 only for such an address");
            else
                Add(Severity::Warning, "address_needs_smtputf8", p.port,
                    PortText(p.port) + " does not offer SMTPUTF8, which the address " + named +
                        " needs (its local part is not ASCII): a send from or to it is refused",
                    "use a port or server that offers SMTPUTF8, or an address whose part before "
                    "@ is ASCII");
        }
    }

    // The EHLO replies a session on the port would go by: after STARTTLS when it succeeded,
    // else the first; and that of TLS from the first byte.
    static std::vector<const EhloInfo*> EhloOf(const PortReport& p) {
        std::vector<const EhloInfo*> out;
        const SessionInfo& c = p.clear;
        out.push_back(c.tls.ok && c.ehloTls.done ? &c.ehloTls : &c.ehlo);
        out.push_back(&p.implicit.ehlo);
        return out;
    }

    void Overall() {
        if (o_.login.empty())
            Add(Severity::Info, "no_login", 0, "no login given: authentication was not tried",
                "give login and password to check them too");
        if (!r_.recommended.found)
            Add(Severity::Error, "nothing_works", 0,
                "no combination of port, security and login worked", "see the other findings");
    }

    void Recommend() {
        std::vector<Candidate> all;
        for (PortReport& p : r_.ports) {
            auto consider = [&](const SessionInfo& s, Transport t, int tier) {
                Candidate c{&p, t, &s, tier};
                if (!o_.login.empty()) {
                    auto better = [t](const AuthAttempt& a, const AuthAttempt* than) {
                        return !than ||
                               MechanismRank(a.mechanism, t) < MechanismRank(than->mechanism, t);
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
        const Mechanism* w =
            best.windowLogin ? FindMechanism(best.windowLogin->mechanism) : nullptr;
        rec.mechanism = m ? m->name : "";
        // Empty when only mechanisms the drop-down lacks logged in.
        rec.windowAuth = w ? w->windowName : m ? "" : "smtpAuthNone";
        rec.windowSsl = best.transport == Transport::StartTls;
        const TlsInfo& tls = best.session->tls;
        rec.windowCan =
            (!m || w) &&
            (best.transport == Transport::Clear ||
             (best.transport == Transport::StartTls && tls.systemTrusted && tls.nameMatches));
        if (best.transport == Transport::Implicit)
            rec.note = "the window cannot use TLS from the first byte (its SSL tick means "
                       "STARTTLS): use the command line";
        else if (best.transport == Transport::StartTls && !(tls.systemTrusted && tls.nameMatches))
            rec.note = "the window verifies the certificate against the system's authorities "
                       "only, and this one does not pass: use the command line";
        else if (best.transport == Transport::Clear)
            rec.note = "without TLS: everything travels in clear text";
        if (m && !w)
            rec.note += std::string(rec.note.empty() ? "" : "; ") + "the window has no item for " +
                        m->name + ": use the command line with --auth " + m->cliName;
        else if (m && w != m)
            rec.note += std::string(rec.note.empty() ? "" : "; ") + "the command line uses " +
                        m->name + ", which the window has no item for";
        rec.cliCommand = CommandLine(rec, o_.login, o_.caFile);
    }

    Report& r_;
    const Options& o_;
};

} // namespace

std::string CommandLine(const Recommendation& r, const std::string& login,
                        const std::string& caFile) {
    std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
    std::string line = "smtptest-cli --server " + Quote(host) + " --port " + std::to_string(r.port);
    if (r.transport == Transport::StartTls)
        line += " --starttls";
    else if (r.transport == Transport::Implicit)
        line += " --tls-on-connect";
    if (!caFile.empty() && r.transport != Transport::Clear)
        line += " --cacert " + Quote(caFile);
    if (const Mechanism* m = FindMechanism(r.mechanism); m && !login.empty())
        line += " --user " + Quote(login) + " --auth " + m->cliName;
    line += " --from YOU@EXAMPLE.COM --to SOMEONE@EXAMPLE.COM";
    return line;
}

void Judge(Report& report, const Options& options) {
    Judging(report, options).Run();
}

} // namespace diagnose
