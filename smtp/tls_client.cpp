#include "smtp/tls_client.h"

#include "platform/exception.h"

namespace smtp {

TCustomSslSmtpCli::TCustomSslSmtpCli() {
    quitRequestMessage_ = AllocateMsg();
    // The base made a plain socket; virtual dispatch reaches our MakeSocket only now.
    SetupSocket();
    socket_->SetMultiThreaded(MultiThreaded());
}

TCustomSslSmtpCli::~TCustomSslSmtpCli() {
    if (socket_)
        SslSocket()->OnSslHandshakeDone = nullptr;
}

std::unique_ptr<TWSocket> TCustomSslSmtpCli::MakeSocket() {
    auto s = std::make_unique<TSslWSocket>();
    s->SetSslMode(net::TSslMode::sslModeClient);
    return s;
}

TSslContext* TCustomSslSmtpCli::SslContext() const {
    return socket_ ? SslSocket()->SslContext() : nullptr;
}

void TCustomSslSmtpCli::SetSslContext(TSslContext* v) {
    if (socket_)
        SslSocket()->SetSslContext(v);
}

const TSslWSocket::VerifyPeerEvent& TCustomSslSmtpCli::OnSslVerifyPeer() const {
    return SslSocket()->OnSslVerifyPeer;
}
void TCustomSslSmtpCli::SetOnSslVerifyPeer(TSslWSocket::VerifyPeerEvent v) {
    SslSocket()->OnSslVerifyPeer = std::move(v);
}
const TSslWSocket::CliGetSessionEvent& TCustomSslSmtpCli::OnSslCliGetSession() const {
    return SslSocket()->OnSslCliGetSession;
}
void TCustomSslSmtpCli::SetOnSslCliGetSession(TSslWSocket::CliGetSessionEvent v) {
    SslSocket()->OnSslCliGetSession = std::move(v);
}
const TSslWSocket::CliNewSessionEvent& TCustomSslSmtpCli::OnSslCliNewSession() const {
    return SslSocket()->OnSslCliNewSession;
}
void TCustomSslSmtpCli::SetOnSslCliNewSession(TSslWSocket::CliNewSessionEvent v) {
    SslSocket()->OnSslCliNewSession = std::move(v);
}
const TSslWSocket::CliCertRequestEvent& TCustomSslSmtpCli::OnSslCliCertRequest() const {
    return SslSocket()->OnSslCliCertRequest;
}
void TCustomSslSmtpCli::SetOnSslCliCertRequest(TSslWSocket::CliCertRequestEvent v) {
    SslSocket()->OnSslCliCertRequest = std::move(v);
}

// --- session ------------------------------------------------------------------------------

void TCustomSslSmtpCli::Connect() {
    // A refused Connect must leave a running TLS session as it is: check before touching it.
    RequireReady();
    if (isConnected_)
        throw SmtpException("SMTP component already connected");
    startTlsOffered_ = false;
    SslSocket()->SetSslEnable(false); // every connection begins in clear text
    TSyncSmtpCli::Connect();
}

void TCustomSslSmtpCli::Ehlo() {
    startTlsOffered_ = false;
    TSyncSmtpCli::Ehlo();
}

void TCustomSslSmtpCli::EhloReplyHooks(const std::string& line) {
    // Per line rather than from the EHLO reply's facts: Connect forgets the offer while the last
    // EHLO reply stays (its AUTH list outlives the connection).
    if (EhloExtensions::OffersStartTls(line))
        startTlsOffered_ = true;
    TSyncSmtpCli::EhloReplyHooks(line);
}

void TCustomSslSmtpCli::Open() {
    if (sslType_ != TSmtpSslType::smtpTlsExplicit) {
        TSyncSmtpCli::Open();
        return;
    }
    std::uint32_t steps = StepBit(TSmtpStep::stepConnect) | StepBit(TSmtpStep::stepEhlo) |
                          StepBit(TSmtpStep::stepStartTls);
    if (auth_.type != TSmtpAuthType::smtpAuthNone)
        steps |= StepBit(TSmtpStep::stepAuth);
    StartChain(TSmtpRequest::smtpOpen, steps);
}

void TCustomSslSmtpCli::RunChainStep(TSmtpStep step) {
    if (step != TSmtpStep::stepStartTls) {
        TSyncSmtpCli::RunChainStep(step);
        return;
    }
    // The session starts over on the encrypted channel: EHLO again, then what follows.
    pendingSteps_ |= StepBit(TSmtpStep::stepEhlo);
    StartTls();
}

void TCustomSslSmtpCli::WndProc(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (msg == quitRequestMessage_)
        Quit();
    else
        TSyncSmtpCli::WndProc(msg, wParam, lParam);
}

std::string TCustomSslSmtpCli::DropReason() const {
    const TSslWSocket& s = *SslSocket();
    if (!s.SslEnable())
        return {};
    // A broken stream is dropped by us, not closed by the server.
    if (!s.SslStreamError().empty())
        return "Connection dropped - TLS error: " + s.SslStreamError();
    if (s.SslPeerClosed())
        return "Connection closed - the server closed the TLS session";
    return {};
}

// --- STARTTLS -----------------------------------------------------------------------------

void TCustomSslSmtpCli::FailRequest(std::uint16_t code) {
    replyCode_ = code;
    requestError_ = code;
    chainNext_ = nullptr; // a chain under way ends here
    FinishRequest(code);
}

void TCustomSslSmtpCli::StartTls() {
    // A check that fails ends "the request": without this, it would end another one under way.
    RequireReady();
    // The certificate is checked against the host: a NUL would cut the name checked short.
    RefuseNulOrLineBreak(Host(), "Host");
    const char* refusal = nullptr;
    if (!esmtpAccepted_)
        refusal = "500 ESMTP not supported.";
    else if (!startTlsOffered_)
        refusal = "500 STARTTLS is not available.";
    else if (sslType_ == TSmtpSslType::smtpTlsImplicit)
        refusal = "500 STARTTLS is not supported with a implicite SSL connection";
    if (refusal) {
        SetLastResponse(refusal);
        ReplaceErrorMessage(refusal);
        doneSignalled_ = false;
        FailRequest(kErrInternal);
        return;
    }
    lastStep_ = TSmtpStep::stepStartTls;
    ExecuteCommand(TSmtpRequest::smtpStartTls, "STARTTLS", {220}, [this] { StartTlsReplied(); });
}

void TCustomSslSmtpCli::BeginHandshake() {
    TSslWSocket& s = *SslSocket();
    s.OnSslHandshakeDone = [this](TSslWSocket*, std::uint16_t err, const TSslCertificate& cert,
                                  bool& disconnect) { HandshakeDone(err, cert, disconnect); };
    s.SetSslEnable(true);
    // The name connected to, as certificates hold it (A-labels).
    s.SetSslServerName(HostAscii());
    try {
        s.StartSslHandshake();
    } catch (...) {
        s.SetSslEnable(false);
        throw;
    }
}

void TCustomSslSmtpCli::AbortQuietly() {
    doneSignalled_ = true;
    socket_->Abort();
    doneSignalled_ = false;
}

void TCustomSslSmtpCli::StartTlsReplied() {
    if (requestError_ != 0) {
        // Refused: the session goes on in clear text, and the caller decides what follows.
        FinishRequest(static_cast<std::uint16_t>(requestError_));
        return;
    }
    NotifyDisplay("Starting SSL handshake");
    try {
        BeginHandshake();
    } catch (const std::exception& e) {
        replyCode_ = kErrInternal;
        requestError_ = kErrInternal;
        SetLastResponse(platform::ExceptionClassName(e) + " " + e.what());
        KeepFirstError();
        AbortQuietly();
        FailRequest(kErrInternal);
    }
}

void TCustomSslSmtpCli::SocketConnected(std::uint16_t errCode) {
    if (sslType_ != TSmtpSslType::smtpTlsImplicit || errCode != 0) {
        TSyncSmtpCli::SocketConnected(errCode);
        return;
    }
    isConnected_ = true;
    NotifyDisplay("! Starting SSL handshake");
    try {
        BeginHandshake();
    } catch (const std::exception& e) {
        ReplaceErrorMessage("SSL Handshake failed " + platform::ExceptionClassName(e) + " " +
                            e.what());
        AbortQuietly();
        FailRequest(kErrInternal);
    }
}

void TCustomSslSmtpCli::HandshakeDone(std::uint16_t errCode, const TSslCertificate& peerCert,
                                      bool& disconnect) {
    if (OnSslHandshakeDone)
        OnSslHandshakeDone(this, errCode, peerCert, disconnect);
    TSslWSocket& s = *SslSocket();
    const bool connected = s.State() == net::TSocketState::wsConnected;
    if (errCode == 0 && !disconnect && connected) {
        NotifyDisplay(s.SslHandshakeText());
        if (sslType_ == TSmtpSslType::smtpTlsImplicit)
            EnterState(TSmtpState::smtpWaitingBanner); // the greeting now comes through TLS
        else
            FinishRequest(0);
        return;
    }
    if (connected)
        AbortQuietly();
    ReplaceErrorMessage("SSL handshake failed - " + s.SslHandshakeText());
    NotifyDisplay(ErrorMessage());
    FailRequest(kErrInternal);
}

} // namespace smtp
