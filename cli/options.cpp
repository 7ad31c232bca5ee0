#include "cli/options.h"

#include "mime/charsets.h"
#include "platform/int_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr const char* kPasswordVariable = "SMTPTEST_PASSWORD";
constexpr const char* kProxyPasswordVariable = "SMTPTEST_PROXY_PASSWORD";
constexpr const char* kTokenVariable = "SMTPTEST_OAUTH_TOKEN";

bool IsOAuth(smtp::TSmtpAuthType t) {
    return t == smtp::TSmtpAuthType::smtpAuthXOAuth2 ||
           t == smtp::TSmtpAuthType::smtpAuthOAuthBearer;
}

std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

// Size of a regular file that this process can read; raises with the system's reason.
std::uint64_t ReadableFileSize(const std::string& path, const char* what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw UsageError(std::string("cannot read ") + what + " '" + path +
                         "': " + std::strerror(errno));
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        throw UsageError(std::string("cannot read ") + what + " '" + path +
                         "': not a regular file");
    return static_cast<std::uint64_t>(st.st_size);
}

std::string ReadFile(const std::string& path, const char* what) {
    ReadableFileSize(path, what);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw UsageError(std::string("cannot read ") + what + " '" + path + "'");
    return bytes;
}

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
    return AuthTypeFromName(name); // the window's names, and its error for anything else
}

// "host", "host:port", "[v6]" or "[v6]:port".
void SplitServer(const std::string& value, std::string& host, std::string& port) {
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
    if (colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    } else {
        host = value; // a bare IPv6 address has several colons and no port
    }
}

// The proxy URL as an error text may show it: a password in it is masked.
std::string ProxyUrlShown(const std::string& url) {
    const std::size_t sep = url.find("://");
    const std::size_t start = sep == std::string::npos ? 0 : sep + 3;
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos || at < start)
        return url;
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// scheme://[user[:password]@]host[:port]; `passwordGiven` tells an empty password from none.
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
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        std::size_t colon = credentials.find(':');
        o.proxyUser = credentials.substr(0, colon);
        passwordGiven = colon != std::string::npos;
        o.proxyPassword = passwordGiven ? credentials.substr(colon + 1) : "";
    }
    std::string port;
    SplitServer(rest, o.proxyHost, port);
    if (o.proxyHost.empty())
        throw UsageError("bad proxy '" + shown + "': no host");
    o.proxyPort = std::to_string(IntFromText(port.empty() ? defaultPort : port));
}

std::string ReadBody(const std::string& value, const Environment& env) {
    if (value == "-")
        return env.readStdin();
    if (value.starts_with("@"))
        return ReadFile(value.substr(1), "body file");
    return value;
}

} // namespace

int ExitCodeFor(sendmail::SendStep step) {
    switch (step) {
    case sendmail::SendStep::Connect:
        return kExitConnect;
    case sendmail::SendStep::Ehlo:
        return kExitEhlo;
    case sendmail::SendStep::StartTls:
        return kExitStartTls;
    case sendmail::SendStep::Auth:
        return kExitAuth;
    case sendmail::SendStep::MailFrom:
        return kExitMailFrom;
    case sendmail::SendStep::RcptTo:
        return kExitRcptTo;
    case sendmail::SendStep::Data:
        return kExitData;
    case sendmail::SendStep::Quit:
        return kExitQuit;
    }
    return kExitOther;
}

int IntFromText(const std::string& text) {
    // The window's conversion, so a port reads the same in both front ends.
    try {
        return platform::StrToInt(text);
    } catch (const platform::EConvertError& e) {
        throw UsageError(e.Message());
    }
}

Environment SystemEnvironment() {
    Environment env;
    env.getEnv = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
    env.askPassword = [](const std::string& prompt) -> std::optional<std::string> {
        int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (tty < 0)
            return std::nullopt;
        struct termios saved {};
        if (::tcgetattr(tty, &saved) != 0) {
            ::close(tty);
            return std::nullopt;
        }
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        (void)!::write(tty, prompt.data(), prompt.size());
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
        std::string line;
        char c = 0;
        while (::read(tty, &c, 1) == 1 && c != '\n')
            line += c;
        ::tcsetattr(tty, TCSAFLUSH, &saved);
        ::close(tty);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    };
    env.readStdin = [] {
        std::ostringstream all;
        all << std::cin.rdbuf();
        return all.str();
    };
    return env;
}

CliOptions ParseArguments(const std::vector<std::string>& args, const Environment& env) {
    CliOptions result;
    sendmail::SendOptions& o = result.send;
    o.subject = "Test";
    o.body = "Hello,\r\nworld!";
    std::string serverValue;
    std::optional<std::string> portText;
    std::string authName;
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::vector<std::string> recipients;
    std::optional<std::string> bodyValue;
    bool authGiven = false;
    bool startTls = false, implicitTls = false;
    bool proxyPasswordGiven = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.starts_with("--")) {
            if (std::size_t eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                throw UsageError("option '" + arg + "' needs a value");
            return args[++i];
        };
        auto flag = [&] {
            if (inlineValue)
                throw UsageError("option '" + arg + "' takes no value");
        };

        if (arg == "-h" || arg == "--help") {
            flag();
            result.help = true;
        } else if (arg == "--version") {
            flag();
            result.version = true;
        } else if (arg == "-s" || arg == "--server") {
            serverValue = value();
        } else if (arg == "-p" || arg == "--port") {
            portText = value();
        } else if (arg == "--starttls" || arg == "--tls" || arg == "-tls") {
            flag();
            startTls = true;
            o.tls = sendmail::TlsMode::StartTls;
        } else if (arg == "--tls-on-connect" || arg == "--tlsc" || arg == "--implicit-tls") {
            flag();
            implicitTls = true;
            o.tls = sendmail::TlsMode::Implicit;
        } else if (arg == "-a" || arg == "--auth") {
            authName = value();
            authGiven = true;
        } else if (arg == "-u" || arg == "--user" || arg == "--login" || arg == "--auth-user") {
            o.login = value();
        } else if (arg == "--password" || arg == "--auth-password") {
            password = value();
        } else if (arg == "--oauth2-token") {
            token = value();
        } else if (arg == "-f" || arg == "--from") {
            o.from = value();
        } else if (arg == "-t" || arg == "--to") {
            recipients.push_back(value());
        } else if (arg == "--subject") {
            o.subject = value();
        } else if (arg == "--body") {
            bodyValue = value();
        } else if (arg == "--body-file") {
            bodyValue = "@" + value();
        } else if (arg == "--attach") {
            o.attachments.push_back(value());
        } else if (arg == "--charset") {
            o.charset = value();
        } else if (arg == "--timeout") {
            o.timeoutSeconds = IntFromText(value());
            if (o.timeoutSeconds < 0)
                throw UsageError("timeout must not be negative");
        } else if (arg == "-x" || arg == "--proxy") {
            ParseProxy(value(), o, proxyPasswordGiven);
        } else if (arg == "--proxy-user") {
            std::string credentials = value();
            std::size_t colon = credentials.find(':');
            o.proxyUser = credentials.substr(0, colon);
            proxyPasswordGiven = colon != std::string::npos;
            o.proxyPassword = proxyPasswordGiven ? credentials.substr(colon + 1) : "";
        } else if (arg == "--cacert" || arg == "--ca-file") {
            o.caFile = value();
        } else if (arg == "--check-auth") {
            flag();
            result.checkAuth = true;
        } else if (arg == "--trace") {
            flag();
            result.trace = true;
        } else if (ParseDiagnoseSwitch(arg, result.diagnose)) {
            flag();
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    if (result.help || result.version)
        return result;
    if (startTls && implicitTls)
        throw UsageError("--starttls and --tls-on-connect exclude each other: STARTTLS upgrades a "
                         "clear-text session, --tls-on-connect speaks TLS from the first byte");

    // The same checks, in the same order, as the window makes before sending: the
    // authentication name, then the port.
    if (authGiven)
        o.authType = AuthTypeOf(authName);
    else
        o.authType = o.login.empty() ? smtp::TSmtpAuthType::smtpAuthNone
                                     : smtp::TSmtpAuthType::smtpAuthAutoSelect;
    std::string serverPort;
    SplitServer(serverValue, o.host, serverPort);
    if (portText)
        o.port = IntFromText(*portText);
    else if (!serverPort.empty())
        o.port = IntFromText(serverPort);
    else
        o.port = o.tls == sendmail::TlsMode::Implicit ? 465 : 25;
    if (o.port < 1 || o.port > 65535)
        throw UsageError("port " + std::to_string(o.port) + " is out of range (1-65535)");
    if (o.host.empty())
        throw UsageError("no server given: use --server HOST[:PORT]");
    if (result.checkAuth && result.diagnose.on)
        throw UsageError("--check-auth and --diagnose exclude each other");
    if (result.checkAuth && o.authType == smtp::TSmtpAuthType::smtpAuthNone)
        throw UsageError("--check-auth needs a login: use --user NAME");
    result.diagnose.portGiven = portText || !serverPort.empty();
    if (recipients.empty() && !result.checkAuth && !result.diagnose.on)
        throw UsageError("no recipient given: use --to ADDRESS");
    for (const std::string& r : recipients)
        o.to += (o.to.empty() ? "" : ", ") + r;

    unsigned codePage = 0;
    if (!mime::MimeNameToCodePage(o.charset, codePage))
        throw UsageError("Charset \"" + o.charset + "\" is not supported");
    if (!o.caFile.empty())
        ReadableFileSize(o.caFile, "CA file");
    if (bodyValue)
        o.body = ReadBody(*bodyValue, env);
    result.expectedBytes = o.body.size();
    for (const std::string& file : o.attachments) {
        // Base64 grows by a third, and every 76 characters by a line end.
        std::uint64_t size = ReadableFileSize(file, "attachment");
        result.expectedBytes += size / 3 * 4 * 78 / 76 + 1024;
    }

    if (!proxyPasswordGiven && !o.proxyUser.empty()) {
        if (auto fromEnv = env.getEnv(kProxyPasswordVariable))
            o.proxyPassword = *fromEnv;
    }

    if (IsOAuth(o.authType)) {
        // A bearer token stands in for the password.
        if (token)
            o.oauthToken = *token;
        else if (auto fromEnv = env.getEnv(kTokenVariable))
            o.oauthToken = *fromEnv;
        else if (auto typed = env.askPassword("OAuth access token for " + o.login + ": "))
            o.oauthToken = *typed;
        else
            throw UsageError(std::string("no access token given: set ") + kTokenVariable +
                             ", use --oauth2-token, or run on a terminal to be asked");
        // The diagnosis tries the password's mechanisms too when a password is at hand.
        if (result.diagnose.on) {
            if (!password)
                password = env.getEnv(kPasswordVariable);
            if (password)
                o.password = *password;
        }
        return result;
    }
    // And the token's when a token is at hand.
    if (result.diagnose.on) {
        if (token)
            o.oauthToken = *token;
        else if (auto fromEnv = env.getEnv(kTokenVariable))
            o.oauthToken = *fromEnv;
    }

    if (!password)
        password = env.getEnv(kPasswordVariable);
    if (!password && o.authType != smtp::TSmtpAuthType::smtpAuthNone && !o.login.empty())
        password = env.askPassword("Password for " + o.login + ": ");
    // Sending AUTH with an empty password would only earn a refusal that reads like a wrong one.
    if (!password && o.authType != smtp::TSmtpAuthType::smtpAuthNone)
        throw UsageError(std::string("no password given: set ") + kPasswordVariable +
                         ", use --password, or run on a terminal to be asked");
    if (password)
        o.password = *password;
    return result;
}

std::string HelpText(const std::string& program) {
    std::string p = program;
    return "Usage: " + p +
           " --server HOST[:PORT] --to ADDRESS [options]\n"
           "       " +
           p +
           " --server HOST[:PORT] --check-auth --user NAME [options]\n"
           "\n"
           "Sends one test message through an SMTP server and prints the outcome as one log line,\n"
           "the same line the window writes: local date and time, \" - \", then\n"
           "\"Отправка на HOST -> RECIPIENTS выполнена\" or \"Ошибка: \" and the reason.\n"
           "\n"
           "Server:\n"
           "  -s, --server HOST[:PORT]  SMTP server (an IPv6 address in brackets: [::1]:25)\n"
           "  -p, --port PORT           port (default 25, or 465 with --tls-on-connect)\n"
           "      --starttls, --tls     upgrade the session with STARTTLS (never falls back to "
           "clear text)\n"
           "      --tls-on-connect, --tlsc\n"
           "                            TLS from the first byte (implicit TLS, usually port 465)\n"
           "      --cacert FILE         trust the authorities in this PEM file instead of the "
           "system's;\n"
           "                            the certificate must also match the server name\n"
           "      --timeout SECONDS     time limit of each step (default 15; 0 means none)\n"
           "  -x, --proxy URL           socks4://, socks4a://, socks5:// or http:// "
           "[USER[:PASS]@]HOST[:PORT]\n"
           "      --proxy-user USER[:PASS]\n"
           "                            the proxy's password, when neither gives one, comes from "
           "the\n"
           "                            environment variable " +
           kProxyPasswordVariable +
           "\n"
           "\n"
           "Authentication:\n"
           "  -a, --auth TYPE           none, plain, login, cram-md5, cram-sha1, ntlm, auto, or "
           "the window's\n"
           "                            names smtpAuthNone ... smtpAuthAutoSelect (default: auto "
           "with\n"
           "                            --user, else none); also scram-sha-256, scram-sha-1, "
           "xoauth2 and\n"
           "                            oauthbearer, which auto never picks\n"
           "  -u, --user, --login NAME  login name\n"
           "      --password TEXT       password; better kept off the command line, where other "
           "users\n"
           "                            can see it: set " +
           kPasswordVariable +
           " instead, or type it at\n"
           "                            the prompt (no echo) that appears when neither is given;\n"
           "                            without a terminal a missing password is an error (exit "
           "2)\n"
           "      --check-auth          log in and quit without sending anything (no MAIL FROM, "
           "RCPT TO\n"
           "                            or DATA): checks relay credentials; --from and --to are "
           "not needed\n"
           "      --oauth2-token TOKEN  OAuth 2.0 access token for xoauth2 and oauthbearer; or "
           "set\n"
           "                            " +
           kTokenVariable +
           ", or type it at the prompt (no echo)\n"
           "\n"
           "Message:\n"
           "  -f, --from ADDRESS        sender (MAIL FROM and the From header)\n"
           "  -t, --to ADDRESS          recipient; repeat it, or separate addresses with ',' or "
           "';'\n"
           "      --subject TEXT        subject (default \"Test\")\n"
           "      --body TEXT           body text; @FILE reads a file, - reads standard input\n"
           "                            (default \"Hello,\" and \"world!\")\n"
           "      --body-file FILE      the same as --body @FILE\n"
           "      --attach FILE         attach a file; repeat for more\n"
           "      --charset NAME        charset of subject and body on the wire (default UTF-8);\n"
           "                            the texts themselves are read in the locale's encoding\n"
           "\n"
           "Output:\n"
           "      --trace               show the dialogue on standard error: \"> \" commands, \"< "
           "\" replies,\n"
           "                            \"* \" other news; credentials of the AUTH exchange show "
           "as ****\n"
           "  -h, --help                this text\n"
           "      --version             version\n"
           "  A progress line appears on standard error for large messages when it is a terminal.\n"
           "\n"
           "Exit codes:\n"
           "   0  the message was accepted (with --check-auth: the login) and the session closed\n"
           "   1  another failure\n"
           "   2  bad arguments, unreadable input or no password (nothing was connected)\n"
           "   3  connection or greeting failed      7  MAIL FROM refused\n"
           "   4  EHLO failed                        8  RCPT TO refused\n"
           "   5  STARTTLS or the TLS handshake      9  DATA or the message refused\n"
           "   6  authentication failed             10  QUIT failed\n"
           "  5 stands for every TLS handshake and certificate check, implicit TLS's too.\n"
           "\n"
           "Examples:\n"
           "  " +
           p +
           " -s mail.example.com:587 --starttls -u me@example.com -f me@example.com \\\n"
           "      -t you@example.com --subject \"Hello\" --body @message.txt --attach report.pdf\n"
           "  echo \"text\" | " +
           p +
           " -s 127.0.0.1:2525 -f a@example.com -t b@example.com --body -\n"
           "  " +
           p + " -s mail.example.com:587 --starttls -u me@example.com --check-auth\n";
}

} // namespace cli
