/*
 * Turns a Report into indented JSON text by hand. Every string goes through Str, which replaces
 * bytes that are not valid UTF-8 and escapes control characters. Object and Array build nested
 * members at two spaces per depth, and each caller passes the depth it sits at so that nested
 * blocks line up. The helpers for each part (Ehlo, Tls, Session, Recommended) write null for a
 * part that was never reached, and ReportJson puts the whole document together.
 */
#include "diagnose/report_json.h"

#include <cstdio>

namespace diagnose {

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when the byte there starts none.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    // The lead byte sets the length: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. For example, C3 A9 gives n=2 because C3>>5 is 6.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // C0 and C1 could only start overlong two-byte forms, above F4 lies past U+10FFFF, and a
    // sequence cut off by the end of the text is rejected. For example, F5 matches the four-byte
    // pattern but is refused here.
    if (n == 0 || (n > 1 && c < 0xC2) || c > 0xF4 || i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) >> 6) != 2)
            return 0;
    // E0 followed by a byte below A0 is an overlong form, and ED followed by A0 or above would
    // encode D800–DFFF.
    if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0)))
        return 0; // overlong, or a surrogate
    // F0 followed by a byte below 90 is overlong, and F4 followed by 90 or above exceeds U+10FFFF.
    if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90)))
        return 0;
    return n;
}

// Servers send what they like: bytes that are not UTF-8 become U+FFFD, so the document always
// parses.
std::string Str(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = Utf8Length(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Valid multi-byte characters are copied as they are; only single bytes need escaping.
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string OrNull(const std::string& text) {
    // An empty string and an absent value are both written as null.
    return text.empty() ? "null" : Str(text);
}

std::string Bool(bool v) {
    return v ? "true" : "false";
}

// The items stay on one line, unlike Array's output.
std::string Strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + Str(items[i]);
    return out + "]";
}

// Members written one per line at a given depth.
class Object {
public:
    // Members are indented (depth+1)*2 spaces and the closing brace depth*2 spaces. At depth 0,
    // members sit at column 2 and the brace at column 0.
    explicit Object(int depth) : indent_(static_cast<std::size_t>(depth + 1) * 2, ' ') {}
    Object& Add(const char* key, const std::string& json) {
        // The key is escaped, but json is inserted verbatim, so callers must pass text that is
        // already JSON.
        body_ += (body_.empty() ? "\n" : ",\n") + indent_ + Str(key) + ": " + json;
        return *this;
    }
    std::string Done() const { return "{" + body_ + "\n" + indent_.substr(2) + "}"; }

private:
    std::string indent_;
    std::string body_;
};

// Each element gets depth+1, so an Object element indents its own members one level beyond the
// line it starts on. For example, ports at depth 1 puts its elements at 4 spaces, their members at
// 6 and the closing bracket at 2.
template <class T, class F>
std::string Array(const std::vector<T>& items, int depth, F each) {
    if (items.empty())
        return "[]";
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ",\n" : "\n") + indent + each(items[i], depth + 1);
    return out + "\n" + indent.substr(2) + "]";
}

// Splits the ", "-joined name list into a JSON array: "a, b" gives ["a", "b"], an empty list gives
// [], and a trailing ", " adds no empty item.
std::string Names(const std::string& list) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < list.size()) {
        std::size_t to = list.find(", ", from);
        if (to == std::string::npos)
            to = list.size();
        out.push_back(list.substr(from, to - from));
        from = to + 2;
    }
    return Strings(out);
}

std::string Ehlo(const EhloInfo& e, int depth) {
    // null means no EHLO reply arrived, and size_limit is null when the server gave no limit (0).
    if (!e.done)
        return "null";
    return Object(depth)
        .Add("code", std::to_string(e.code))
        .Add("lines", Strings(e.lines))
        .Add("size", Bool(e.size))
        .Add("size_limit", e.sizeLimit > 0 ? std::to_string(e.sizeLimit) : "null")
        .Add("8bitmime", Bool(e.eightBitMime))
        .Add("smtputf8", Bool(e.smtpUtf8))
        .Add("pipelining", Bool(e.pipelining))
        .Add("starttls", Bool(e.startTls))
        .Add("auth", Strings(e.auth))
        .Done();
}

std::string Tls(const TlsInfo& t, int depth) {
    // null means no TLS was tried. ca_file_trusted is null rather than false when no CA file was
    // given, and verified is computed through Verified.
    if (!t.tried)
        return "null";
    return Object(depth)
        .Add("ok", Bool(t.ok))
        .Add("error", OrNull(t.error))
        .Add("version", OrNull(t.version))
        .Add("cipher", OrNull(t.cipher))
        .Add("chain", Array(t.chain, depth + 1,
                            [](const CertInfo& c, int d) {
                                return Object(d)
                                    .Add("subject", Str(c.subject))
                                    .Add("issuer", Str(c.issuer))
                                    .Add("names", Names(c.names))
                                    .Add("not_after", Str(c.notAfter))
                                    .Add("days_left", std::to_string(c.daysLeft))
                                    .Done();
                            }))
        .Add("system_trusted", Bool(t.systemTrusted))
        .Add("system_error", OrNull(t.systemError))
        .Add("ca_file_trusted", t.caFileGiven ? Bool(t.caFileTrusted) : "null")
        .Add("ca_file_error", OrNull(t.caFileError))
        .Add("checked_name", Str(t.checkedName))
        .Add("name_matches", Bool(t.nameMatches))
        .Add("verified", Bool(t.Verified()))
        .Done();
}

std::string Session(const SessionInfo& s, int depth) {
    // connect_ms is null at -1, meaning TCP never stood. greeting_code is null when no greeting
    // lines came, since greetingCode would otherwise show 0.
    if (!s.tried)
        return "null";
    return Object(depth)
        .Add("connect", Str(ConnectOutcomeName(s.connect)))
        .Add("connect_error", OrNull(s.connectError))
        .Add("connect_ms", s.connectMs >= 0 ? std::to_string(s.connectMs) : "null")
        .Add("greeting", Strings(s.greeting))
        .Add("greeting_code", s.greeting.empty() ? "null" : std::to_string(s.greetingCode))
        .Add("ehlo", Ehlo(s.ehlo, depth + 1))
        .Add("tls", Tls(s.tls, depth + 1))
        .Add("ehlo_after_tls", Ehlo(s.ehloTls, depth + 1))
        .Add("stopped", OrNull(s.error))
        .Done();
}

std::string Recommended(const Recommendation& r, int depth) {
    if (!r.found)
        return "null";
    return Object(depth)
        .Add("host", Str(r.host))
        .Add("port", std::to_string(r.port))
        .Add("transport", Str(TransportName(r.transport)))
        .Add("mechanism", OrNull(r.mechanism))
        .Add("window", Object(depth + 1)
                           .Add("server", Str(r.host))
                           .Add("port", std::to_string(r.windowCan ? r.windowPort : r.port))
                           .Add("ssl", Bool(r.windowSsl))
                           .Add("authentication", OrNull(r.windowAuth))
                           .Add("usable", Bool(r.windowCan))
                           .Done())
        .Add("command_line", Str(r.cliCommand))
        .Add("note", OrNull(r.note))
        .Done();
}

} // namespace

std::string JsonString(const std::string& text) {
    return Str(text);
}

std::string RecommendationJson(const Recommendation& r, int depth) {
    return Recommended(r, depth);
}

// The root object sits at depth 0, so its arrays start at depth 1. working repeats
// recommended.found so a reader need not test recommended for null, and the text ends with a
// newline.
std::string ReportJson(const Report& r) {
    return Object(0)
               .Add("schema_version", std::to_string(kJsonSchemaVersion))
               .Add("host", Str(r.host))
               .Add("login", OrNull(r.login))
               .Add("address", OrNull(r.address))
               .Add("time_limit_ms", std::to_string(r.timeoutMs))
               .Add("elapsed_ms", std::to_string(r.elapsedMs))
               .Add("proxy", OrNull(r.proxy))
               .Add("ports", Array(r.ports, 1,
                                   [](const PortReport& p, int d) {
                                       return Object(d)
                                           .Add("port", std::to_string(p.port))
                                           .Add("clear", Session(p.clear, d + 1))
                                           .Add("implicit_tls", Session(p.implicit, d + 1))
                                           .Add("auth",
                                                Array(p.auth, d + 1,
                                                      [](const AuthAttempt& a, int e) {
                                                          return Object(e)
                                                              .Add("mechanism", Str(a.mechanism))
                                                              .Add("transport",
                                                                   Str(TransportName(a.transport)))
                                                              .Add("outcome",
                                                                   Str(AuthOutcomeName(a.outcome)))
                                                              .Add("reply", OrNull(a.reply))
                                                              .Add("note", OrNull(a.note))
                                                              .Done();
                                                      }))
                                           .Done();
                                   }))
               .Add("findings", Array(r.findings, 1,
                                      [](const Finding& f, int d) {
                                          return Object(d)
                                              .Add("severity", Str(SeverityName(f.severity)))
                                              .Add("id", Str(f.id))
                                              .Add("port", f.port ? std::to_string(f.port) : "null")
                                              .Add("text", Str(f.text))
                                              .Add("fix", Str(f.fix))
                                              .Done();
                                      }))
               .Add("working", Bool(r.recommended.found))
               .Add("recommended", Recommended(r.recommended, 1))
               .Done() +
           "\n";
}

} // namespace diagnose
