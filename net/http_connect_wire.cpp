/*
 * Builds the HTTP CONNECT request that opens a tunnel through a proxy, and reads the proxy's
 * reply. ParseHttpReply works on the bytes buffered so far and can be called again as more arrive.
 * It skips 1xx replies and collects Proxy-Authenticate challenges, connection persistence and body
 * framing. HttpConnectionReusable uses that result to decide whether the connection can be kept.
 * SkipChunkedBody then consumes a chunked body across calls, carrying its progress in ChunkedBody.
 */
#include "net/http_connect_wire.h"

#include "mime/base64.h"
#include "net/dns.h"
#include "platform/text_escape.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace net::proxy {

using namespace wire;

// --- HTTP CONNECT ---------------------------------------------------------------------------

std::string BasicCredentials(const std::string& user, const std::string& password) {
    // A user name containing ':' returns an empty string, because the first colon separates user
    // from password in the encoded pair.
    if (user.find(':') != std::string::npos)
        return {};
    return "Basic " + mime::Base64Encode(user + ":" + password);
}

std::string HttpAuthority(const std::string& host, std::uint16_t port) {
    NumericAddress numeric;
    const int family = NumericAddressFamily(host, &numeric);
    return (family == AF_INET6 ? "[" + numeric.text + "]"
            : family           ? numeric.text
                               : host) +
           ":" + std::to_string(port);
}

Request HttpConnect(const std::string& host, std::uint16_t port, const std::string& authorization) {
    if (!IsPlainName(host))
        return Refuse(kHttpBadTarget,
                      "HTTP tunnel: invalid host name '" + platform::EscapeControls(host) + "'");
    // A CR or LF here would end the header line and start another, so such credentials are
    // refused.
    if (authorization.find_first_of("\r\n") != std::string::npos)
        return Refuse(kHttpBadTarget, "HTTP tunnel: credentials contain a line break");
    const std::string authority = HttpAuthority(host, port);
    std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!authorization.empty())
        out += "Proxy-Authorization: " + authorization + "\r\n";
    out += "\r\n";
    return Built(std::move(out));
}

namespace {

// Trailing CR is stripped too, so a line cut at LF loses its CR.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// One or more token characters followed only by "=" padding. For example "abc==" passes, while
// "a=b" and "" fail.
bool IsToken68(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) ||
                            std::string_view("-._~+/").find(s[i]) != std::string_view::npos))
        ++i;
    if (i == 0)
        return false;
    while (i < s.size() && s[i] == '=')
        ++i;
    return i == s.size();
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A parameter "name = value" with the value's quotes and escapes removed.
void AddParam(std::string_view item, AuthChallenge& to) {
    // Callers pass only items that contain "=". The name is lowercased.
    const std::size_t eq = item.find('=');
    std::string_view value = Trim(item.substr(eq + 1));
    std::string plain;
    if (!value.empty() && value.front() == '"') {
        // A quoted value ends at the first unescaped quote, and a backslash takes the next byte
        // literally. For example "a\"b" becomes a"b.
        for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            plain.push_back(value[i]);
        }
    } else {
        plain = value;
    }
    to.params.emplace_back(Lower(Trim(item.substr(0, eq))), std::move(plain));
}

// The challenges of a Proxy-Authenticate value. Challenges and their parameters are both
// separated by commas; an element whose first word is not followed by "=" starts a challenge.
void CollectChallenges(std::string_view value, std::vector<AuthChallenge>& challenges) {
    bool quoted = false;
    std::size_t start = 0;
    // Running to i == size flushes the last item. Commas inside quotes do not split items, and an
    // escaped quote does not toggle the quoting.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            if (value[i] == '"' && (i == 0 || value[i - 1] != '\\'))
                quoted = !quoted;
            if (quoted || value[i] != ',')
                continue;
        }
        std::string_view item = Trim(value.substr(start, i - start));
        start = i + 1;
        const std::size_t word = std::min(item.find_first_of(" \t="), item.size());
        // Empty items and items that begin with "=" are skipped.
        if (word == 0)
            continue;
        if (word < item.size() && item[word] == '=') {
            // "NTLM abc=" is a scheme with a token68 ending in "="; "realm=x" is a parameter.
            if (!challenges.empty() && challenges.back().token68.empty())
                AddParam(item, challenges.back());
            continue;
        }
        std::string_view rest = Trim(item.substr(word));
        // Covers "realm = x", where whitespace stands before the "=".
        if (!rest.empty() && rest.front() == '=') {
            if (!challenges.empty() && challenges.back().token68.empty())
                AddParam(item, challenges.back());
            continue;
        }
        // For example "Digest realm=\"a,b\"" starts a Digest challenge whose first parameter is
        // realm with value a,b. A later item "nonce=1" is then added to that challenge.
        AuthChallenge c;
        c.scheme = item.substr(0, word);
        if (IsToken68(rest))
            c.token68 = rest;
        else if (!rest.empty() && rest.find('=') != std::string_view::npos)
            AddParam(rest, c);
        challenges.push_back(std::move(c));
    }
}

// An item must match the whole token, case-insensitively. For example "Keep-Alive, Upgrade"
// contains keep-alive.
bool HasToken(std::string_view list, std::string_view token) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',')
            continue;
        std::string_view item = Trim(list.substr(start, i - start));
        start = i + 1;
        if (item.size() == token.size() && strncasecmp(item.data(), token.data(), item.size()) == 0)
            return true;
    }
    return false;
}

bool IsHeader(std::string_view line, std::size_t colon, std::string_view name) {
    // The colon must come right after the name, so "Connection :" does not match.
    return colon == name.size() && strncasecmp(line.data(), name.data(), colon) == 0;
}

} // namespace

HttpReply ParseHttpReply(std::string_view data) {
    HttpReply r;
    std::size_t pos = 0; // start of the reply being read (1xx replies are skipped)
    for (;;) {
        // Every field is reset for each reply, so nothing from an interim 1xx reply carries over
        // into the final one.
        r.status = 0;
        r.reason.clear();
        r.authSchemes.clear();
        r.challenges.clear();
        r.contentLength = 0;
        bool http10 = false, close = false, keepAlive = false, badLength = false;
        bool transferEncoding = false, chunked = false;
        int lengths = 0;
        std::size_t lineStart = pos;
        bool first = true;
        for (;;) {
            const std::size_t nl = data.find('\n', lineStart);
            // Length of the current line so far, without its LF.
            const std::size_t avail = (nl == std::string_view::npos ? data.size() : nl) - lineStart;
            if (avail > kHttpMaxLine) {
                r.result = Fail(kHttpReplyTooLong, "HTTP proxy sent a reply header line longer "
                                                   "than " +
                                                       std::to_string(kHttpMaxLine) + " bytes");
                return r;
            }
            // Measured from the start of data, so interim replies count against the header limit
            // too.
            if ((nl == std::string_view::npos ? data.size() : nl + 1) > kHttpMaxHeader) {
                r.result = Fail(kHttpReplyTooLong, "HTTP proxy sent a reply header longer than " +
                                                       std::to_string(kHttpMaxHeader) + " bytes");
                return r;
            }
            if (nl == std::string_view::npos) {
                // A status line that already cannot be HTTP need not wait for its end.
                if (first && avail > 0) {
                    std::string_view head = data.substr(lineStart, std::min<std::size_t>(avail, 5));
                    // Compares as many bytes as have arrived with the start of "HTTP/". "SSH-2"
                    // fails at once, while "HTT" waits for more.
                    if (std::string_view("HTTP/").substr(0, head.size()) != head) {
                        r.result = Fail(kHttpBadReply, "HTTP proxy sent a reply that is not HTTP");
                        return r;
                    }
                }
                // An empty result means the header is not complete yet; the caller calls again
                // with more data.
                r.result = {};
                return r;
            }
            std::string_view line = data.substr(lineStart, nl - lineStart);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lineStart = nl + 1;
            if (first) {
                first = false;
                // HTTP/1.x SP 3DIGIT [SP reason]
                if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
                    !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ' ||
                    !std::all_of(
                        line.begin() + 9, line.begin() + 12,
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
                    (line.size() > 12 && line[12] != ' ')) {
                    r.result = Fail(kHttpBadReply, "HTTP proxy sent a reply that is not HTTP");
                    return r;
                }
                // The three digits were checked above, so stoi cannot fail here. For example
                // "HTTP/1.1 200 OK" gives 200 and reason "OK".
                r.status = std::stoi(std::string(line.substr(9, 3)));
                if (r.status < 100 || r.status > 599) {
                    r.result = Fail(kHttpBadReply, "HTTP proxy sent an invalid status " +
                                                       std::to_string(r.status));
                    return r;
                }
                r.reason = std::string(Trim(line.size() > 12 ? line.substr(13) : ""));
                http10 = line[7] == '0';
                continue;
            }
            if (line.empty())
                break;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                r.result = Fail(kHttpBadReply, "HTTP proxy sent a malformed reply header line");
                return r;
            }
            const std::string_view value = Trim(line.substr(colon + 1));
            if (IsHeader(line, colon, "Proxy-Authenticate")) {
                CollectChallenges(value, r.challenges);
            } else if (IsHeader(line, colon, "Connection") ||
                       IsHeader(line, colon, "Proxy-Connection")) {
                if (HasToken(value, "close"))
                    close = true;
                if (HasToken(value, "keep-alive"))
                    keepAlive = true;
            } else if (IsHeader(line, colon, "Content-Length")) {
                // At most 18 digits keeps the value below 10^18, well within uint64_t.
                const bool digits = !value.empty() && value.size() <= 18 &&
                                    std::all_of(value.begin(), value.end(), [](char c) {
                                        return std::isdigit(static_cast<unsigned char>(c));
                                    });
                const std::uint64_t n = digits ? std::stoull(std::string(value)) : 0;
                // A length that cannot be read, or two that differ, leave the end unknown.
                badLength = badLength || !digits || (lengths > 0 && n != r.contentLength);
                r.contentLength = n;
                ++lengths;
            } else if (IsHeader(line, colon, "Transfer-Encoding")) {
                transferEncoding = true;
                // Only the last transfer coding decides. "gzip, chunked" is chunked; "chunked,
                // gzip" runs until close.
                const std::size_t lastComma = value.rfind(',');
                const std::string_view last =
                    Trim(lastComma == std::string_view::npos ? value : value.substr(lastComma + 1));
                chunked = strncasecmp(last.data(), "chunked", 7) == 0 && last.size() == 7;
            }
        }
        // A status of 200 or more is the final reply. A 1xx reply restarts the loop just after its
        // blank line.
        if (r.status >= 200) {
            for (const AuthChallenge& c : r.challenges)
                r.authSchemes.push_back(c.scheme);
            // close always wins. HTTP/1.0 persists only with an explicit keep-alive, while
            // HTTP/1.1 persists unless told otherwise.
            r.keepAlive = !close && (!http10 || keepAlive);
            // Transfer-Encoding overrides Content-Length. An unreadable length, or two lengths
            // that differ, leave the end unknown.
            if (transferEncoding)
                r.body = chunked ? HttpReply::Body::Chunked : HttpReply::Body::UntilClose;
            else if (lengths > 0 && !badLength)
                r.body = HttpReply::Body::Length;
            else
                r.body = HttpReply::Body::UntilClose;
            // Finished carries the offset just past the blank line, where the body starts.
            r.result = Finished(lineStart);
            return r;
        }
        pos = lineStart; // an interim reply: the final one follows
    }
}

// AddParam stores names in lower case, so name must be lower case to match. The first match wins.
// The pointer stays valid only while params is not changed.
const std::string* AuthChallenge::Param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name)
            return &v;
    return nullptr;
}

bool HttpConnectionReusable(const HttpReply& reply) {
    // A body running until close can never be followed by another request. A declared length above
    // kHttpMaxBody is not worth reading through.
    return reply.keepAlive &&
           (reply.body == HttpReply::Body::Chunked ||
            (reply.body == HttpReply::Body::Length && reply.contentLength <= kHttpMaxBody));
}

// Returns with used set to the start of the first incomplete line. The caller resumes there with
// more data, keeping state, which holds the total of completed chunks and the trailer flag.
Reply SkipChunkedBody(std::string_view data, ChunkedBody& state) {
    std::size_t pos = 0;
    const auto needMore = [&pos] {
        Reply r;
        r.used = pos;
        return r;
    };
    for (;;) {
        const std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            if (data.size() - pos > kHttpMaxLine)
                return Fail(kHttpReplyTooLong, "HTTP proxy sent a body line longer than " +
                                                   std::to_string(kHttpMaxLine) + " bytes");
            return needMore();
        }
        std::string_view line = Trim(data.substr(pos, nl - pos));
        // Trailer fields are skipped; the first empty line ends the body.
        if (state.trailer) {
            pos = nl + 1;
            if (line.empty())
                return Finished(pos);
            continue;
        }
        std::size_t digits = 0;
        std::uint64_t size = 0;
        // At most 15 hex digits are read, so size stays below 2^60. A 16th digit is then rejected
        // by the next check.
        for (; digits < line.size() && digits < 15 &&
               std::isxdigit(static_cast<unsigned char>(line[digits]));
             ++digits) {
            const int c = std::tolower(static_cast<unsigned char>(line[digits]));
            size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // After the size only a ";" extension or whitespace may follow.
        if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' &&
                            line[digits] != '\t'))
            return Fail(kHttpBadReply, "HTTP proxy sent a malformed chunked body");
        // The limit applies to the sum of all chunks, not to each one.
        if (state.total + size > kHttpMaxBody)
            return Fail(kHttpReplyTooLong, "HTTP proxy sent a body longer than " +
                                               std::to_string(kHttpMaxBody) + " bytes");
        // The zero-size last chunk switches to the trailer.
        if (size == 0) {
            state.trailer = true;
            pos = nl + 1;
            continue;
        }
        // The chunk's data and its line end, whole, or wait for them.
        std::size_t end = nl + 1 + static_cast<std::size_t>(size);
        // For example "5\r\nhello\r\n" puts end on the CR after "hello". The body then continues
        // at the byte after the LF.
        if (data.size() < end + 1 || (data[end] == '\r' && data.size() < end + 2))
            return needMore();
        if (data[end] == '\r')
            ++end;
        if (data[end] != '\n')
            return Fail(kHttpBadReply, "HTTP proxy sent a malformed chunked body");
        // total grows only for a complete chunk, so a chunk that is re-read after needMore is
        // counted once.
        state.total += size;
        pos = end + 1;
    }
}

} // namespace net::proxy
