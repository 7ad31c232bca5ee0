#include "discover/report_text.h"

#include "diagnose/report_text.h"
#include "platform/text_escape.h"

#include <cstdio>

namespace discover {

namespace {

std::string Pad(std::string s, std::size_t width) {
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s + " ";
}

std::string Sources(const Candidate& c) {
    std::string out;
    for (Source s : c.sources)
        out += (out.empty() ? "" : ", ") + std::string(SourceName(s));
    return out;
}

} // namespace

std::string ReportText(const Report& r) {
    char times[64];
    std::snprintf(times, sizeof times, "time limit %g s, took %.2f s", r.timeoutMs / 1000.0,
                  r.elapsedMs / 1000.0);
    std::string out = "Settings for " + platform::EscapeControls(r.address) + " (" + times + ")\n";

    out += "\nLookups\n";
    std::size_t width = 0;
    for (const Lookup& l : r.lookups)
        width = std::max(width, l.what.size());
    for (const Lookup& l : r.lookups)
        out += "  " + Pad(l.what, width) + l.outcome +
               (l.detail.empty() ? "" : ": " + platform::EscapeControls(l.detail)) + "\n";

    out += "\nCandidates\n";
    if (r.candidates.empty())
        out += "  none\n";
    std::size_t hostWidth = 0, sourceWidth = 0;
    for (const Candidate& c : r.candidates) {
        hostWidth = std::max(hostWidth, c.host.size() + 1 + std::to_string(c.port).size());
        sourceWidth = std::max(sourceWidth, Sources(c).size());
    }
    for (const Candidate& c : r.candidates) {
        out += "  " + Pad(c.host + ":" + std::to_string(c.port), hostWidth) +
               Pad(diagnose::TransportName(c.transport), 8) + Pad(Sources(c), sourceWidth) +
               platform::EscapeControls(c.result) + "\n";
        if (!c.trusted && !r.login.empty())
            out += "      login not tried: " + platform::EscapeControls(c.trust) + "\n";
    }

    out += "\nFindings\n";
    if (r.findings.empty())
        out += "  none\n";
    for (const diagnose::Finding& f : r.findings) {
        out += "  [" + std::string(diagnose::SeverityName(f.severity)) + "] " +
               platform::EscapeControls(f.text) + "\n";
        if (!f.fix.empty())
            out += "      fix: " + platform::EscapeControls(f.fix) + "\n";
    }

    out += "\nRecommended settings\n";
    const Recommendation& rec = r.recommended;
    if (!rec.found) {
        out += "  none: no candidate worked\n";
        return out;
    }
    const diagnose::Recommendation& s = rec.settings;
    out += "  server " + s.host + ", port " + std::to_string(s.port) + ", " +
           diagnose::TransportName(s.transport) + (s.mechanism.empty() ? "" : ", " + s.mechanism) +
           (rec.login.empty() ? "" : ", login " + platform::EscapeControls(rec.login)) + " (from " +
           SourceName(rec.source) + ")\n";
    out += "  command line: " + s.cliCommand + "\n";
    if (!s.note.empty())
        out += "  note: " + s.note + "\n";

    // The recommended host's diagnosis in full: the why behind the choice.
    for (const Candidate& c : r.candidates)
        if (c.host == s.host && c.port == s.port && c.hostReport >= 0) {
            out += "\n" + diagnose::ReportText(r.hosts[static_cast<std::size_t>(c.hostReport)]);
            break;
        }
    return out;
}

} // namespace discover
