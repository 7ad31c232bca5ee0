#pragma once
// SMTP over TLS: explicit TLS (STARTTLS on a clear-text session, RFC 3207) or implicit TLS (the
// handshake right after the TCP connection, the greeting already encrypted). The TLS socket does
// the handshake and the encryption; the client decides when a handshake starts and reports its
// outcome. No path falls back to clear text: every failure ends the request, and a failed
// handshake drops the connection.

#include "net/ssl_wsocket.h"
#include "smtp/sync_client.h"

#include <cstdint>
#include <functional>
#include <string>

namespace smtp {

using net::TSslCertificate;
using net::TSslContext;
using net::TSslWSocket;

enum class TSmtpSslType : std::uint8_t {
    smtpTlsNone,     // no TLS
    smtpTlsImplicit, // handshake right after the TCP connection
    smtpTlsExplicit, // STARTTLS; also selects the STARTTLS chain of Open
};

using TSmtpSslHandshakeDone =
    std::function<void(TCustomSmtpClient* Sender, std::uint16_t ErrCode,
                       const TSslCertificate& PeerCert, bool& Disconnect)>;

class TCustomSslSmtpCli : public TSyncSmtpCli {
public:
    TCustomSslSmtpCli();
    ~TCustomSslSmtpCli() override;

    std::string ClassName() const override { return "TCustomSslSmtpCli"; }

    TSmtpSslType SslType() const { return sslType_; }
    void SetSslType(TSmtpSslType v) { sslType_ = v; }
    // The context of the client's TLS socket; not owned.
    TSslContext* SslContext() const;
    void SetSslContext(TSslContext* v);
    // The reply to the last EHLO listed STARTTLS.
    bool StartTlsOffered() const { return startTlsOffered_; }
    // Notification that makes the client run Quit; nothing in the library posts it.
    unsigned QuitRequestMessage() const { return quitRequestMessage_; }

    // The client's own event, called first whenever a handshake ends; Disconnect := true refuses
    // the connection.
    TSmtpSslHandshakeDone OnSslHandshakeDone;
    // Events of the TLS socket, read and written through the client.
    const TSslWSocket::VerifyPeerEvent& OnSslVerifyPeer() const;
    void SetOnSslVerifyPeer(TSslWSocket::VerifyPeerEvent v);
    const TSslWSocket::CliGetSessionEvent& OnSslCliGetSession() const;
    void SetOnSslCliGetSession(TSslWSocket::CliGetSessionEvent v);
    const TSslWSocket::CliNewSessionEvent& OnSslCliNewSession() const;
    void SetOnSslCliNewSession(TSslWSocket::CliNewSessionEvent v);
    const TSslWSocket::CliCertRequestEvent& OnSslCliCertRequest() const;
    void SetOnSslCliCertRequest(TSslWSocket::CliCertRequestEvent v);

    TSslWSocket* SslSocket() const { return static_cast<TSslWSocket*>(socket_.get()); }

    void Connect() override;
    void Ehlo() override;
    void Open() override;
    // Request smtpStartTls: STARTTLS, then the handshake. Ends at once with 500, nothing sent,
    // without a successful EHLO, when STARTTLS was not offered, or on an implicit-TLS client.
    virtual void StartTls();

protected:
    std::unique_ptr<TWSocket> MakeSocket() override;
    void EhloReplyHooks(const std::string& line) override;
    void SocketConnected(std::uint16_t errCode) override;
    void RunChainStep(TSmtpStep step) override;
    void WndProc(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override;
    std::string DropReason() const override;

private:
    void StartTlsReplied();
    void HandshakeDone(std::uint16_t errCode, const TSslCertificate& peerCert, bool& disconnect);
    // Enables TLS on the socket and starts the handshake against Host.
    void BeginHandshake();
    // Drops the connection without its close ending the request a second time.
    void AbortQuietly();
    void FailRequest(std::uint16_t code);

    TSmtpSslType sslType_ = TSmtpSslType::smtpTlsNone;
    bool startTlsOffered_ = false;
    unsigned quitRequestMessage_ = 0;
};

class TSslSmtpCli : public TCustomSslSmtpCli {
public:
    std::string ClassName() const override { return "TSslSmtpCli"; }
};

} // namespace smtp
