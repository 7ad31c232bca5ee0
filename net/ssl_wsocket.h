#pragma once
// TCP socket with a TLS client layer over OpenSSL. While SslEnable is false it is the plain
// socket. StartSslHandshake turns the connected stream into TLS: clear text received before it
// is discarded, the handshake runs through memory buffers on the socket's own event path, and
// afterwards line mode, sends and the data-sent event work on the decrypted stream.
//
// OnSslHandshakeDone fires once per handshake, before any text that came through TLS is handed
// out. OnSslVerifyPeer and OnSslCliCertRequest fire from inside the handshake: their handlers
// must not close or destroy the socket.

#include "net/ssl_context.h"
#include "net/wsocket.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace net {

enum class TSslMode : std::uint8_t { sslModeClient };

class TSslWSocket : public TWSocket {
public:
    // ErrCode: 0 on success, else the library's reason code (for instance 134, certificate
    // verify failed) or kSslErrClosed when the connection ended during the handshake.
    using HandshakeDoneEvent =
        std::function<void(TSslWSocket* Sender, std::uint16_t ErrCode,
                           const TSslCertificate& PeerCert, bool& Disconnect)>;
    // Ok starts as the library's verdict for Cert (1 good, 0 bad); the handler may change it.
    using VerifyPeerEvent =
        std::function<void(TSslWSocket* Sender, int& Ok, const TSslCertificate& Cert)>;
    // The handler may hand over a session to resume; FreeSession (true at first) says that the
    // socket releases the handler's reference once it has used it.
    using CliGetSessionEvent =
        std::function<void(TSslWSocket* Sender, SSL_SESSION*& SslSession, bool& FreeSession)>;
    // IncRefCount := true gives the handler a reference of its own, to free when done.
    using CliNewSessionEvent = std::function<void(TSslWSocket* Sender, SSL_SESSION* SslSession,
                                                  bool WasReused, bool& IncRefCount)>;
    // The server asked for a client certificate; a certificate with its key answers it.
    using CliCertRequestEvent = std::function<void(TSslWSocket* Sender, TSslCertificate& Cert)>;

    // Handshake error code for a connection that ended during the handshake.
    static constexpr std::uint16_t kSslErrClosed = 10053;

    TSslWSocket();
    ~TSslWSocket() override;

    TSslContext* SslContext() const { return context_; }
    void SetSslContext(TSslContext* v) { context_ = v; }
    TSslMode SslMode() const { return mode_; }
    void SetSslMode(TSslMode v) { mode_ = v; }
    // False: bytes pass in clear. True: the next handshake and all later traffic use TLS; bytes
    // sent before the handshake has finished wait for it, and none ever leaves in clear.
    bool SslEnable() const { return sslEnable_; }
    void SetSslEnable(bool v) { sslEnable_ = v; }
    // Name sent as SNI (not for an address literal) and checked against the certificate; empty
    // uses the connected address.
    const std::string& SslServerName() const { return serverName_; }
    void SetSslServerName(std::string v) { serverName_ = std::move(v); }

    // Starts the client handshake on the connected socket. Raises ESslContextException without
    // a context ("SSL requires a context object") or when the context cannot be made, and
    // ESocketException when the socket is not connected or a handshake already ran.
    void StartSslHandshake();

    // Set when a handshake ends: "SSL Connected OK with ..." or the reason it failed.
    const std::string& SslHandshakeText() const { return handshakeText_; }
    // The handshake of this connection succeeded (and was not refused by a handler).
    bool SslEstablished() const;
    bool SslSessionReused() const;
    // The peer ended the TLS session with close_notify. Nothing is read after it, even when TCP
    // stays open: the connection ends once the text that came before has been handed out.
    bool SslPeerClosed() const;
    // Why the TLS stream failed after the handshake, in the library's words (for instance
    // "wrong version number"); empty while it holds. The socket drops the connection then.
    const std::string& SslStreamError() const;
    const TSslCertificate& SslPeerCert() const { return peerCert_; }
    std::string SslVersion() const;
    std::string SslCipher() const;
    // What the last handshake saw, kept after the connection ends: the chain the server sent
    // (its own certificate first) and the library's verdict on it and on the name (0 when both
    // held, else the reason code). With verification off the verdict is still made, not acted on.
    const std::vector<TSslCertificate>& SslPeerChain() const { return peerChain_; }
    long SslVerifyResult() const { return verifyResult_; }

    HandshakeDoneEvent OnSslHandshakeDone;
    VerifyPeerEvent OnSslVerifyPeer;
    CliGetSessionEvent OnSslCliGetSession;
    CliNewSessionEvent OnSslCliNewSession;
    CliCertRequestEvent OnSslCliCertRequest;

    void Connect() override;
    int Send(const void* data, std::size_t len) override;
    bool SendBacklogged() const override;
    void PutDataInSendBuffer(const void* data, std::size_t len) override;
    // Sends close_notify after what is queued, then closes as the plain socket does.
    void Close() override;

protected:
    bool RawReceived(std::string& received, std::size_t from, bool eof) override;
    void BeforeDeliver() override;
    void SendGathered() override;

private:
    // The TLS session over the socket's stream; as a nested class it reaches the hooks above.
    struct Tls;

    TSslContext* context_ = nullptr;
    TSslMode mode_ = TSslMode::sslModeClient;
    bool sslEnable_ = false;
    std::string serverName_;
    std::string handshakeText_;
    TSslCertificate peerCert_;
    std::vector<TSslCertificate> peerChain_;
    long verifyResult_ = 0;
    std::unique_ptr<Tls> tls_;
    // Posted and fired work checks it: the socket may be destroyed by a handler.
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

} // namespace net
