/*
 * Renders a discovery Report as text for people. The text opens with a header giving the address,
 * the time limit and the elapsed time. Then come the lookups, the candidates, the findings and the
 * recommended settings, and last the full diagnosis text of the recommended host when a candidate
 * links one. A private Writer holds the message catalogue and the layout, and Write calls Lookups
 * and Candidates in section order, appending everything to one string. In the Columns layout,
 * fields are padded to aligned widths and sections are parted by blank lines; otherwise each item
 * is one compact line.
 */
#include "discover/report_text.h"

#include "diagnose/report_text.h"
#include "platform/text_escape.h"

#include <cstdio>
#include <vector>

namespace discover {

namespace {

// Left-aligns s in a field of width characters and always adds one separating space, without ever
// cutting a longer string; Pad("ab", 4) gives "ab" followed by three spaces.
std::string Pad(std::string s, std::size_t width) {
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s + " ";
}

// Joins the candidate's source names with ", " in stored order; no sources gives an empty string,
// and the result also serves as a grouping key in Candidates.
std::string Sources(const Candidate& c) {
    std::string out;
    for (Source s : c.sources)
        out += (out.empty() ? "" : ", ") + std::string(SourceName(s));
    return out;
}

// Builds the text; its Tr is the keyword the catalogue's template is extracted by.
class Writer {
public:
    Writer(const platform::Messages& texts, diagnose::TextLayout layout)
        : texts_(texts), layout_(layout) {}

    std::string Write(const Report& r) const;

private:
    const char* Tr(const char* msgid) const { return texts_.Tr(msgid); }
    bool Columns() const { return layout_ == diagnose::TextLayout::Columns; }

    // The lookup's outcome is a word for machines in the report; here it is read.
    const char* Outcome(const std::string& o) const {
        if (o == "found")
            return Tr("found");
        if (o == "none")
            return Tr("none");
        if (o == "not-offered")
            return Tr("not offered");
        if (o == "failed")
            return Tr("failed");
        if (o == "timed-out")
            return Tr("timed out");
        // An outcome word outside this list is shown untranslated, as the raw text held in the
        // report.
        return o.c_str();
    }

    const char* Severity(diagnose::Severity s) const {
        switch (s) {
        case diagnose::Severity::Info:
            return Tr("info");
        case diagnose::Severity::Warning:
            return Tr("warning");
        case diagnose::Severity::Error:
            return Tr("error");
        }
        // Reached only for a value outside the enumeration, which prints as an empty tag "[] ".
        return "";
    }

    void Lookups(std::string& out, const Report& r) const;
    void Candidates(std::string& out, const Report& r) const;

    const platform::Messages& texts_;
    diagnose::TextLayout layout_;
};

void Writer::Lookups(std::string& out, const Report& r) const {
    // URLs are long: past this width the outcome goes on a line of its own.
    constexpr std::size_t kWhatWidth = 40;
    // The column width is the longest label that fits within kWhatWidth; longer labels are left
    // out of it, so labels of 12 and 60 characters give a width of 12.
    std::size_t width = 0;
    for (const Lookup& l : r.lookups)
        if (l.what.size() <= kWhatWidth)
            width = std::max(width, l.what.size());
    for (const Lookup& l : r.lookups) {
        const std::string outcome =
            std::string(Outcome(l.outcome)) +
            (l.detail.empty() ? "" : ": " + platform::EscapeControls(l.detail));
        // A label over the limit is printed alone, and its outcome moves to the next line,
        // indented by two plus width plus one spaces to line up with the other outcomes.
        if (!Columns())
            out += "  " + platform::EscapeControls(l.what) + ": " + outcome + "\n";
        else if (l.what.size() > kWhatWidth)
            out +=
                "  " + platform::EscapeControls(l.what) + "\n  " + Pad("", width) + outcome + "\n";
        else
            out += "  " + Pad(l.what, width) + outcome + "\n";
    }
}

void Writer::Candidates(std::string& out, const Report& r) const {
    // An empty list still prints the "none" line; the loops below then do nothing.
    if (r.candidates.empty())
        out += std::string("  ") + Tr("none") + "\n";
    // Candidates of one host that came from the same sources and ended alike share a line
    // ("smtp.example.org:465,587,25 ... host not found").
    struct Line {
        std::string where, transport, sources, result;
        const Candidate* first;
    };
    std::vector<Line> lines;
    // The key is host, sources, result and trust; because a line is only created when no line
    // matches, at most one existing line can match each candidate.
    for (const Candidate& c : r.candidates) {
        Line* same = nullptr;
        for (Line& l : lines)
            if (l.first->host == c.host && l.sources == Sources(c) && l.result == c.result &&
                l.first->trusted == c.trusted)
                same = &l;
        if (same) {
            same->where += "," + std::to_string(c.port);
            // If merged ports use different transports, the transport column is blanked rather
            // than showing only the first one.
            if (same->transport != diagnose::TransportName(c.transport))
                same->transport.clear();
            continue;
        }
        lines.push_back({c.host + ":" + std::to_string(c.port),
                         diagnose::TransportName(c.transport), Sources(c), c.result, &c});
    }
    // Widths are measured after merging, so a merged port list such as "host:465,587" sets the
    // host column.
    std::size_t hostWidth = 0, sourceWidth = 0;
    for (const Line& l : lines) {
        hostWidth = std::max(hostWidth, l.where.size());
        sourceWidth = std::max(sourceWidth, l.sources.size());
    }
    for (const Line& l : lines) {
        if (Columns())
            out += "  " + Pad(l.where, hostWidth) + Pad(l.transport, 8) +
                   Pad(l.sources, sourceWidth) + platform::EscapeControls(l.result) + "\n";
        else
            out += "  " + l.where + (l.transport.empty() ? "" : " " + l.transport) + " (" +
                   l.sources + "): " + platform::EscapeControls(l.result) + "\n";
        // The login note appears only for an untrusted line while the report carries a login, and
        // it uses the trust text of the line's first candidate.
        if (!l.first->trusted && !r.login.empty())
            out += "      " +
                   platform::Fill(Tr("login not tried: {1}"),
                                  {platform::EscapeControls(l.first->trust)}) +
                   "\n";
    }
}

std::string Writer::Write(const Report& r) const {
    char limit[32], took[32];
    // %g drops trailing zeros, so a 15000 ms limit prints "15", while the elapsed time always
    // shows two decimals: 1234 ms gives "1.23".
    std::snprintf(limit, sizeof limit, "%g", r.timeoutMs / 1000.0);
    std::snprintf(took, sizeof took, "%.2f", r.elapsedMs / 1000.0);
    std::string out = platform::Fill(Tr("Settings for {1} (time limit {2} s, took {3} s)"),
                                     {platform::EscapeControls(r.address), limit, took}) +
                      "\n";
    // Blank lines part the sections in a terminal; a log pane has none.
    const std::string gap = Columns() ? "\n" : "";

    out += gap + Tr("Lookups") + "\n";
    Lookups(out, r);

    out += gap + Tr("Candidates") + "\n";
    Candidates(out, r);

    out += gap + Tr("Findings") + "\n";
    if (r.findings.empty())
        out += std::string("  ") + Tr("none") + "\n";
    for (const diagnose::Finding& f : r.findings) {
        out += "  [" + std::string(Severity(f.severity)) + "] " + platform::EscapeControls(f.text) +
               "\n";
        if (!f.fix.empty())
            out +=
                "      " + platform::Fill(Tr("fix: {1}"), {platform::EscapeControls(f.fix)}) + "\n";
    }

    out += gap + Tr("Recommended settings") + "\n";
    const Recommendation& rec = r.recommended;
    if (!rec.found) {
        out += std::string("  ") + Tr("none: no candidate worked") + "\n";
        // Without a recommendation the text ends here, so no host diagnosis is appended.
        return out;
    }
    const diagnose::Recommendation& s = rec.settings;
    std::string how = diagnose::TransportName(s.transport);
    if (!s.mechanism.empty())
        how += ", " + s.mechanism;
    if (!rec.login.empty())
        how += ", " + platform::Fill(Tr("login {1}"), {platform::EscapeControls(rec.login)});
    out += "  " +
           platform::Fill(Tr("server {1}, port {2}, {3} (from {4})"),
                          {s.host, std::to_string(s.port), how, SourceName(rec.source)}) +
           "\n";
    out += "  " + std::string(Tr("command line")) + ": " + s.cliCommand + "\n";
    if (!s.note.empty())
        out += "  " + std::string(Tr("note")) + ": " + s.note + "\n";

    // The recommended host's diagnosis in full: the why behind the choice.
    for (const Candidate& c : r.candidates)
        if (c.host == s.host && c.port == s.port && c.hostReport >= 0) {
            // The first candidate matching the recommended host and port with a non-negative
            // hostReport supplies the diagnosis; a negative index, or no match, leaves the
            // diagnosis out.
            out += gap + diagnose::ReportText(r.hosts[static_cast<std::size_t>(c.hostReport)],
                                              texts_, layout_);
            break;
        }
    return out;
}

} // namespace

// Builds a fresh Writer per call, which keeps a reference to texts for the duration of this call
// only.
std::string ReportText(const Report& r, const platform::Messages& texts,
                       diagnose::TextLayout layout) {
    return Writer(texts, layout).Write(r);
}

} // namespace discover
