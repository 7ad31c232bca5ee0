#include "app/send_mail.h"

#include "mime/charsets.h"
#include "net/wsocket.h"
#include "smtp/line_breaks.h"
#include "smtp/sync_client.h"
#include "smtp/tls_client.h"

#include <memory>

namespace sendmail {

namespace {

// The name given in HELO and EHLO.
constexpr const char* kSignOn = "brantelhost";

// Client and context of one call, released in that order on every path, and what the connection
// showed on its way that the error of a failed step needs.
struct Session {
    std::unique_ptr<smtp::TSslSmtpCli> client;
    std::unique_ptr<smtp::TSslContext> context;
    bool handshakeFailed = false;
    bool connecting = false; // the name was found and a TCP connection started
    bool connected = false;  // the connection (through any proxy) stood
    SessionFacts facts;
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        client.reset();
        context.reset();
    }
};

// The codes a proxy's own refusal or broken handshake ends the connection with; any other code
// of a connection through a proxy came from reaching the proxy itself.
bool IsProxyReplyCode(int code) {
    return code >= 20000 && code < 22000;
}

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

// The code of a reply's last line ("250 OK", "250"), or 0 for any other line.
int FinalReplyCode(const std::string& line) {
    if (line.size() < 3 || (line.size() > 3 && line[3] != ' '))
        return 0;
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// The mechanism an "AUTH <mechanism> ..." command (the client writes it so) begins; empty for
// any other line. Only the name is kept: the rest of the line may carry a credential.
std::string AuthMechanismOf(const std::string& line) {
    if (!line.starts_with("AUTH "))
        return "";
    return line.substr(5, line.find(' ', 5) - 5);
}

// Notes the facts of the dialogue, and shows it when a trace is asked for.
void HookDialogue(Session& s, const std::function<void(const std::string&)>& trace) {
    smtp::TSslSmtpCli& client = *s.client;
    client.OnCommand = [&s, trace](smtp::TCustomSmtpClient* sender, const std::string& line) {
        if (std::string mechanism = AuthMechanismOf(line); !mechanism.empty())
            s.facts.authTried.push_back(std::move(mechanism));
        if (trace)
            trace("> " + sender->TracedCommand(line));
    };
    client.OnResponse = [&s, trace](smtp::TCustomSmtpClient*, const std::string& line) {
        s.facts.greeted = true;
        if (const int code = FinalReplyCode(line); code != 0)
            s.facts.replyCodes.push_back(code);
        if (trace)
            trace("< " + line);
    };
    if (!trace)
        return;
    // The display echoes commands and replies as well; those come through the two events above,
    // masked where needed.
    client.OnDisplay = [trace](smtp::TCustomSmtpClient*, const std::string& line) {
        if (line.starts_with("> ") || line.starts_with("< "))
            return;
        trace("* " + line);
    };
}

} // namespace

const char* StepPrefix(SendStep step) {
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

std::string AddressRefusalText(const smtp::AddressCheck& check) {
    const std::string address = "<" + check.address + ">";
    switch (check.problem) {
    case smtp::AddressProblem::None:
        return {};
    case smtp::AddressProblem::NeedsSmtpUtf8:
        return "адрес " + address +
               " с символами не из ASCII до @ требует расширения SMTPUTF8, а сервер его не "
               "предлагает; письмо не отправлялось";
    case smtp::AddressProblem::InvalidDomain:
        return "неверное имя домена в адресе " + address + "; письмо не отправлялось";
    case smtp::AddressProblem::InvalidText:
        return "адрес " + address + " записан не в UTF-8; письмо не отправлялось";
    }
    return {};
}

const std::vector<std::string>& AuthTypeNames() {
    static const std::vector<std::string> names = {
        "smtpAuthNone",     "smtpAuthPlain", "smtpAuthLogin",     "smtpAuthCramMD5",
        "smtpAuthCramSha1", "smtpAuthNtlm",  "smtpAuthAutoSelect"};
    return names;
}

namespace {

void ConfigureConnection(Session& s, const SendOptions& o) {
    s.client = std::make_unique<smtp::TSslSmtpCli>();
    s.context = std::make_unique<smtp::TSslContext>();
    smtp::TSslSmtpCli& client = *s.client;
    smtp::Apply(o, client, *s.context);
    client.SetSignOn(kSignOn);
    client.SetAuthType(o.authType);
    HookDialogue(s, o.onTrace);
    client.OnSslHandshakeDone = [&s](smtp::TCustomSmtpClient*, std::uint16_t errCode,
                                     const smtp::TSslCertificate&, bool&) {
        s.handshakeFailed = s.handshakeFailed || errCode != 0;
        if (errCode == 0)
            s.facts.tls = true;
        else if (s.client->SslSocket())
            s.facts.certificateVerdict = s.client->SslSocket()->SslVerifyResult();
    };
    client.OnNewState = [&s](smtp::TCustomSmtpClient* sender) {
        if (sender->State() == smtp::TSmtpState::smtpConnecting)
            s.connecting = true;
        else if (sender->State() == smtp::TSmtpState::smtpWaitingBanner)
            s.connected = true;
    };
}

// Raises `error` with what the session showed up to here.
[[noreturn]] void Fail(Session& s, SendError error) {
    const smtp::TSslSmtpCli& client = *s.client;
    s.facts.connected = s.connected;
    s.facts.timedOut = client.ErrorMessage() == smtp::kTimeoutText;
    s.facts.startTlsOffered = client.StartTlsOffered();
    s.facts.authOffered = client.Extensions().AuthMechanisms();
    error.SetFacts(s.facts);
    throw error;
}

void Step(Session& s, SendStep which, bool ok) {
    if (!ok)
        Fail(s, SendError(which, s.client->ErrorMessage()));
}

// Connects and greets, upgrades as asked and logs in when a login is asked for.
void OpenSession(Session& s, const SendOptions& o) {
    smtp::TSslSmtpCli& client = *s.client;
    if (!client.ConnectSync()) {
        const std::string message = client.ErrorMessage();
        // Implicit TLS: the handshake belongs to the connection's text but is a TLS failure.
        if (s.handshakeFailed)
            Fail(s, SendError(SendStep::StartTls, SendStep::Connect, message));
        SendError error(SendStep::Connect, message);
        const int code = client.Socket() ? client.Socket()->LastError() : 0;
        if (o.proxyType != smtp::TSmtpProxyType::smtpNoProxy && s.connecting && !s.connected &&
            code != 0 && !IsProxyReplyCode(code))
            error.SetProxyUnreachable(net::WSocketErrorDesc(code));
        Fail(s, std::move(error));
    }
    Step(s, SendStep::Ehlo, client.EhloSync());
    if (o.tls == TlsMode::StartTls) {
        Step(s, SendStep::StartTls, client.RunSync([&client] { client.StartTls(); }));
        Step(s, SendStep::Ehlo, client.EhloSync());
    }
    if (o.authType != smtp::TSmtpAuthType::smtpAuthNone)
        Step(s, SendStep::Auth, client.AuthSync());
}

} // namespace

void SendMail(const SendOptions& o) {
    Session s;
    ConfigureConnection(s, o);
    smtp::TSslSmtpCli& client = *s.client;
    client.SetFromName(o.from);
    client.SetHdrFrom(o.from);
    client.SetHdrTo(o.to);
    client.SetHdrCc("");
    client.SetHdrSubject(o.subject);
    if (o.bodyFile.empty())
        client.SetMailMessage(BodyLines(o.body));
    client.SetMailMessageFile(o.bodyFile);
    client.SetCharSet(o.charset);
    client.SetConvertToCharset(true);
    client.SetDefaultEncoding(smtp::TSmtpDefaultEncoding::smtpEnc8bit);
    // Raw 8-bit header text is readable only as UTF-8; in any other charset a reader cannot tell
    // what the bytes mean, so the headers go as encoded words (and the body transfer-encoded).
    unsigned codePage = 0;
    client.SetAllow8bitChars(mime::MimeNameToCodePage(o.charset, codePage) && codePage == 65001);
    client.SetHdrPriority(smtp::TSmtpPriority::smtpPriorityNone);
    client.RcptNameList().clear();
    client.AddRecipients(o.to, "", "");
    if (!o.attachments.empty())
        client.SetEmailFiles(o.attachments);
    if (o.onProgress) {
        auto sent = std::make_shared<std::uint64_t>(0);
        client.OnMessageDataSent = [sent, progress = o.onProgress](smtp::TCustomSmtpClient*,
                                                                   int size) {
            *sent += static_cast<std::uint64_t>(size > 0 ? size : 0);
            progress(*sent);
        };
    }

    OpenSession(s, o);
    if (!client.MailFromSync()) {
        SendError error(SendStep::MailFrom, client.ErrorMessage());
        // The client refused an address before MAIL FROM went: the session is whole, so it
        // ends with QUIT, and the window words the refusal itself.
        if (const std::string text = AddressRefusalText(client.LastAddressCheck()); !text.empty()) {
            error.SetWindowReason(text);
            client.QuitSync();
        }
        throw error;
    }
    Step(s, SendStep::RcptTo, client.RcptToSync());
    Step(s, SendStep::Data, client.DataSync());
    Step(s, SendStep::Quit, client.QuitSync());
}

void CheckAuth(const SendOptions& o) {
    // Without a login there is nothing to check, and a session that just quits would pass.
    if (o.authType == smtp::TSmtpAuthType::smtpAuthNone)
        throw SendError("no authentication type to check");
    Session s;
    ConfigureConnection(s, o);
    OpenSession(s, o);
    Step(s, SendStep::Quit, s.client->QuitSync());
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
