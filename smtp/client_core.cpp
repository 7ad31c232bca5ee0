#include "smtp/client_core.h"

#include "net/idna.h"
#include "platform/exception.h"
#include "smtp/headers.h"

#include <cctype>

namespace smtp {

namespace {

bool IsProxyError(int code) {
    return (code >= 20000 && code <= 20017) || (code >= 21000 && code <= 21599);
}

} // namespace

TCustomSmtpClient::TCustomSmtpClient() {
    requestDoneMessage_ = AllocateMsg();
    dataPumpMessage_ = AllocateMsg();
    outOfStepMessage_ = AllocateMsg();
    SetContentType(TSmtpContentType::smtpPlainText);
    SetupSocket();
}

TCustomSmtpClient::~TCustomSmtpClient() {
    // Dropping a connected client sends no QUIT and fires nothing of ours.
    if (socket_) {
        socket_->OnSessionClosed = nullptr;
        socket_->OnDataAvailable = nullptr;
        socket_->OnSessionConnected = nullptr;
        socket_->OnDnsLookupDone = nullptr;
        socket_->OnDataSent = nullptr;
        socket_->OnBgException = nullptr;
        socket_->OnSocksError = nullptr;
        socket_->OnHttpTunnelError = nullptr;
    }
}

std::unique_ptr<TWSocket> TCustomSmtpClient::MakeSocket() {
    return std::make_unique<TWSocket>();
}

void TCustomSmtpClient::SetupSocket() {
    socket_ = MakeSocket();
    socketNumber_ = TWSocket::CreatedCount();
    NameSocket();
    socket_->SetLineMode(true);
    socket_->OnSessionClosed = [this](TWSocket*, std::uint16_t err) { SocketClosed(err); };
    socket_->OnBgException = [this](platform::Component*, const std::exception& e, bool& canClose) {
        BgException(e, canClose);
    };
}

void TCustomSmtpClient::NameSocket() {
    socket_->SetName(ClassName() + "_Socket" + std::to_string(socketNumber_));
}

// --- small primitives ---------------------------------------------------------------------

void TCustomSmtpClient::EnterState(TSmtpState s) {
    if (s == state_)
        return;
    state_ = s;
    NotifyStateChange();
}

void TCustomSmtpClient::RequireReady() const {
    if (state_ != TSmtpState::smtpReady && state_ != TSmtpState::smtpInternalReady)
        throw SmtpException("SMTP component not ready");
}

void TCustomSmtpClient::ShowPassingError(std::string v) {
    if (!errorPassing_)
        errorBeforePassing_ = std::move(errorMessage_);
    errorPassing_ = true;
    errorMessage_ = std::move(v);
}

void TCustomSmtpClient::DropPassingError() {
    if (!errorPassing_)
        return;
    errorPassing_ = false;
    errorMessage_ = std::move(errorBeforePassing_);
    errorBeforePassing_.clear();
}

void TCustomSmtpClient::KeepFirstError() {
    DropPassingError();
    if (errorMessage_.empty())
        errorMessage_ = lastResponse_;
}

void TCustomSmtpClient::KeepReplyError() {
    DropPassingError();
    // An empty reply line would leave the failure without any text.
    if (lastResponse_.find_first_not_of(" \t") == std::string::npos) {
        if (errorMessage_.empty())
            errorMessage_ = "500 SMTP Protocol Error (empty reply line)";
        return;
    }
    KeepFirstError();
}

void TCustomSmtpClient::EchoReply() {
    NotifyDisplay("< " + lastResponse_);
}

void TCustomSmtpClient::NotifyDisplay(const std::string& msg) {
    if (OnDisplay)
        OnDisplay(this, msg);
}

void TCustomSmtpClient::NotifyCommand(const std::string& msg) {
    if (OnCommand)
        OnCommand(this, msg);
}

void TCustomSmtpClient::NotifyResponse(const std::string& msg) {
    if (lastStep_ == TSmtpStep::stepEhlo)
        EhloReplyHooks(msg);
    if (OnResponse)
        OnResponse(this, msg);
}

void TCustomSmtpClient::NotifyStateChange() {
    if (OnNewState)
        OnNewState(this);
}

void TCustomSmtpClient::NotifySessionConnected(std::uint16_t errCode) {
    if (OnSessionConnected)
        OnSessionConnected(this, errCode);
}

void TCustomSmtpClient::NotifySessionClosed(std::uint16_t errCode) {
    if (OnSessionClosed)
        OnSessionClosed(this, errCode);
}

std::int32_t TCustomSmtpClient::ParseReplyCode(const std::string& line, bool* continuation) {
    std::size_t i = 0;
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        // Reply numbers are three digits; saturate rather than overflow on a hostile line.
        if (value < 100000000)
            value = value * 10 + (line[i] - '0');
        ++i;
    }
    if (continuation)
        *continuation = i < line.size() && line[i] == '-';
    // A number outside 0..999 is no reply number at all; read modulo 65536 it could even pass
    // for success.
    if (negative || value > 999)
        return 0;
    return static_cast<std::int32_t>(value);
}

std::string TCustomSmtpClient::ErrorDescription(int code) {
    if (code == kErrProtocol)
        return "SMTP Protocol Error";
    return net::WSocketErrorDesc(code);
}

// --- connection -----------------------------------------------------------------------------

void TCustomSmtpClient::Connect() {
    RequireReady();
    if (isConnected_)
        throw SmtpException("SMTP component already connected");
    // Before anything changes: "127.0.0.1\0.evil.test" would reach 127.0.0.1.
    RefuseNulOrLineBreak(host_, "Host");
    RefuseNulOrLineBreak(port_, "Port");
    RefuseNulOrLineBreak(localAddr_, "LocalAddr");
    RefuseNulOrLineBreak(localAddr6_, "LocalAddr6");
    if (proxyType_ != TSmtpProxyType::smtpNoProxy) {
        RefuseNulOrLineBreak(proxyServer_, "ProxyServer");
        RefuseNulOrLineBreak(proxyPort_, "ProxyPort");
        RefuseNulOrLineBreak(proxyUserCode_, "ProxyUserCode");
        RefuseNulOrLineBreak(proxyPassword_, "ProxyPassword");
    }
    // International names reach the resolver, the proxy and the certificate check as A-labels,
    // converted once here; one that has none is refused before anything goes out. ASCII names go
    // as typed, to the checks they always met (the lookup's, the proxy wire's).
    std::string hostAscii = host_;
    std::string proxyAscii = proxyServer_;
    if (!net::IsAscii(host_)) {
        net::IdnaResult name = net::ToAsciiDomain(host_);
        if (!name.ok)
            throw SmtpException(name.error);
        hostAscii = std::move(name.ascii);
    }
    if (proxyType_ != TSmtpProxyType::smtpNoProxy && !net::IsAscii(proxyServer_)) {
        net::IdnaResult name = net::ToAsciiDomain(proxyServer_);
        if (!name.ok)
            throw SmtpException("Proxy: " + name.error);
        proxyAscii = std::move(name.ascii);
    }
    hostAscii_ = hostAscii;
    if (!inChain_)
        activeRequest_ = TSmtpRequest::smtpConnect;
    doneSignalled_ = false;
    requestError_ = 0;
    esmtpAccepted_ = false;
    earlyBytes_ = 0;
    strayReply_.clear();
    pump_.running = false;
    ReplaceErrorMessage("");
    lastResponse_.clear();
    NameSocket(); // the most derived class is known by now

    TWSocket& s = *socket_;
    const bool socks = proxyType_ == TSmtpProxyType::smtpSocks4 ||
                       proxyType_ == TSmtpProxyType::smtpSocks4A ||
                       proxyType_ == TSmtpProxyType::smtpSocks5;
    if (proxyType_ != TSmtpProxyType::smtpHttpProxy)
        s.SetHttpTunnelServer("");
    if (!socks)
        s.SetSocksServer("");
    s.SetSocksAuthentication(net::TSocksAuthentication::socksNoAuthentication);
    if (socks) {
        s.SetSocksLevel(proxyType_ == TSmtpProxyType::smtpSocks4    ? "4"
                        : proxyType_ == TSmtpProxyType::smtpSocks4A ? "4A"
                                                                    : "5");
        s.SetSocksAuthentication(net::TSocksAuthentication::socksAuthenticateUsercode);
        s.SetSocksServer(proxyAscii);
        s.SetSocksPort(proxyPort_);
        s.SetSocksUsercode(proxyUserCode_);
        s.SetSocksPassword(proxyPassword_);
        s.OnSocksError = [this](TWSocket*, int, const std::string& msg) { ProxyError(msg); };
    } else if (proxyType_ == TSmtpProxyType::smtpHttpProxy) {
        s.SetHttpTunnelAuthType(proxyHttpAuthType_);
        s.SetHttpTunnelServer(proxyAscii);
        s.SetHttpTunnelPort(proxyPort_);
        s.SetHttpTunnelUsercode(proxyUserCode_);
        s.SetHttpTunnelPassword(proxyPassword_);
        s.OnHttpTunnelError = [this](TWSocket*, std::uint16_t, const std::string&,
                                     const std::string& msg) { ProxyError(msg); };
    }

    EnterState(TSmtpState::smtpDnsLookup);
    s.OnDataSent = nullptr;
    s.OnDnsLookupDone = [this](TWSocket*, std::uint16_t err) { LookupDone(err); };
    s.SetSocketFamily(socketFamily_);
    s.SetAddr(hostAscii_);
    try {
        s.DnsLookup(hostAscii_);
    } catch (const std::exception& e) {
        // The caller gets the exception; the client must not stay stuck in the lookup state,
        // and the blocking layer needs a text to show.
        lastResponse_ = "500 " + platform::ExceptionClassName(e) + ": " + e.what();
        replyCode_ = kErrInternal;
        requestError_ = kErrInternal;
        KeepFirstError();
        doneSignalled_ = true;
        EnterState(TSmtpState::smtpReady);
        throw;
    }
}

void TCustomSmtpClient::LookupDone(std::uint16_t errCode) {
    if (state_ != TSmtpState::smtpDnsLookup)
        return;
    if (errCode != 0) {
        lastResponse_ = "500 " + ErrorDescription(errCode) + " (Winsock error #" +
                        std::to_string(errCode) + ")";
        replyCode_ = kErrInternal;
        KeepFirstError();
        requestError_ = errCode;
        NotifySessionConnected(errCode);
        NotifySessionClosed(errCode);
        FinishRequest(errCode);
        return;
    }
    TWSocket& s = *socket_;
    s.SetAddr(s.DnsResult());
    s.SetLocalAddr(localAddr_);
    s.SetLocalAddr6(localAddr6_);
    s.SetProto("tcp");
    s.SetPort(port_);
    s.OnSessionConnected = [this](TWSocket*, std::uint16_t err) { SocketConnected(err); };
    s.OnDataAvailable = [this](TWSocket*, std::uint16_t) { LineReceived(); };
    EnterState(TSmtpState::smtpConnecting);
    try {
        s.Connect();
    } catch (const std::exception& e) {
        lastResponse_ = "500 " + platform::ExceptionClassName(e) + ": " + e.what();
        replyCode_ = kErrInternal;
        requestError_ = kErrInternal;
        KeepFirstError();
        const int code = s.LastError() != 0 ? s.LastError() : kErrInternal;
        FinishRequest(static_cast<std::uint16_t>(code));
    }
}

void TCustomSmtpClient::SocketConnected(std::uint16_t errCode) {
    if (errCode == 0) {
        isConnected_ = true;
        EnterState(TSmtpState::smtpWaitingBanner);
        return;
    }
    const std::string text = IsProxyError(errCode) ? lastResponse_ : ErrorDescription(errCode);
    lastResponse_ = "500 Connect error - " + text + " (#" + std::to_string(errCode) + ")";
    replyCode_ = kErrInternal;
    isConnected_ = false;
    requestError_ = kErrInternal;
    KeepFirstError();
    FinishRequest(errCode);
    socket_->Close();
    EnterState(TSmtpState::smtpReady);
}

void TCustomSmtpClient::ProxyError(const std::string& msg) {
    lastResponse_ = msg;
}

// --- replies ------------------------------------------------------------------------------

void TCustomSmtpClient::LineReceived() {
    std::string line = socket_->ReceiveStr();
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    lastResponse_ = std::move(line);
    NotifyResponse(lastResponse_);

    if (pump_.running) {
        EchoReply();
        RefuseOutOfStepReply("before the end of the message data was sent");
        return;
    }
    switch (state_) {
    case TSmtpState::smtpWaitingBanner: {
        EchoReply();
        bool more = false;
        replyCode_ = ParseReplyCode(lastResponse_, &more);
        if (more)
            return;
        if (replyCode_ == 220) {
            EnterState(TSmtpState::smtpConnected);
            NotifySessionConnected(0);
            FinishRequest(0);
            return;
        }
        KeepReplyError();
        requestError_ = replyCode_ != 0 ? replyCode_ : kErrProtocol;
        socket_->Close();
        return;
    }
    case TSmtpState::smtpWaitingResponse:
        if (!replyHandler_)
            throw SmtpException("Program error: FNext is nil");
        if (earlyBytes_ != 0 || !strayReply_.empty()) {
            EchoReply();
            if (!strayReply_.empty())
                lastResponse_ = std::move(strayReply_);
            RefuseOutOfStepReply(OutOfStepWhen());
            return;
        }
        (this->*replyHandler_)();
        return;
    default:
        EchoReply();
        // No command awaits a reply: the next one must not take this or what follows it.
        if (isConnected_ && strayReply_.empty())
            strayReply_ = lastResponse_;
        return;
    }
}

void TCustomSmtpClient::RefuseUnansweredCommand(bool first) {
    // The waiting reply has ended the request meanwhile, or nothing is waiting any more.
    if (doneSignalled_ || !isConnected_ || state_ != TSmtpState::smtpWaitingResponse ||
        (earlyBytes_ == 0 && strayReply_.empty()))
        return;
    // A line that waits is handed out by an event posted once the writer returned: it ends the
    // request with its own text, before this comes round again.
    if (first && socket_->ReceivedWaiting() != 0) {
        PostMessage(outOfStepMessage_, 0);
        return;
    }
    lastResponse_ = strayReply_.empty() ? "part of a line" : std::move(strayReply_);
    RefuseOutOfStepReply(OutOfStepWhen());
}

std::string TCustomSmtpClient::OutOfStepWhen() const {
    return pump_.ended && lastStep_ == TSmtpStep::stepData
               ? "before the end of the message data was sent"
               : "before the command was sent";
}

void TCustomSmtpClient::RefuseOutOfStepReply(const std::string& when) {
    const bool pumping = pump_.running;
    pump_.running = false;
    earlyBytes_ = 0;
    strayReply_.clear();
    if (pumping) {
        socket_->OnDataSent = nullptr;
        CloseAttachment();
    }
    lastResponse_ = "500 SMTP Protocol Error: reply " + when + " (" + lastResponse_ + ")";
    replyCode_ = kErrProtocol;
    requestError_ = kErrProtocol;
    KeepFirstError();
    // The close must not end the request with a code of its own; a chain's next step then finds
    // the connection gone.
    const bool done = doneSignalled_;
    doneSignalled_ = true;
    socket_->Abort();
    doneSignalled_ = done;
    FinishRequest(kErrProtocol);
}

void TCustomSmtpClient::ExecuteCommand(TSmtpRequest rqType, const std::string& cmd,
                                       std::initializer_list<std::int32_t> okCodes,
                                       Continuation afterReply) {
    RequireReady();
    if (!isConnected_)
        throw SmtpException("SMTP component not connected");
    // A command line is one line: a CR or LF from a caller's value would smuggle in a command,
    // and a server may read the line only up to a NUL.
    RefuseNulOrLineBreak(cmd, "Command line");
    if (okCodes.size() == 0 || okCodes.size() > kMaxExpectedCodes)
        throw SmtpException("Between 1 and 16 accepted reply codes are required");
    if (!inChain_)
        activeRequest_ = rqType;
    // Each command reports its own outcome: a drop before its reply must not show an earlier
    // refusal.
    requestError_ = 0;
    std::size_t n = 0;
    for (std::int32_t c : okCodes)
        expectedCodes_[n++] = c;
    expectedCodes_[n] = 0;
    doneSignalled_ = false;
    replyHandler_ = &TCustomSmtpClient::HandleCommandReply;
    afterReply_ = std::move(afterReply);
    EnterState(TSmtpState::smtpWaitingResponse);
    WriteCommand(cmd);
}

void TCustomSmtpClient::WriteCommand(const std::string& cmd) {
    // A line with a secret is traced as its mask; the server gets the real line.
    const std::string shown = auth_.traceMask.empty() ? cmd : std::move(auth_.traceMask);
    auth_.traceMask.clear();
    NotifyCommand(shown);
    NotifyDisplay("> " + shown);
    // Counted before the write: these bytes came before the server could have read the command.
    earlyBytes_ = socket_->ReceivedWaiting();
    if (socket_->State() != net::TSocketState::wsConnected)
        return;
    if (earlyBytes_ != 0 || !strayReply_.empty()) {
        // The server is out of step: the command is not sent (a "." would make it deliver a
        // message the client reports as failed), and the request fails on the waiting reply, or
        // on its own when none is complete.
        PostMessage(outOfStepMessage_, 1);
        return;
    }
    // A command (also the "." after message lines) goes out at once.
    socket_->SetCoalescing(false);
    socket_->SendStr(cmd + "\r\n");
}

void TCustomSmtpClient::HandleCommandReply() {
    EchoReply();
    bool more = false;
    replyCode_ = ParseReplyCode(lastResponse_, &more);
    if (more)
        return;
    if (replyCode_ == 0)
        replyCode_ = kErrProtocol;
    bool accepted = false;
    for (int i = 0; i < kMaxExpectedCodes && expectedCodes_[i] != 0 && !accepted; ++i)
        accepted = expectedCodes_[i] == replyCode_;
    requestError_ = accepted ? 0 : replyCode_;
    if (!accepted)
        KeepReplyError();
    if (afterReply_) {
        // The continuation may replace itself; keep the running one alive.
        Continuation next = std::move(afterReply_);
        afterReply_ = nullptr;
        next();
        return;
    }
    if (activeRequest_ == TSmtpRequest::smtpQuit && isConnected_)
        return; // QUIT ends when the server closes the connection
    FinishRequest(static_cast<std::uint16_t>(requestError_));
}

// --- ending a request ---------------------------------------------------------------------

void TCustomSmtpClient::FinishRequest(std::uint16_t code) {
    if (doneSignalled_)
        return;
    doneSignalled_ = true;
    // Whoever judges RequestError (a chain, the blocking layer) must see the failure too.
    if (code != 0 && requestError_ == 0)
        requestError_ = code;
    if (chainNext_) {
        if (state_ != TSmtpState::smtpAbort)
            EnterState(TSmtpState::smtpInternalReady);
        Continuation next = chainNext_;
        next();
        return;
    }
    EnterState(TSmtpState::smtpReady);
    inChain_ = false;
    PostMessage(requestDoneMessage_, code);
}

void TCustomSmtpClient::DeliverRequestDone(std::uint16_t code) {
    if (OnRequestDone)
        OnRequestDone(this, activeRequest_, code);
}

void TCustomSmtpClient::WndProc(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (msg == requestDoneMessage_)
        DeliverRequestDone(static_cast<std::uint16_t>(wParam));
    else if (msg == dataPumpMessage_)
        DataPump();
    else if (msg == outOfStepMessage_)
        RefuseUnansweredCommand(wParam != 0);
    else
        Component::WndProc(msg, wParam, lParam);
}

void TCustomSmtpClient::MarkDropped(std::uint16_t errCode) {
    if (doneSignalled_ || activeRequest_ == TSmtpRequest::smtpQuit)
        return;
    // A dropped session must never read as a success to whoever judges RequestError.
    if (requestError_ == 0)
        requestError_ = kErrConnectionClosed;
    DropPassingError();
    if (!errorMessage_.empty())
        return;
    if (state_ == TSmtpState::smtpAbort) {
        errorMessage_ = "500 Connection aborted";
    } else if (const std::string why = DropReason(); !why.empty()) {
        errorMessage_ = "500 " + why;
    } else if (errCode != 0) {
        errorMessage_ = "500 Connection closed - " + ErrorDescription(errCode) + " (#" +
                        std::to_string(errCode) + ")";
    } else {
        errorMessage_ = "500 Connection closed by the server";
    }
}

void TCustomSmtpClient::SocketClosed(std::uint16_t errCode) {
    isConnected_ = false;
    pump_.running = false;
    MarkDropped(errCode);
    NotifySessionClosed(errCode);
    FinishRequest(activeRequest_ == TSmtpRequest::smtpQuit ? 0 : kErrConnectionClosed);
}

void TCustomSmtpClient::Abort() {
    CloseAttachment();
    // A message cut short must not be reported as written or counted.
    if (state_ == TSmtpState::smtpInternalBusy && requestError_ == 0) {
        requestError_ = kErrAborted;
        lastResponse_ = "426 Operation aborted.";
        replyCode_ = kErrAborted;
    }
    FinishFileOutput();
    EnterState(TSmtpState::smtpAbort);
    socket_->Abort();
    // Before a connection exists no close event ends the request (name lookup): end it here,
    // so that neither a caller nor a chain waits for a completion that never comes.
    if (!doneSignalled_) {
        MarkDropped(0);
        FinishRequest(kErrConnectionClosed);
    }
    EnterState(TSmtpState::smtpReady);
}

// --- background faults --------------------------------------------------------------------

void TCustomSmtpClient::BgException(const std::exception& e, bool& canClose) {
    try {
        if (OnBgException)
            OnBgException(this, e, canClose);
    } catch (...) {
        // A failing fault handler must not take the message loop down.
    }
    if (canClose)
        AbortOnFault();
}

void TCustomSmtpClient::HandleBackgroundException(const std::exception& e) {
    bool canClose = true;
    BgException(e, canClose);
}

void TCustomSmtpClient::AbortOnFault() {
    try {
        Abort();
    } catch (...) {
    }
}

} // namespace smtp
