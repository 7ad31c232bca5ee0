#include "app/send_mail.h"

#include "mime/charsets.h"
#include "smtp/line_breaks.h"
#include "smtp/sync_client.h"
#include "smtp/tls_client.h"

#include <memory>

namespace sendmail {

namespace {

// The name given in HELO and EHLO.
constexpr const char* kSignOn = "brantelhost";

const char* PrefixOf(SendStep step) {
    switch (step) {
    case SendStep::Connect:
        return "Ошибка подключения: ";
    case SendStep::Ehlo:
        return "Ошибка Ehlo: ";
    case SendStep::StartTls:
        return "Ошибка StartTls: ";
    case SendStep::Auth:
        return "Ошибка AuthSync: ";
    case SendStep::MailFrom:
        return "Ошибка MailFrom: ";
    case SendStep::RcptTo:
        return "Ошибка RcptTo: ";
    case SendStep::Data:
        return "Ошибка Data: ";
    case SendStep::Quit:
        return "Ошибка Quit: ";
    }
    return "";
}

// Client and context of one call, released in that order on every path.
struct Session {
    std::unique_ptr<smtp::TSslSmtpCli> client;
    std::unique_ptr<smtp::TSslContext> context;
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        client.reset();
        context.reset();
    }
};

// The lines of a text as a list of lines holds them: a line break at the very end ends the last
// line and starts no empty one.
std::vector<std::string> BodyLines(const std::string& body) {
    std::vector<std::string> lines;
    for (std::string_view piece : smtp::SplitAtLineBreaks(body))
        lines.emplace_back(piece);
    if (!lines.empty() && lines.back().empty() && smtp::HasLineBreak(body))
        lines.pop_back();
    return lines;
}

void HookTrace(smtp::TSslSmtpCli& client, const std::function<void(const std::string&)>& trace) {
    client.OnCommand = [trace](smtp::TCustomSmtpClient* sender, const std::string& line) {
        bool authenticating = sender->ActiveRequest() == smtp::TSmtpRequest::smtpAuth &&
                              sender->State() != smtp::TSmtpState::smtpReady;
        trace("> " + (authenticating ? MaskAuthCommand(line) : line));
    };
    client.OnResponse = [trace](smtp::TCustomSmtpClient*, const std::string& line) {
        trace("< " + line);
    };
    // The display echoes commands and replies as well; those come through the two events above,
    // masked where needed.
    client.OnDisplay = [trace](smtp::TCustomSmtpClient*, const std::string& line) {
        if (line.starts_with("> ") || line.starts_with("< "))
            return;
        trace("* " + line);
    };
}

} // namespace

const std::vector<std::string>& AuthTypeNames() {
    static const std::vector<std::string> names = {
        "smtpAuthNone",     "smtpAuthPlain", "smtpAuthLogin",     "smtpAuthCramMD5",
        "smtpAuthCramSha1", "smtpAuthNtlm",  "smtpAuthAutoSelect"};
    return names;
}

std::string MaskAuthCommand(const std::string& line) {
    // "AUTH <mechanism>" may carry an initial response; every other line of the exchange is a
    // credential or an answer computed from one.
    if (line.size() >= 5 &&
        (line.compare(0, 5, "AUTH ") == 0 || line.compare(0, 5, "auth ") == 0)) {
        std::size_t mechEnd = line.find(' ', 5);
        if (mechEnd == std::string::npos)
            return line;
        return line.substr(0, mechEnd) + " ****";
    }
    return "****";
}

void SendMail(const SendOptions& o) {
    Session s;
    s.client = std::make_unique<smtp::TSslSmtpCli>();
    s.context = std::make_unique<smtp::TSslContext>();
    smtp::TSslSmtpCli& client = *s.client;
    smtp::TSslContext& context = *s.context;

    client.SetHost(o.host);
    client.SetPort(std::to_string(o.port));
    client.SetSignOn(kSignOn);
    client.SetFromName(o.from);
    client.SetHdrFrom(o.from);
    client.SetHdrTo(o.to);
    client.SetHdrCc("");
    client.SetHdrSubject(o.subject);
    client.SetMailMessage(BodyLines(o.body));
    client.SetAuthType(o.authType);
    client.SetCharSet(o.charset);
    client.SetConvertToCharset(true);
    client.SetDefaultEncoding(smtp::TSmtpDefaultEncoding::smtpEnc8bit);
    // Raw 8-bit header text is readable only as UTF-8; in any other charset a reader cannot tell
    // what the bytes mean, so the headers go as encoded words (and the body transfer-encoded).
    unsigned codePage = 0;
    client.SetAllow8bitChars(mime::MimeNameToCodePage(o.charset, codePage) && codePage == 65001);
    client.SetSslContext(&context);

    context.SetSslOptions({platform::TSslOption::sslOpt_NO_SSLv2});
    context.SetSslSessionCacheModes({platform::TSslSessionCacheMode::sslSESS_CACHE_CLIENT});
    context.SetSslVersionMethod(platform::TSslVersionMethod::sslV23_CLIENT);
    context.SetSslVerifyPeer(true);
    if (!o.caFile.empty())
        context.SetSslCAFile(o.caFile);

    if (o.tls == TlsMode::StartTls)
        client.SetSslType(smtp::TSmtpSslType::smtpTlsExplicit);
    else if (o.tls == TlsMode::Implicit)
        client.SetSslType(smtp::TSmtpSslType::smtpTlsImplicit);
    client.SetUsername(o.login);
    client.SetPassword(o.password);
    client.SetHdrPriority(smtp::TSmtpPriority::smtpPriorityNone);
    client.RcptNameList().clear();
    client.AddRecipients(o.to, "", "");

    if (!o.attachments.empty())
        client.SetEmailFiles(o.attachments);
    client.SetTimeout(o.timeoutSeconds);
    if (o.proxyType != smtp::TSmtpProxyType::smtpNoProxy) {
        client.SetProxyType(o.proxyType);
        client.SetProxyServer(o.proxyHost);
        client.SetProxyPort(o.proxyPort);
        client.SetProxyUserCode(o.proxyUser);
        client.SetProxyPassword(o.proxyPassword);
    }
    if (o.onTrace)
        HookTrace(client, o.onTrace);
    if (o.onProgress) {
        auto sent = std::make_shared<std::uint64_t>(0);
        client.OnMessageDataSent = [sent, progress = o.onProgress](smtp::TCustomSmtpClient*,
                                                                   int size) {
            *sent += static_cast<std::uint64_t>(size > 0 ? size : 0);
            progress(*sent);
        };
    }

    auto step = [&client](SendStep which, bool ok) {
        if (!ok)
            throw SendError(which, PrefixOf(which) + client.ErrorMessage());
    };
    step(SendStep::Connect, client.ConnectSync());
    step(SendStep::Ehlo, client.EhloSync());
    if (o.tls == TlsMode::StartTls) {
        step(SendStep::StartTls, client.RunSync([&client] { client.StartTls(); }));
        step(SendStep::Ehlo, client.EhloSync());
    }
    if (o.authType != smtp::TSmtpAuthType::smtpAuthNone)
        step(SendStep::Auth, client.AuthSync());
    step(SendStep::MailFrom, client.MailFromSync());
    step(SendStep::RcptTo, client.RcptToSync());
    step(SendStep::Data, client.DataSync());
    step(SendStep::Quit, client.QuitSync());
}
} // namespace sendmail

smtp::TSmtpAuthType AuthTypeFromName(const std::string& name) {
    const auto& names = sendmail::AuthTypeNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return static_cast<smtp::TSmtpAuthType>(i);
    }
    throw sendmail::SendError("StrOrmAuthTypeToEnum: failed type: " + name);
}

void SendMail(const std::string& host, int port, bool useTls, const std::string& login,
              const std::string& password, const std::string& from, const std::string& to,
              const std::string& subject, const std::string& body, smtp::TSmtpAuthType authType) {
    sendmail::SendOptions o;
    o.host = host;
    o.port = port;
    o.tls = useTls ? sendmail::TlsMode::StartTls : sendmail::TlsMode::None;
    o.login = login;
    o.password = password;
    o.from = from;
    o.to = to;
    o.subject = subject;
    o.body = body;
    o.authType = authType;
    sendmail::SendMail(o);
}
