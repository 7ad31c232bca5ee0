#pragma once
// The send procedure: one complete SMTP session that hands over one message, shared by the window
// and the command-line program. It is Qt-free. The window's form (SendMail with ten arguments)
// and AuthTypeFromName are global functions, because the window calls them as they are; the
// extended form, with its options, lives in namespace sendmail and serves the command line.
//
//   void SendMail(const std::string& host, int port, bool useTls, const std::string& login,
//                 const std::string& password, const std::string& from, const std::string& to,
//                 const std::string& subject, const std::string& body,
//                 smtp::TSmtpAuthType authType);
//
// Texts are byte strings in the local code page. A failure raises an error whose message is the
// failed step's Russian prefix followed by the client's ErrorMessage.

#include "platform/exception.h"
#include "smtp/client_core.h"
#include "smtp/connection_settings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sendmail {

using TlsMode = smtp::TlsMode;

// The steps of a session, in order; a failed one names itself in the error. A failed TLS
// handshake is the StartTls step with implicit TLS too, though its message keeps the connection's
// prefix there.
enum class SendStep : std::uint8_t { Connect, Ehlo, StartTls, Auth, MailFrom, RcptTo, Data, Quit };

// The Russian prefix (UTF-8) that names a failed step in its error: "Ошибка подключения: ", ...
const char* StepPrefix(SendStep step);

// What a session showed before it failed, for a caller that explains the failure (the command
// line's hints): facts of the dialogue, so that nobody has to read them back out of a text.
struct SessionFacts {
    bool connected = false;               // the connection (through any proxy) stood
    bool greeted = false;                 // a reply came, the greeting at least
    bool timedOut = false;                // the failed step gave up at the time limit
    bool tls = false;                     // a TLS handshake had succeeded
    bool startTlsOffered = false;         // the last EHLO offered STARTTLS
    std::vector<std::string> authOffered; // the mechanisms of the last EHLO, upper case
    std::vector<std::string> authTried;   // the mechanisms the client began, in order
    std::vector<int> replyCodes;          // the code of every reply, in order
    long certificateVerdict = 0; // a failed handshake's verdict on the certificate; 0: none
};

// The program's general error, carrying its message. Raised for a failed step (Step() says
// which) and for input that stops a send before it starts.
class SendError : public platform::Exception {
public:
    explicit SendError(std::string message) : Exception(std::move(message)) {}
    // A failed step: the message is StepPrefix(step) followed by the client's ErrorMessage.
    SendError(SendStep step, const std::string& reason) : SendError(step, step, reason) {}
    // A failed step whose message names another step: a failed implicit TLS handshake is the
    // StartTls step but reads as the connection's.
    SendError(SendStep step, SendStep shownAs, const std::string& reason)
        : Exception(StepPrefix(shownAs) + reason), step_(step), hasStep_(true), reason_(reason) {}
    std::string ClassName() const override { return "Exception"; }
    bool HasStep() const { return hasStep_; }
    SendStep Step() const { return step_; }
    // With a proxy: the system's reason when the connection to the proxy itself failed (refused,
    // unreachable, its name unknown), as opposed to the proxy refusing the target; else empty.
    const std::string& ProxyUnreachable() const { return proxyUnreachable_; }
    void SetProxyUnreachable(std::string reason) { proxyUnreachable_ = std::move(reason); }
    // The client's ErrorMessage of a failed step, as the client holds it: a server's reply as
    // it came off the wire, or the client's own text (which may quote caller values).
    const std::string& Reason() const { return reason_; }
    // The window's own Russian words (UTF-8) for a refusal the client made itself, shown after
    // the step's prefix instead of Reason; empty when the client's text is to be shown.
    const std::string& WindowReason() const { return windowReason_; }
    void SetWindowReason(std::string text) { windowReason_ = std::move(text); }
    // What the session showed up to the failed step; empty for an error of no step.
    const SessionFacts& Facts() const { return facts_; }
    void SetFacts(SessionFacts facts) { facts_ = std::move(facts); }

private:
    SendStep step_ = SendStep::Connect;
    bool hasStep_ = false;
    std::string proxyUnreachable_;
    std::string reason_;
    std::string windowReason_;
    SessionFacts facts_;
};

// The window's text for an address the client refused before MAIL FROM; empty for none.
std::string AddressRefusalText(const smtp::AddressCheck& check);

// Where and how to connect (smtp::ConnectionSettings), and what to send.
struct SendOptions : smtp::ConnectionSettings {
    std::string from;
    std::string to; // one or more addresses, separated by commas or semicolons
    std::string subject;
    std::string body; // lines separated by CR LF, CR or LF
    // When set, the body is this file's text instead, read while the message goes out.
    std::string bodyFile;
    smtp::TSmtpAuthType authType = smtp::TSmtpAuthType::smtpAuthAutoSelect;

    std::vector<std::string> attachments;
    std::string charset = "UTF-8";

    // Protocol trace: "> " + command, "< " + reply, "* " + other news. Credentials of the
    // AUTH exchange are shown as "****".
    std::function<void(const std::string& line)> onTrace;
    // Bytes of message lines handed to the connection so far, during DATA.
    std::function<void(std::uint64_t bytes)> onProgress;
};

// Runs the session; returns when the message was accepted and the session closed, else raises
// SendError (or the client's SmtpException for a property it refused, before any connection).
void SendMail(const SendOptions& options);

// Checks the login alone: connects, upgrades to TLS as asked, authenticates and quits; no MAIL
// FROM, RCPT TO or DATA, so nobody gets mail. The recipient, sender and message options are
// unused. Returns when the server accepted the login and the session closed, else raises as
// SendMail does.
void CheckAuth(const SendOptions& options);

// The texts of the authentication drop-down, in enumeration order.
const std::vector<std::string>& AuthTypeNames();

} // namespace sendmail

// "smtpAuthNone" ... "smtpAuthAutoSelect", exact and case-sensitive; anything else raises
// "StrOrmAuthTypeToEnum: failed type: " + name.
smtp::TSmtpAuthType AuthTypeFromName(const std::string& name);

void SendMail(const std::string& host, int port, bool useTls, const std::string& login,
              const std::string& password, const std::string& from, const std::string& to,
              const std::string& subject, const std::string& body, smtp::TSmtpAuthType authType);
