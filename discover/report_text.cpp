#include "discover/report_text.h"

#include "diagnose/report_text.h"
#include "platform/text_escape.h"

#include <cstdio>
#include <vector>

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
    // URLs are long: past this width the outcome goes on a line of its own.
    constexpr std::size_t kWhatWidth = 40;
    std::size_t width = 0;
    for (const Lookup& l : r.lookups)
        if (l.what.size() <= kWhatWidth)
            width = std::max(width, l.what.size());
    for (const Lookup& l : r.lookups) {
        const std::string outcome =
            l.outcome + (l.detail.empty() ? "" : ": " + platform::EscapeControls(l.detail));
        if (l.what.size() > kWhatWidth)
            out +=
                "  " + platform::EscapeControls(l.what) + "\n  " + Pad("", width) + outcome + "\n";
        else
            out += "  " + Pad(l.what, width) + outcome + "\n";
    }

    out += "\nCandidates\n";
    if (r.candidates.empty())
        out += "  none\n";
    // Candidates of one host that came from the same sources and ended alike share a line
    // ("smtp.example.org:465,587,25 ... host not found").
    struct Line {
        std::string where, transport, sources, result;
        const Candidate* first;
    };
    std::vector<Line> lines;
    for (const Candidate& c : r.candidates) {
        Line* same = nullptr;
        for (Line& l : lines)
            if (l.first->host == c.host && l.sources == Sources(c) && l.result == c.result &&
                l.first->trusted == c.trusted)
                same = &l;
        if (same) {
            same->where += "," + std::to_string(c.port);
            if (same->transport != diagnose::TransportName(c.transport))
                same->transport.clear();
            continue;
        }
        lines.push_back({c.host + ":" + std::to_string(c.port),
                         diagnose::TransportName(c.transport), Sources(c), c.result, &c});
    }
    std::size_t hostWidth = 0, sourceWidth = 0;
    for (const Line& l : lines) {
        hostWidth = std::max(hostWidth, l.where.size());
        sourceWidth = std::max(sourceWidth, l.sources.size());
    }
    for (const Line& l : lines) {
        out += "  " + Pad(l.where, hostWidth) + Pad(l.transport, 8) + Pad(l.sources, sourceWidth) +
               platform::EscapeControls(l.result) + "\n";
        if (!l.first->trusted && !r.login.empty())
            out += "      login not tried: " + platform::EscapeControls(l.first->trust) + "\n";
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
