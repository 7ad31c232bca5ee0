/*
 * Renders a diagnose::Report as translated plain text: a header line, one block per port with its
 * sessions, TLS details and AUTH attempts, then the findings and the recommended settings. The
 * Name functions give fixed, untranslated identifiers for enum values. Writer holds the message
 * catalogue and the layout. Write walks the report from top to bottom, while Session, Tls,
 * Extensions, Connection and Verdict turn its parts into values that Row formats either as aligned
 * columns or as "key: value" lines. ReportText makes a fresh Writer for each call.
 */
#include "diagnose/report_text.h"

#include "net/idna.h"
#include "platform/text_escape.h"

#include <cstdio>

namespace diagnose {

// Fixed lower-case identifiers that do not depend on the catalogue's language; a value outside the
// enumerators falls through the switch to the empty string.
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

// The auth-attempt outcome's fixed identifier; an unlisted value yields an empty string.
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

// TrN picks the singular or plural template by n, and Fill puts the number into {1}, so 1 gives "1
// day" and 3 gives "3 days" in English.
std::string Days(int n, const platform::Messages& texts) {
    return platform::Fill(texts.TrN("{1} day", "{1} days", static_cast<unsigned long>(n)),
                          {std::to_string(n)});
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

// Builds the text; its Tr is the keyword the catalogue's template is extracted by.
class Writer {
public:
    // Holds a reference to the catalogue, so the Messages object must outlive the Writer;
    // ReportText keeps it alive for the single Write call.
    Writer(const platform::Messages& texts, TextLayout layout) : texts_(texts), layout_(layout) {}

    std::string Write(const Report& r);

private:
    const char* Tr(const char* msgid) const { return texts_.Tr(msgid); }

    // Characters, not bytes: UTF-8 continuation bytes do not count (one-byte code pages have no
    // letters in that range that a key would use).
    static std::size_t Width(const std::string& s) {
        std::size_t n = 0;
        for (unsigned char c : s)
            n += (c & 0xC0) != 0x80;
        return n;
    }

    // Both layouts indent the key by two spaces and pass the value through EscapeControls, so
    // control bytes in server text cannot break the line structure.
    std::string Row(const std::string& key, const std::string& value) const {
        std::string k = "  " + key;
        if (layout_ == TextLayout::Lines)
            return (key.empty() ? k + "  " : k + ": ") + platform::EscapeControls(value) + "\n";
        const std::size_t w = Width(k);
        // Pads the key to 20 characters so the value starts at the 21st; "  EHLO" is 6 wide and
        // gets 14 spaces. A key of 20 or more characters still gets one space.
        k += std::string(w < 20 ? 20 - w : 1, ' ');
        return k + platform::EscapeControls(value) + "\n";
    }

    std::string Extensions(const EhloInfo& e) const;
    std::string Connection(const SessionInfo& s) const;
    std::string Verdict(const TlsInfo& t) const;
    void Tls(std::string& out, const char* what, const TlsInfo& t) const;
    void Session(std::string& out, const SessionInfo& s, bool implicit) const;

    const platform::Messages& texts_;
    TextLayout layout_;
};

// A missing EHLO reply and a non-250 reply are reported first. Otherwise the offered extensions
// are listed in a fixed order, not the server's, joined by ", ".
std::string Writer::Extensions(const EhloInfo& e) const {
    if (!e.done)
        return Tr("no reply");
    if (e.code != 250)
        return e.lines.empty() ? std::string(Tr("refused"))
                               : platform::Fill(Tr("refused: {1}"), {e.lines.back()});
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
    // A 250 reply that announces none of the listed extensions.
    return out.empty() ? Tr("no extensions") : out;
}

// Every failure shows the stored connect error in parentheses. A connected session shows its time
// only when connectMs is non-negative.
std::string Writer::Connection(const SessionInfo& s) const {
    switch (s.connect) {
    case ConnectOutcome::Connected:
        return s.connectMs >= 0 ? platform::Fill(Tr("{1} ms"), {std::to_string(s.connectMs)})
                                : std::string(Tr("connected"));
    case ConnectOutcome::Refused:
        return platform::Fill(Tr("refused ({1})"), {s.connectError});
    case ConnectOutcome::TimedOut:
        return platform::Fill(Tr("timed out ({1})"), {s.connectError});
    case ConnectOutcome::HostNotFound:
        return platform::Fill(Tr("host not found ({1})"), {s.connectError});
    case ConnectOutcome::Failed:
        return platform::Fill(Tr("failed ({1})"), {s.connectError});
    case ConnectOutcome::NotTried:
        break;
    }
    return Tr("not tried");
}

// Joins the trust checks with "; ": the system authorities always, the CA file only when one was
// given, then the host-name match.
std::string Writer::Verdict(const TlsInfo& t) const {
    std::string out = t.systemTrusted
                          ? std::string(Tr("system's authorities: yes"))
                          : platform::Fill(Tr("system's authorities: no ({1})"), {t.systemError});
    if (t.caFileGiven)
        out += "; " + (t.caFileTrusted ? std::string(Tr("CA file: yes"))
                                       : platform::Fill(Tr("CA file: no ({1})"), {t.caFileError}));
    out += "; " +
           platform::Fill(t.nameMatches ? Tr("name {1}: matches") : Tr("name {1}: does not match"),
                          {t.checkedName});
    return out;
}

// Writes nothing for an untried handshake and a single failure row for a failed one. On success it
// writes a version and cipher row, a block for each certificate in the chain, and finally the
// verification verdict.
void Writer::Tls(std::string& out, const char* what, const TlsInfo& t) const {
    if (!t.tried)
        return;
    if (!t.ok) {
        out += Row(what, platform::Fill(Tr("failed: {1}"), {t.error}));
        return;
    }
    out += Row(what, t.version + ", " + t.cipher);
    for (std::size_t i = 0; i < t.chain.size(); ++i) {
        const CertInfo& c = t.chain[i];
        // A negative daysLeft means the certificate is already expired, so its magnitude is used;
        // daysLeft -3 gives "expired 3 days ago".
        std::string days = c.daysLeft < 0
                               ? platform::Fill(Tr("expired {1} ago"), {Days(-c.daysLeft, texts_)})
                               : platform::Fill(Tr("expires in {1}"), {Days(c.daysLeft, texts_)});
        // The leaf, at index 0, is labelled "certificate". Further chain members get an indented
        // "chain 1", "chain 2", and their detail rows are indented two spaces further under the
        // key.
        out += Row(i == 0 ? std::string(Tr("certificate"))
                          : "  " + platform::Fill(Tr("chain {1}"), {std::to_string(i)}),
                   c.subject);
        if (!c.names.empty())
            out += Row(std::string("  ") + Tr("names"), c.names);
        out += Row(std::string("  ") + Tr("issuer"), c.issuer);
        out += Row(std::string("  ") + Tr("valid to"), c.notAfter + " (" + days + ")");
    }
    out += Row(Tr("verifies"), Verdict(t));
}

// For implicit TLS the handshake comes before the greeting, so it is printed right after the
// connection row. For the clear session the STARTTLS handshake and the second EHLO follow the
// first EHLO, and they appear only if the server greeted.
void Writer::Session(std::string& out, const SessionInfo& s, bool implicit) const {
    if (!s.tried)
        return;
    if (implicit)
        out += std::string("  ") + Tr("-- TLS from the first byte --") + "\n";
    out += Row(Tr("connection"), Connection(s));
    if (implicit)
        Tls(out, "TLS", s.tls);
    for (std::size_t i = 0; i < s.greeting.size(); ++i)
        out += Row(i == 0 ? Tr("greeting") : "", s.greeting[i]);
    if (s.Greeted()) {
        out += Row("EHLO", Extensions(s.ehlo));
        if (!implicit) {
            Tls(out, "STARTTLS", s.tls);
            // The EHLO after TLS is shown only when the STARTTLS handshake succeeded, because
            // there is no second EHLO without it.
            if (s.tls.ok)
                out += Row(Tr("EHLO after TLS"), Extensions(s.ehloTls));
        }
    }
    if (!s.error.empty())
        out += Row(Tr("stopped"), s.error);
}

// The translated counterpart of SeverityName, used in the findings' "[...]" tags.
const char* SeverityText(const platform::Messages& texts, Severity s) {
    switch (s) {
    case Severity::Info:
        return texts.Tr("info");
    case Severity::Warning:
        return texts.Tr("warning");
    case Severity::Error:
        return texts.Tr("error");
    }
    return "";
}

// Output order: the header, the port blocks, the findings, then the recommendation. The function
// returns early when no recommendation was found.
std::string Writer::Write(const Report& r) {
    char limit[32], took[32];
    // %g trims trailing zeros, so 10000 ms prints as "10". The elapsed time keeps two decimals, so
    // 1234 ms prints as "1.23".
    std::snprintf(limit, sizeof limit, "%g", r.timeoutMs / 1000.0);
    std::snprintf(took, sizeof took, "%.2f", r.elapsedMs / 1000.0);
    // The header names the proxy only when one was used, via a separate catalogue template.
    std::string out =
        (r.proxy.empty()
             ? platform::Fill(Tr("Diagnosis of {1} (time limit {2} s, took {3} s)"),
                              {net::DescribeHost(r.host), limit, took})
             : platform::Fill(Tr("Diagnosis of {1} (time limit {2} s, took {3} s, through {4})"),
                              {net::DescribeHost(r.host), limit, took, r.proxy})) +
        "\n";
    // Blank lines part the sections in a terminal; a log pane has none.
    const std::string gap = layout_ == TextLayout::Columns ? "\n" : "";
    for (const PortReport& p : r.ports) {
        out += gap + platform::Fill(Tr("Port {1}"), {std::to_string(p.port)}) + "\n";
        Session(out, p.clear, false);
        // Each port prints its clear session and then its implicit-TLS session; an untried session
        // prints nothing.
        Session(out, p.implicit, true);
        for (const AuthAttempt& a : p.auth) {
            std::string value;
            switch (a.outcome) {
            case AuthAttempt::Outcome::LoggedIn:
                value = platform::Fill(Tr("logged in ({1})"), {a.reply});
                break;
            case AuthAttempt::Outcome::Refused:
                value = platform::Fill(Tr("refused ({1})"), {a.reply});
                break;
            case AuthAttempt::Outcome::Failed:
                // A login that broke off shows the diagnosis's note, not a server reply.
                value = platform::Fill(Tr("broke off: {1}"), {a.note});
                break;
            case AuthAttempt::Outcome::NotTried:
                value = a.note;
                break;
            }
            // The key names the mechanism and the transport the attempt used, for example "AUTH
            // PLAIN (starttls)".
            out += Row("AUTH " + a.mechanism + " (" + TransportName(a.transport) + ")", value);
        }
    }
    out += gap + Tr("Findings") + "\n";
    if (r.findings.empty())
        out += std::string("  ") + Tr("none") + "\n";
    for (const Finding& f : r.findings) {
        // Findings bypass Row: each is a severity line followed by a "fix:" line indented six
        // spaces, both escaped.
        out += "  [" + std::string(SeverityText(texts_, f.severity)) + "] " +
               platform::EscapeControls(f.text) + "\n";
        out += "      " + platform::Fill(Tr("fix: {1}"), {platform::EscapeControls(f.fix)}) + "\n";
    }
    out += gap + Tr("Recommended settings") + "\n";
    const Recommendation& rec = r.recommended;
    // Without a recommendation there is nothing more to show, so the function returns here.
    if (!rec.found) {
        out += std::string("  ") + Tr("none: no combination worked") + "\n";
        return out;
    }
    // When the window cannot express any working combination, a fixed text points to the note
    // instead of a server, port, SSL and authentication line.
    out += Row(Tr("window"),
               !rec.windowCan
                   ? std::string(Tr("no settings it can use (see the note)"))
                   : platform::Fill(rec.windowSsl
                                        ? Tr("server {1}, port {2}, SSL ticked, authentication {3}")
                                        : Tr("server {1}, port {2}, SSL not ticked, "
                                             "authentication {3}"),
                                    {rec.host, std::to_string(rec.windowPort), rec.windowAuth}));
    if (!rec.note.empty())
        out += Row(Tr("note"), rec.note);
    out += Row(Tr("command line"), rec.cliCommand);
    return out;
}

} // namespace

// One Writer per call, so nothing persists between reports.
std::string ReportText(const Report& r, const platform::Messages& texts, TextLayout layout) {
    return Writer(texts, layout).Write(r);
}

} // namespace diagnose
