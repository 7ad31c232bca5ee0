#include "diagnose/report_text.h"

#include "net/idna.h"
#include "platform/text_escape.h"

#include <cstdio>

namespace diagnose {

const char* TransportName(Transport t) {
    switch (t) {
    case Transport::Clear:
        return "clear";
    case Transport::StartTls:
        return "starttls";
    case Transport::Implicit:
        return "implicit";
    }
    return "";
}

const char* ConnectOutcomeName(ConnectOutcome c) {
    switch (c) {
    case ConnectOutcome::NotTried:
        return "not_tried";
    case ConnectOutcome::Connected:
        return "connected";
    case ConnectOutcome::Refused:
        return "refused";
    case ConnectOutcome::TimedOut:
        return "timed_out";
    case ConnectOutcome::HostNotFound:
        return "host_not_found";
    case ConnectOutcome::Failed:
        return "failed";
    }
    return "";
}

const char* AuthOutcomeName(AuthAttempt::Outcome o) {
    switch (o) {
    case AuthAttempt::Outcome::LoggedIn:
        return "logged_in";
    case AuthAttempt::Outcome::Refused:
        return "refused";
    case AuthAttempt::Outcome::Failed:
        return "failed";
    case AuthAttempt::Outcome::NotTried:
        return "not_tried";
    }
    return "";
}

std::string Days(int n) {
    return std::to_string(n) + (n == 1 ? " day" : " days");
}

const char* SeverityName(Severity s) {
    switch (s) {
    case Severity::Info:
        return "info";
    case Severity::Warning:
        return "warning";
    case Severity::Error:
        return "error";
    }
    return "";
}

namespace {

std::string Row(const std::string& key, const std::string& value) {
    std::string k = "  " + key;
    if (k.size() < 20)
        k.resize(20, ' ');
    else
        k += ' ';
    return k + platform::EscapeControls(value) + "\n";
}

std::string Extensions(const EhloInfo& e) {
    if (!e.done)
        return "no reply";
    if (e.code != 250)
        return e.lines.empty() ? "refused" : "refused: " + e.lines.back();
    std::string out;
    auto add = [&out](const std::string& item) { out += (out.empty() ? "" : ", ") + item; };
    if (e.size)
        add(e.sizeLimit > 0 ? "SIZE " + std::to_string(e.sizeLimit) : "SIZE");
    if (e.eightBitMime)
        add("8BITMIME");
    if (e.smtpUtf8)
        add("SMTPUTF8");
    if (e.pipelining)
        add("PIPELINING");
    if (e.startTls)
        add("STARTTLS");
    if (!e.auth.empty()) {
        std::string auth = "AUTH";
        for (const std::string& m : e.auth)
            auth += " " + m;
        add(auth);
    }
    return out.empty() ? "no extensions" : out;
}

std::string Connection(const SessionInfo& s) {
    switch (s.connect) {
    case ConnectOutcome::Connected:
        return s.connectMs >= 0 ? std::to_string(s.connectMs) + " ms" : "connected";
    case ConnectOutcome::Refused:
        return "refused (" + s.connectError + ")";
    case ConnectOutcome::TimedOut:
        return "timed out (" + s.connectError + ")";
    case ConnectOutcome::HostNotFound:
        return "host not found (" + s.connectError + ")";
    case ConnectOutcome::Failed:
        return "failed (" + s.connectError + ")";
    case ConnectOutcome::NotTried:
        break;
    }
    return "not tried";
}

std::string Verdict(const TlsInfo& t) {
    std::string out = "system's authorities: ";
    out += t.systemTrusted ? "yes" : "no (" + t.systemError + ")";
    if (t.caFileGiven)
        out +=
            "; CA file: " + (t.caFileTrusted ? std::string("yes") : "no (" + t.caFileError + ")");
    out += "; name " + t.checkedName + ": " + (t.nameMatches ? "matches" : "does not match");
    return out;
}

void Tls(std::string& out, const char* what, const TlsInfo& t) {
    if (!t.tried)
        return;
    if (!t.ok) {
        out += Row(what, "failed: " + t.error);
        return;
    }
    out += Row(what, t.version + ", " + t.cipher);
    for (std::size_t i = 0; i < t.chain.size(); ++i) {
        const CertInfo& c = t.chain[i];
        std::string days = c.daysLeft < 0 ? "expired " + Days(-c.daysLeft) + " ago"
                                          : "expires in " + Days(c.daysLeft);
        out += Row(i == 0 ? "certificate" : "  chain " + std::to_string(i), c.subject);
        if (!c.names.empty())
            out += Row("  names", c.names);
        out += Row("  issuer", c.issuer);
        out += Row("  valid to", c.notAfter + " (" + days + ")");
    }
    out += Row("verifies", Verdict(t));
}

void Session(std::string& out, const SessionInfo& s, bool implicit) {
    if (!s.tried)
        return;
    if (implicit)
        out += "  -- TLS from the first byte --\n";
    out += Row("connection", Connection(s));
    if (implicit)
        Tls(out, "TLS", s.tls);
    for (std::size_t i = 0; i < s.greeting.size(); ++i)
        out += Row(i == 0 ? "greeting" : "", s.greeting[i]);
    if (s.Greeted()) {
        out += Row("EHLO", Extensions(s.ehlo));
        if (!implicit) {
            Tls(out, "STARTTLS", s.tls);
            if (s.tls.ok)
                out += Row("EHLO after TLS", Extensions(s.ehloTls));
        }
    }
    if (!s.error.empty())
        out += Row("stopped", s.error);
}

} // namespace

std::string ReportText(const Report& r) {
    char times[64];
    std::snprintf(times, sizeof times, "time limit %g s, took %.2f s", r.timeoutMs / 1000.0,
                  r.elapsedMs / 1000.0);
    std::string out = "Diagnosis of " + net::DescribeHost(r.host) + " (" + times +
                      (r.proxy.empty() ? "" : ", through " + r.proxy) + ")\n";
    for (const PortReport& p : r.ports) {
        out += "\nPort " + std::to_string(p.port) + "\n";
        Session(out, p.clear, false);
        Session(out, p.implicit, true);
        for (const AuthAttempt& a : p.auth) {
            std::string value;
            switch (a.outcome) {
            case AuthAttempt::Outcome::LoggedIn:
                value = "logged in (" + a.reply + ")";
                break;
            case AuthAttempt::Outcome::Refused:
                value = "refused (" + a.reply + ")";
                break;
            case AuthAttempt::Outcome::Failed:
                value = "broke off: " + a.note;
                break;
            case AuthAttempt::Outcome::NotTried:
                value = a.note;
                break;
            }
            out += Row("AUTH " + a.mechanism + " (" + TransportName(a.transport) + ")", value);
        }
    }
    out += "\nFindings\n";
    if (r.findings.empty())
        out += "  none\n";
    for (const Finding& f : r.findings) {
        out += "  [" + std::string(SeverityName(f.severity)) + "] " +
               platform::EscapeControls(f.text) + "\n";
        out += "      fix: " + platform::EscapeControls(f.fix) + "\n";
    }
    out += "\nRecommended settings\n";
    const Recommendation& rec = r.recommended;
    if (!rec.found) {
        out += "  none: no combination worked\n";
        return out;
    }
    out += Row("window", "server " + rec.host + ", port " + std::to_string(rec.port) + ", SSL " +
                             (rec.windowSsl ? "ticked" : "not ticked") + ", authentication " +
                             (rec.windowAuth.empty() ? "(no item: see the note)" : rec.windowAuth));
    if (!rec.note.empty())
        out += Row("note", rec.note);
    out += Row("command line", rec.cliCommand);
    return out;
}

} // namespace diagnose
