/*
 * Turns the texts of options into settings: ports into integers, authentication names into types,
 * server and proxy addresses into host and port, and a --body value into the body text. Every
 * refusal is a UsageError whose message names the option or file concerned. ParseProxy relies on
 * SplitServer for the host part, on PercentDecoded for the credentials and on IntFromText for the
 * port, and it puts the URL into messages only through ProxyUrlShown, so the password never
 * appears there. ReadBody reads a file only after ReadableFileSize has accepted it.
 */
#include "cli/values.h"

#include "cli/secrets.h"
#include "platform/int_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

// Callers then catch a single exception type, and the message stays the platform's own.
int IntFromText(const std::string& text) {
    // The window's conversion, so a port reads the same in both front ends.
    try {
        return platform::StrToInt(text);
    } catch (const platform::EConvertError& e) {
        throw UsageError(e.Message());
    }
}

namespace {

// Only 'A' to 'Z' change. Bytes of multi-byte UTF-8 sequences pass through untouched, so a
// non-ASCII name can never turn into one of the ASCII short names. The argument is a copy, and
// that copy is returned.
std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

// The result is -1 for anything that is not a hexadecimal digit. PercentDecoded reads that as a
// broken escape.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A user name or password of a URL, whose '@', ':' and '/' can only come percent-encoded (RFC
// 3986, section 2.1). `part` names it in the refusal; the value itself is never shown.
std::string PercentDecoded(const std::string& text, const std::string& shownUrl, const char* part) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Each bounds check makes a missing digit count as a bad one. Example: "ab%4" at the end
        // of the text gives high 4 and low -1, so it is refused. "p%40ss" gives high 4 and low 0,
        // so the byte 64 ('@') is appended and the result is "p@ss".
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw UsageError("--proxy: bad proxy '" + shownUrl + "': the " + part +
                             " holds a '%' that does not start an escape of two hexadecimal "
                             "digits (write a '%' itself as %25)");
        out += static_cast<char>(high * 16 + low);
        // This skips the two digits just used; the loop's own ++i then moves past the '%'.
        i += 2;
    }
    return out;
}

// ReadableFileSize runs first so that a missing file, an unreadable file or a directory is
// reported with the system's reason or "not a regular file", instead of yielding an empty body.
// in.bad() then only catches a failure in the middle of the read.
std::string ReadFile(const std::string& path, const char* what) {
    ReadableFileSize(path, what);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw UsageError(std::string("cannot read ") + what + " '" + path + "'");
    return bytes;
}

} // namespace

// The file is actually opened, not only stat'ed, so the check proves that this process can read
// it. The descriptor is closed on every path before anything is thrown or returned, and O_CLOEXEC
// keeps it out of any child process.
std::uint64_t ReadableFileSize(const std::string& path, const char* what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw UsageError(std::string("cannot read ") + what + " '" + path +
                         "': " + std::strerror(errno));
    struct stat st {};
    // A failed fstat also counts as "not a regular file".
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        throw UsageError(std::string("cannot read ") + what + " '" + path +
                         "': not a regular file");
    return static_cast<std::uint64_t>(st.st_size);
}

// The short names are matched in any letter case, so "CRAM-MD5" gives smtpAuthCramMD5. The
// window's names match only when exact. The error lists the short names in table order.
smtp::TSmtpAuthType AuthTypeOf(const std::string& name) {
    static const std::pair<const char*, smtp::TSmtpAuthType> shortNames[] = {
        {"none", smtp::TSmtpAuthType::smtpAuthNone},
        {"plain", smtp::TSmtpAuthType::smtpAuthPlain},
        {"login", smtp::TSmtpAuthType::smtpAuthLogin},
        {"cram-md5", smtp::TSmtpAuthType::smtpAuthCramMD5},
        {"cram-sha1", smtp::TSmtpAuthType::smtpAuthCramSha1},
        {"ntlm", smtp::TSmtpAuthType::smtpAuthNtlm},
        {"auto", smtp::TSmtpAuthType::smtpAuthAutoSelect},
        {"scram-sha-1", smtp::TSmtpAuthType::smtpAuthScramSha1},
        {"scram-sha-256", smtp::TSmtpAuthType::smtpAuthScramSha256},
        {"xoauth2", smtp::TSmtpAuthType::smtpAuthXOAuth2},
        {"oauthbearer", smtp::TSmtpAuthType::smtpAuthOAuthBearer},
    };
    for (const auto& [text, type] : shortNames) {
        if (AsciiLower(name) == text)
            return type;
    }
    // The window's names, exact and case-sensitive.
    for (const std::string& windowName : sendmail::AuthTypeNames())
        if (name == windowName)
            return AuthTypeFromName(name);
    // This builds "none, plain, login, ..." with no comma before the first name.
    std::string valid;
    for (const auto& [text, type] : shortNames)
        valid += (valid.empty() ? "" : ", ") + std::string(text);
    throw UsageError("--auth: unknown type '" + name + "'; valid types: " + valid +
                     " (or the window's names smtpAuthNone ... smtpAuthAutoSelect)");
}

// Examples: "[::1]:2525" gives host "::1" and port "2525". "mail.example.org:587" gives
// "mail.example.org" and "587". "::1" has two colons, so all of it is the host. "[::1]x" is
// refused. "[::1]:" leaves the port empty.
void SplitServer(const std::string& value, std::string& host, std::string& port) {
    // The port is cleared first so that a value from an earlier call never survives when none is
    // given. The host is assigned on every path that returns.
    port.clear();
    if (!value.empty() && value.front() == '[') {
        std::size_t close = value.find(']');
        if (close == std::string::npos)
            throw UsageError("bad server '" + value + "': missing ']'");
        host = value.substr(1, close - 1);
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':')
                throw UsageError("bad server '" + value + "'");
            port = value.substr(close + 2);
        }
        return;
    }
    std::size_t colon = value.find(':');
    // A port is split off only when the value holds exactly one colon.
    if (colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    } else {
        host = value; // a bare IPv6 address has several colons and no port
    }
}

void ParseProxy(const std::string& url, sendmail::SendOptions& o, bool& passwordGiven) {
    const std::string shown = ProxyUrlShown(url);
    std::size_t sep = url.find("://");
    if (sep == std::string::npos)
        throw UsageError("bad proxy '" + shown +
                         "': expected socks4://, socks4a://, socks5:// or "
                         "http:// and host:port");
    std::string scheme = AsciiLower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    std::string defaultPort = "1080";
    if (scheme == "socks4")
        o.proxyType = smtp::TSmtpProxyType::smtpSocks4;
    else if (scheme == "socks4a")
        o.proxyType = smtp::TSmtpProxyType::smtpSocks4A;
    else if (scheme == "socks5" || scheme == "socks5h")
        o.proxyType = smtp::TSmtpProxyType::smtpSocks5;
    else if (scheme == "http") {
        o.proxyType = smtp::TSmtpProxyType::smtpHttpProxy;
        defaultPort = "8080";
    } else
        throw UsageError("bad proxy '" + shown + "': unknown scheme '" + scheme + "'");
    // A single trailing '/' is dropped so that it does not end up in the port.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        std::size_t colon = credentials.find(':');
        o.proxyUser = PercentDecoded(credentials.substr(0, colon), shown, "user name");
        passwordGiven = colon != std::string::npos;
        o.proxyPassword =
            passwordGiven ? PercentDecoded(credentials.substr(colon + 1), shown, "password") : "";
    }
    std::string port;
    SplitServer(rest, o.proxyHost, port);
    if (o.proxyHost.empty())
        throw UsageError("bad proxy '" + shown + "': no host");
    // The port is read as an integer and written back, so a non-number raises UsageError. The
    // stored text is then the integer's decimal form.
    o.proxyPort = std::to_string(IntFromText(port.empty() ? defaultPort : port));
}

// "-" reads standard input through env, and "@path" reads that file. Any other value is the body
// itself, so a literal body beginning with '@' is read as a file name.
std::string ReadBody(const std::string& value, const Environment& env) {
    if (value == "-")
        return env.readStdin();
    if (value.starts_with("@"))
        return ReadFile(value.substr(1), "body file");
    return value;
}

} // namespace cli
