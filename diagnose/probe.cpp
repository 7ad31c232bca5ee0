/*
 * Runs one SMTP conversation per probe on the event loop, and each finished request moves a stage
 * machine forward. Start wires the client's callbacks and connects. RequestDone dispatches on
 * stage_ to the subclass's Connected or Replied, which write into the shared PortReport and then
 * call Next for the following request or QuitAndEnd. LookProbe fills the port's clear or implicit
 * SessionInfo, and LoginProbe fills one AuthAttempt. End and Expire both test and set ended_, so
 * ProbeHost::ProbeEnded is called at most once per probe.
 */
#include "diagnose/probe.h"

#include "diagnose/cert_facts.h"
#include "platform/event_loop.h"

#include <chrono>

namespace diagnose {

using smtp::TSmtpRequest;

// A steady clock is used so that differences such as connectMs are not disturbed by changes to the
// wall clock; the absolute value means nothing.
std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// onTcpConnected fires only on a successful connect and before the base class goes on to the
// greeting or TLS handshake. That leaves tcpConnected_ false after a refused or failed connect,
// which is how Connected tells a network failure from a greeting failure.
void ProbeClient::SocketConnected(std::uint16_t errCode) {
    if (errCode == 0 && onTcpConnected)
        onTcpConnected();
    smtp::TSslSmtpCli::SocketConnected(errCode);
}

// --- what both kinds do ------------------------------------------------------------------------

Probe::Probe(ProbeHost& host, PortReport& port, Transport t, std::string label)
    : host_(host), port_(port), transport_(t), label_(std::move(label)) {}

// Clear and StartTls both connect in plain text; only Implicit asks the client for TLS from the
// first byte.
smtp::ConnectionSettings Probe::Settings() const {
    smtp::ConnectionSettings s = host_.RunOptions();
    s.port = port_.port;
    // A STARTTLS probe sends STARTTLS itself, as one of its stages.
    s.tls = transport_ == Transport::Implicit ? smtp::TlsMode::Implicit : smtp::TlsMode::None;
    return s;
}

// Every callback is installed before Connect so that no event can arrive unhandled; Prepare runs
// before startedAt_ is taken so that connectMs covers only the connection itself.
void Probe::Start() {
    smtp::Apply(Settings(), client_, context_);
    client_.SetSignOn(host_.RunOptions().signOn);
    client_.onTcpConnected = [this] {
        tcpConnected_ = true;
        OnTcpConnected();
    };
    client_.OnRequestDone = [this](smtp::TCustomSmtpClient*, TSmtpRequest rq, std::uint16_t code) {
        RequestDone(rq, code);
    };
    // replies_ collects the cleaned lines of the current request only, because Next clears it
    // before each new request.
    client_.OnResponse = [this](smtp::TCustomSmtpClient*, const std::string& line) {
        replies_.push_back(Clean(line));
        host_.Trace(port_.port, label_, "< " + line);
        // The reply to QUIT is all there is to wait for: the client would wait for the server to
        // close, and some wait for the client instead. Ended from outside the client's handler.
        bool more = false;
        // A line is the final one of a reply when the more flag stays false: "221-bye" keeps
        // waiting, while "221 bye" posts End. The weak_ptr of alive_ expires if the Probe is
        // destroyed before the posted task runs, so the task then does nothing.
        if (stage_ == Stage::Quit && smtp::TCustomSmtpClient::ParseReplyCode(line, &more) != 0 &&
            !more)
            platform::EventLoop::Current().Post([this, alive = std::weak_ptr<char>(alive_)] {
                if (!alive.expired())
                    End();
            });
    };
    client_.OnCommand = [this](smtp::TCustomSmtpClient* c, const std::string& line) {
        host_.Trace(port_.port, label_, "> " + c->TracedCommand(line));
    };
    // Lines starting with "> " or "< " are skipped because OnCommand and OnResponse already trace
    // them; any other line is marked "* ".
    client_.OnDisplay = [this](smtp::TCustomSmtpClient*, const std::string& line) {
        if (!line.starts_with("> ") && !line.starts_with("< "))
            host_.Trace(port_.port, label_, "* " + line);
    };

    Prepare();
    startedAt_ = NowMs();
    // Connect can throw before any event fires; the probe then records the failure and ends
    // without waiting.
    try {
        client_.Connect();
    } catch (const std::exception& ex) {
        ConnectFailed(Clean(ex.what()));
        End();
    }
}

// Events that arrive after End or Expire, such as those caused by Abort, are ignored. While
// connecting, only the completion of smtpConnect counts, and during QUIT any completion ends the
// probe.
void Probe::RequestDone(TSmtpRequest rq, std::uint16_t code) {
    if (ended_)
        return;
    switch (stage_) {
    case Stage::Connecting:
    case Stage::Greeting:
        if (rq == TSmtpRequest::smtpConnect)
            Connected(code);
        return;
    case Stage::Ehlo:
    case Stage::EhloTls:
    case Stage::StartTls:
    case Stage::Auth:
        Replied(code);
        return;
    case Stage::Quit:
        End();
        return;
    }
}

// stage_ is set before op starts so that its completion is dispatched to the right handler. If op
// throws, the failure is recorded and the probe tries to quit politely.
void Probe::Next(Stage stage, const std::function<void()>& op) {
    stage_ = stage;
    replies_.clear();
    try {
        op();
    } catch (const std::exception& ex) {
        RequestFailed(Clean(ex.what()));
        QuitAndEnd();
    }
}

void Probe::QuitAndEnd() {
    // QUIT is sent only when the connection is still up and the client is ready for a command;
    // otherwise the probe ends at once.
    if (!client_.IsConnected() || client_.State() != smtp::TSmtpState::smtpReady) {
        End();
        return;
    }
    stage_ = Stage::Quit;
    try {
        client_.Quit();
    } catch (const std::exception&) {
        End();
    }
}

void Probe::End() {
    if (ended_)
        return;
    ended_ = true;
    // The client is aborted unless it is both ready and already disconnected, so that no socket is
    // left open once the host has been told the probe ended.
    if (client_.State() != smtp::TSmtpState::smtpReady || client_.IsConnected())
        client_.Abort();
    host_.ProbeEnded();
}

void Probe::Expire(const std::string& limit) {
    if (ended_)
        return;
    // TimedOut runs while stage_ still names the stage that stalled and before ended_ is set, so
    // the record can say what the probe was waiting for.
    TimedOut(limit);
    ended_ = true;
    client_.Abort();
    host_.ProbeEnded();
}

// --- a look ------------------------------------------------------------------------------------

LookProbe::LookProbe(ProbeHost& host, PortReport& port, Transport t)
    : Probe(host, port, t, std::to_string(port.port) + " " + TransportName(t)) {}

// With peer verification off, the handshake completes even when the certificate is untrusted, so
// KeepTls can still record the chain and the trust results.
smtp::ConnectionSettings LookProbe::Settings() const {
    smtp::ConnectionSettings s = Probe::Settings();
    // Without credentials on the line, any certificate may be looked at.
    s.verifyPeer = false;
    s.login.clear();
    s.password.clear();
    s.oauthToken.clear();
    return s;
}

void LookProbe::Prepare() {
    // tried makes the JSON writer output this session instead of null.
    Session().tried = true;
}

void LookProbe::OnTcpConnected() {
    Session().connectMs = static_cast<int>(NowMs() - startedAt_);
}

void LookProbe::ConnectFailed(const std::string& why) {
    Session().connect = ConnectOutcome::Failed;
    Session().connectError = why;
}

void LookProbe::RequestFailed(const std::string& why) {
    Session().error = why;
}

void LookProbe::Connected(std::uint16_t code) {
    const net::TSslWSocket& sock = *client_.SslSocket();
    // A failed implicit-TLS connect where TCP stood but no line ever came is taken as a broken
    // handshake. If any line came through TLS, the handshake counts as completed even when the
    // greeting itself failed.
    const bool handshakeFailed =
        transport_ == Transport::Implicit && code != 0 && tcpConnected_ && replies_.empty();
    SessionInfo& s = Session();
    if (transport_ == Transport::Implicit && tcpConnected_)
        KeepTls(s.tls, sock, code == 0 || !replies_.empty(),
                handshakeFailed ? Clean(sock.SslHandshakeText()) : "", host_.RunOptions().host,
                host_.RunOptions().caFile);
    if (tcpConnected_) {
        s.connect = ConnectOutcome::Connected;
        s.greeting = replies_;
        // The code is taken from the last line, which is the final line of a multi-line greeting.
        if (!replies_.empty())
            s.greetingCode = smtp::TCustomSmtpClient::ParseReplyCode(replies_.back());
    } else {
        // Without TCP, code is the socket error: for example WSAECONNREFUSED becomes Refused, and
        // both WSAHOST_NOT_FOUND and WSANO_DATA become HostNotFound.
        switch (code) {
        case net::wsa::WSAECONNREFUSED:
            s.connect = ConnectOutcome::Refused;
            break;
        case net::wsa::WSAETIMEDOUT:
            s.connect = ConnectOutcome::TimedOut;
            break;
        case net::wsa::WSAHOST_NOT_FOUND:
        case net::wsa::WSANO_DATA:
            s.connect = ConnectOutcome::HostNotFound;
            break;
        default:
            s.connect = ConnectOutcome::Failed;
        }
        s.connectError = Error();
    }
    if (code != 0) {
        if (handshakeFailed)
            s.error = "TLS handshake failed: " + s.tls.error;
        else if (tcpConnected_ && replies_.empty())
            s.error = "the connection ended before a greeting: " + Error();
        else if (tcpConnected_)
            s.error = "the greeting was not 220";
        // There is no session to quit here, so the probe ends directly instead of going through
        // QuitAndEnd.
        End();
        return;
    }
    // A port that greets through TLS from the first byte will not greet in clear text: the
    // clear-text look has nothing more to wait for.
    if (transport_ == Transport::Implicit)
        host_.StopWaitingForGreeting(port_.port);
    Next(Stage::Ehlo, [this] { client_.Ehlo(); });
}

void LookProbe::Replied(std::uint16_t code) {
    if (stage_ == Stage::StartTls)
        StartTlsDone(code);
    else
        EhloDone(code);
}

void LookProbe::EhloDone(std::uint16_t code) {
    const bool afterTls = stage_ == Stage::EhloTls;
    // The same stage decides which EHLO record is filled: the one after STARTTLS or the first one.
    EhloInfo& e = afterTls ? Session().ehloTls : Session().ehlo;
    // done is true whenever any line came, even when EHLO failed, so the lines are kept for the
    // report.
    e.done = !replies_.empty();
    e.code = replies_.empty() ? 0 : smtp::TCustomSmtpClient::ParseReplyCode(replies_.back());
    e.lines = replies_;
    if (code == 0) {
        const smtp::EhloExtensions& x = client_.Extensions();
        e.size = x.Size();
        e.sizeLimit = x.SizeLimit();
        e.eightBitMime = x.EightBitMime();
        e.smtpUtf8 = x.SmtpUtf8();
        e.pipelining = x.Pipelining();
        e.startTls = x.StartTls();
        e.auth = x.AuthMechanisms();
    } else
        Session().error = "EHLO: " + Error();
    // STARTTLS is tried only on a clear-text look, only after the first EHLO, and only if it was
    // offered; every other path quits.
    if (code == 0 && !afterTls && transport_ == Transport::Clear && e.startTls) {
        Next(Stage::StartTls, [this] { client_.StartTls(); });
        return;
    }
    QuitAndEnd();
}

void LookProbe::StartTlsDone(std::uint16_t code) {
    const net::TSslWSocket& sock = *client_.SslSocket();
    SessionInfo& s = Session();
    // A non-empty handshake text means the TLS handshake actually ran. With an empty text and a
    // failure code, the server refused STARTTLS before any handshake, and that refusal is recorded
    // as the TLS error.
    const bool handshakeRan = !sock.SslHandshakeText().empty();
    if (handshakeRan || code == 0)
        KeepTls(s.tls, sock, code == 0, code == 0 ? "" : Clean(sock.SslHandshakeText()),
                host_.RunOptions().host, host_.RunOptions().caFile);
    else {
        s.tls.tried = true;
        s.tls.error = "STARTTLS refused: " + Error();
    }
    if (code != 0) {
        s.error = "STARTTLS: " + Error();
        QuitAndEnd();
        return;
    }
    Next(Stage::EhloTls, [this] { client_.Ehlo(); });
}

// Called from Expire. The stage that stalled decides the record: a stall before TCP stands is a
// connect timeout, while a stall after TCP but before the greeting is a greeting timeout. For
// implicit TLS that stall also counts as a TLS failure unless TLS facts were already kept. Stalls
// during AUTH or QUIT record nothing.
void LookProbe::TimedOut(const std::string& limit) {
    SessionInfo& s = Session();
    switch (stage_) {
    case Stage::Connecting:
    case Stage::Greeting:
        if (!tcpConnected_) {
            s.connect = ConnectOutcome::TimedOut;
            s.connectError = limit;
        } else {
            s.connect = ConnectOutcome::Connected;
            s.greeting = replies_;
            s.error = transport_ == Transport::Implicit ? "no TLS greeting: " + limit
                                                        : "no greeting: " + limit;
            if (transport_ == Transport::Implicit && !s.tls.tried) {
                s.tls.tried = true;
                s.tls.error = limit;
            }
        }
        break;
    case Stage::StartTls:
        s.tls.tried = true;
        s.tls.error = limit;
        s.error = "STARTTLS: " + limit;
        break;
    case Stage::Ehlo:
    case Stage::EhloTls:
        s.error = "EHLO: " + limit;
        break;
    default:
        break;
    }
}

// --- a login -----------------------------------------------------------------------------------

LoginProbe::LoginProbe(ProbeHost& host, PortReport& port, Transport t, const Mechanism& m,
                       std::size_t authIndex)
    : Probe(host, port, t,
            std::to_string(port.port) + " " + TransportName(t) + std::string(" ") + m.name),
      mech_(m), authIndex_(authIndex) {}

// Only the secret the mechanism uses is kept, so a token-based mechanism never sends the password
// and other mechanisms never send the token.
smtp::ConnectionSettings LoginProbe::Settings() const {
    smtp::ConnectionSettings s = Probe::Settings();
    // Credentials go only where a verifying client would send them, unless the user allowed
    // otherwise.
    s.verifyPeer = !host_.RunOptions().allowUnverified;
    // Each probe holds only the secret its mechanism needs.
    if (mech_.usesToken)
        s.password.clear();
    else
        s.oauthToken.clear();
    return s;
}

void LoginProbe::Prepare() {
    // The mechanism must be chosen before Connect, because Auth later uses whatever type the
    // client holds.
    client_.SetAuthType(mech_.type);
}

void LoginProbe::Fail(const std::string& note) {
    Attempt().outcome = AuthAttempt::Outcome::Failed;
    Attempt().note = note;
}

// Any connect or greeting failure ends the attempt without QUIT, since no session stands.
void LoginProbe::Connected(std::uint16_t code) {
    if (code != 0) {
        Fail("connection: " + Error());
        End();
        return;
    }
    Next(Stage::Ehlo, [this] { client_.Ehlo(); });
}

void LoginProbe::Replied(std::uint16_t code) {
    if (stage_ == Stage::StartTls)
        StartTlsDone(code);
    else if (stage_ == Stage::Auth)
        AuthDone(code);
    else
        EhloDone(code);
}

void LoginProbe::EhloDone(std::uint16_t code) {
    if (code != 0) {
        Fail("EHLO: " + Error());
        QuitAndEnd();
        return;
    }
    // With StartTls transport, the first EHLO leads to STARTTLS and the EHLO after TLS leads to
    // AUTH. Clear and Implicit transports go straight to AUTH.
    if (transport_ == Transport::StartTls && stage_ != Stage::EhloTls) {
        Next(Stage::StartTls, [this] { client_.StartTls(); });
        return;
    }
    Next(Stage::Auth, [this] { client_.Auth(); });
}

void LoginProbe::StartTlsDone(std::uint16_t code) {
    if (code != 0) {
        Fail("STARTTLS: " + Error());
        QuitAndEnd();
        return;
    }
    Next(Stage::EhloTls, [this] { client_.Ehlo(); });
}

// A 4xx or 5xx reply on a live connection means the server said no: for example 535 stays Refused.
// The same 535 on a dropped connection counts as Failed, with the client's error as the note.
void LoginProbe::AuthDone(std::uint16_t code) {
    AuthAttempt& a = Attempt();
    a.reply = replies_.empty() ? std::string() : replies_.back();
    const int reply = client_.ReplyCode();
    if (code == 0) {
        a.outcome = AuthAttempt::Outcome::LoggedIn;
    } else if (reply >= 400 && reply < 600 && client_.IsConnected()) {
        a.outcome = AuthAttempt::Outcome::Refused;
    } else {
        a.outcome = AuthAttempt::Outcome::Failed;
        a.note = Error();
    }
    QuitAndEnd();
}

void LoginProbe::TimedOut(const std::string& limit) {
    // A stall during QUIT leaves the outcome already recorded, such as LoggedIn, unchanged.
    if (stage_ != Stage::Quit)
        Fail(limit);
}

} // namespace diagnose
