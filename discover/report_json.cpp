/*
 * Writes a discovery Report as indented JSON laid out like the diagnosis document. Object and
 * Array build text at a depth, with two spaces per level, and the lambdas in ReportJson format
 * each element. Each host's diagnosis comes from diagnose::ReportJson and is re-indented in place.
 * The recommendation reuses diagnose::RecommendationJson with two extra members spliced in. Empty
 * strings, port 0 and negative indices are written as null.
 */
#include "discover/report_json.h"

#include "diagnose/report_json.h"

namespace discover {

namespace {

using diagnose::JsonString;

std::string OrNull(const std::string& s) {
    return s.empty() ? "null" : JsonString(s);
}

std::string Bool(bool v) {
    return v ? "true" : "false";
}

// Members one per line at a depth, as the diagnosis document writes them.
class Object {
public:
    // indent_ is the members' indent, so depth 0 gives 2 spaces and depth 1 gives 4. Done closes
    // the brace two spaces less deep.
    explicit Object(int depth) : indent_(static_cast<std::size_t>(depth + 1) * 2, ' ') {}
    Object& Add(const char* key, const std::string& json) {
        // The first member follows "{" on a new line, and each later one is preceded by a comma.
        body_ += (body_.empty() ? "\n" : ",\n") + indent_ + JsonString(key) + ": " + json;
        return *this;
    }
    std::string Done() const { return "{" + body_ + "\n" + indent_.substr(2) + "}"; }

private:
    std::string indent_;
    std::string body_;
};

template <class T, class F>
std::string Array(const std::vector<T>& items, int depth, F each) {
    // An empty array stays inline as [] instead of taking opening and closing lines.
    if (items.empty())
        return "[]";
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ",\n" : "\n") + indent + each(items[i], depth + 1);
    return out + "\n" + indent.substr(2) + "]";
}

// A diagnosis document, re-indented to sit at `depth`.
std::string Embedded(const diagnose::Report& r, int depth) {
    std::string doc = diagnose::ReportJson(r);
    // Trailing newlines are dropped, or the loop below would add an indented blank line after the
    // closing brace.
    while (!doc.empty() && doc.back() == '\n')
        doc.pop_back();
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    std::string out;
    for (char c : doc) {
        out += c;
        // Each line after the first takes the embedding depth, while the first line stays on the
        // same line as its key.
        if (c == '\n')
            out += indent;
    }
    return out;
}

} // namespace

std::string ReportJson(const Report& r) {
    // A port of 0 means the finding concerns no port and is written as null.
    const auto finding = [](const diagnose::Finding& f, int d) {
        return Object(d)
            .Add("severity", JsonString(diagnose::SeverityName(f.severity)))
            .Add("id", JsonString(f.id))
            .Add("port", f.port ? std::to_string(f.port) : "null")
            .Add("text", JsonString(f.text))
            .Add("fix", JsonString(f.fix))
            .Done();
    };
    // This stays null when no candidate worked, matching "working": false.
    std::string recommended = "null";
    if (r.recommended.found) {
        // The diagnosis' recommendation with where it came from and the login it used.
        recommended = diagnose::RecommendationJson(r.recommended.settings, 1);
        // Inserting at index 1 places the source and login members right after the first
        // character, each on its own line at four spaces. The trailing comma joins them to the
        // first member the diagnosis already wrote.
        recommended.insert(1, "\n    \"source\": " + JsonString(SourceName(r.recommended.source)) +
                                  ",\n    " + "\"login\": " + OrNull(r.recommended.login) + ",");
    }
    return Object(0)
               .Add("schema_version", std::to_string(diagnose::kJsonSchemaVersion))
               .Add("address", JsonString(r.address))
               .Add("domain", JsonString(r.domain))
               .Add("mx_host", OrNull(r.mxHost))
               .Add("mx_domain", OrNull(r.mxDomain))
               .Add("login", OrNull(r.login))
               .Add("time_limit_ms", std::to_string(r.timeoutMs))
               .Add("elapsed_ms", std::to_string(r.elapsedMs))
               .Add("lookups", Array(r.lookups, 1,
                                     [](const Lookup& l, int d) {
                                         return Object(d)
                                             .Add("what", JsonString(l.what))
                                             .Add("outcome", JsonString(l.outcome))
                                             .Add("detail", OrNull(l.detail))
                                             .Add("ms", l.ms >= 0 ? std::to_string(l.ms) : "null")
                                             .Done();
                                     }))
               .Add("candidates",
                    Array(r.candidates, 1,
                          [](const Candidate& c, int d) {
                              // Sources are written on one line, e.g. ["srv-submission", "guess"],
                              // in the candidate's best-first order.
                              std::string sources = "[";
                              for (std::size_t i = 0; i < c.sources.size(); ++i)
                                  sources += (i ? ", " : "") + JsonString(SourceName(c.sources[i]));
                              sources += "]";
                              return Object(d)
                                  .Add("host", JsonString(c.host))
                                  .Add("port", std::to_string(c.port))
                                  .Add("transport",
                                       JsonString(diagnose::TransportName(c.transport)))
                                  .Add("sources", sources)
                                  .Add("login", OrNull(c.login))
                                  .Add("trusted", Bool(c.trusted))
                                  .Add("trust", JsonString(c.trust))
                                  .Add("reached", Bool(c.reached))
                                  .Add("logged_in", Bool(c.loggedIn))
                                  .Add("result", OrNull(c.result))
                                  .Add("host_report",
                                       c.hostReport >= 0 ? std::to_string(c.hostReport) : "null")
                                  .Done();
                          }))
               .Add("hosts", Array(r.hosts, 1, Embedded))
               .Add("findings", Array(r.findings, 1, finding))
               .Add("working", Bool(r.recommended.found))
               .Add("recommended", recommended)
               .Done() +
           "\n";
}

} // namespace discover
