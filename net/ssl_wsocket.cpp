#include "net/ssl_wsocket.h"

#include "net/dns.h"
#include "platform/text_escape.h"

#include <algorithm>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <vector>

namespace net {

namespace {

constexpr std::size_t kPlainChunk = 16 * 1024;

// The part after "Kx=", "Enc=" or "Mac=" in the cipher's description.
std::string DescriptionField(const std::string& description, const std::string& key) {
    std::size_t p = description.find(" " + key);
    if (p == std::string::npos)
        return {};
    p += key.size() + 1;
    std::size_t e = description.find_first_of(" \n", p);
    return description.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

} // namespace

enum class HandshakeState : std::uint8_t { idle, running, done, failed };

struct TSslWSocket::Tls {
    explicit Tls(TSslWSocket* owner) : s(owner) {}
    ~Tls() { Reset(); }

    TSslWSocket* s;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr; // network -> library
    BIO* wbio = nullptr; // library -> network
    HandshakeState state = HandshakeState::idle;
    bool eventPending = false; // the handshake ended and OnSslHandshakeDone has not fired yet
    bool refused = false;      // a handler set Disconnect on a good handshake
    bool broken = false;       // the TLS stream failed after the handshake
    bool peerClosed = false;   // the peer's close_notify came: its side of the session is over
    bool writeBlocked = false; // SSL_write waits for the peer's part of a handshake
    std::string streamError;   // the library's reason when the stream failed
    std::uint16_t errCode = 0;
    std::string sessionKey;
    std::string plainOut; // text waiting for the handshake, or for the next Send
    std::vector<SSL_SESSION*> newSessions;

    // Nothing more passes either way: the stream failed or the peer ended it.
    bool Ended() const { return broken || peerClosed; }
    // A good session that still carries text both ways.
    bool Carrying() const { return state == HandshakeState::done && !refused && !Ended(); }

    void Reset() {
        for (SSL_SESSION* sess : newSessions)
            SSL_SESSION_free(sess);
        newSessions.clear();
        // The library spoils the sessions of a connection freed without close_notify; a sound
        // session that merely ended without one (an abort, a server closing after QUIT) stays
        // good for the next connection.
        if (ssl && state == HandshakeState::done && !refused && !broken)
            SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl); // frees both memory buffers
        ssl = nullptr;
        rbio = wbio = nullptr;
        state = HandshakeState::idle;
        eventPending = refused = broken = peerClosed = writeBlocked = false;
        streamError.clear();
        errCode = 0;
        sessionKey.clear();
        plainOut.clear();
    }

    static Tls* Of(SSL* ssl) { return static_cast<Tls*>(SSL_get_app_data(ssl)); }

    // Hands what the library wrote to the network.
    void FlushOut(bool quiet = false) {
        char buf[kPlainChunk];
        int n;
        while (BIO_ctrl_pending(wbio) > 0 && (n = BIO_read(wbio, buf, sizeof buf)) > 0) {
            if (quiet)
                s->GatherRaw(buf, static_cast<std::size_t>(n));
            else
                s->SendRaw(buf, static_cast<std::size_t>(n));
        }
    }

    // Text of the library's error for a failed handshake, with the certificate's verdict when
    // that was the cause.
    std::string FailureText(std::uint16_t& code) {
        unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        code = static_cast<std::uint16_t>(e ? std::max(1, ERR_GET_REASON(e) & 0xFFFF) : 1);
        if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
            switch (ERR_GET_REASON(e)) {
            case SSL_R_HTTPS_PROXY_REQUEST:
                return "Error, HTTPS proxy request, no SSL handshake";
            case SSL_R_HTTP_REQUEST:
                return "Error, HTTP request, no SSL handshake";
            case SSL_R_UNKNOWN_PROTOCOL:
                return "Error, unknown SSL protocol";
            case SSL_R_WRONG_VERSION_NUMBER:
                return "Error, wrong SSL version";
            default:
                break;
            }
        }
        if (e == 0)
            return "Error, connection closed unexpectedly";
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        std::string text = buf;
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return text;
    }

    std::string SuccessText() const {
        const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
        char desc[256] = {};
        SSL_CIPHER_description(c, desc, sizeof desc);
        const std::string d = std::string(" ") + desc;
        return std::string("SSL Connected OK with ") + SSL_get_version(ssl) + ", cipher " +
               SSL_CIPHER_get_name(c) + ", key exchange " + DescriptionField(d, "Kx=") +
               ", encryption " + DescriptionField(d, "Enc=") + ", message authentication " +
               DescriptionField(d, "Mac=");
    }

    void KeepChain() {
        s->verifyResult_ = SSL_get_verify_result(ssl);
        s->peerChain_.clear();
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
            for (int i = 0; i < sk_X509_num(chain); ++i)
                s->peerChain_.emplace_back(sk_X509_value(chain, i));
    }

    // Ends the stream after the handshake, keeping the library's reason.
    void Break() {
        const unsigned long e = ERR_peek_last_error();
        const char* reason = e ? ERR_reason_error_string(e) : nullptr;
        streamError = reason ? reason : "the TLS stream failed";
        ERR_clear_error();
        broken = true;
    }

    void Fail(std::string text, std::uint16_t code) {
        state = HandshakeState::failed;
        errCode = code;
        s->handshakeText_ = std::move(text);
        eventPending = true;
        plainOut.clear();
    }

    // Moves the handshake on, then decrypts what has arrived into `plain`.
    void Drive(std::string* plain) {
        if (state == HandshakeState::running) {
            ERR_clear_error();
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                FlushOut();
                state = HandshakeState::done;
                s->handshakeText_ = SuccessText();
                if (X509* peer = SSL_get0_peer_certificate(ssl))
                    s->peerCert_ = TSslCertificate(peer);
                KeepChain();
                eventPending = true;
            } else {
                int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    std::uint16_t code = 1;
                    KeepChain();
                    std::string text = FailureText(code);
                    FlushOut(); // the alert that tells the peer why
                    Fail(std::move(text), code);
                    return;
                }
                FlushOut();
                return;
            }
        }
        if (state != HandshakeState::done || Ended() || !plain)
            return;
        char buf[kPlainChunk];
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                plain->append(buf, static_cast<std::size_t>(n));
                continue;
            }
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_ZERO_RETURN) {
                // The peer ended its side: answer with ours, as servers that wait for it expect.
                // Nothing can follow, even when the peer leaves TCP open.
                peerClosed = true;
                SSL_shutdown(ssl);
            } else if (e != SSL_ERROR_WANT_READ) {
                // Nothing that follows can be trusted: the connection goes.
                Break();
            }
            FlushOut(); // what the library owes the peer (key updates, handshakes, alerts)
            return;
        }
    }

    // Encrypts the plain text queued so far and hands the records to the network; `quiet` queues
    // them without a data-sent event (the text's own event has fired already). Text that meets a
    // handshake under way (a renegotiation) stays queued until the peer's part of it has come.
    void EncryptPending(bool quiet = false) {
        std::size_t off = 0;
        writeBlocked = false;
        while (off < plainOut.size() && !broken) {
            // A write retried after a wait may not be shorter than the one that waited: the
            // queue only grows meanwhile, so neither does the chunk.
            int chunk = static_cast<int>(std::min<std::size_t>(plainOut.size() - off, 1 << 20));
            ERR_clear_error();
            int n = SSL_write(ssl, plainOut.data() + off, chunk);
            if (n <= 0) {
                const int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    writeBlocked = true;
                else
                    Break();
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        if (broken)
            plainOut.clear();
        else
            plainOut.erase(0, off);
        FlushOut(quiet);
    }

    static int VerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        Tls* t = ssl ? Of(ssl) : nullptr;
        if (!t || !t->s->OnSslVerifyPeer)
            return preverifyOk;
        int ok = preverifyOk;
        try {
            t->s->OnSslVerifyPeer(t->s, ok,
                                  TSslCertificate(X509_STORE_CTX_get_current_cert(store)));
        } catch (...) {
            ok = 0; // a failing handler cannot vouch for the certificate
        }
        if (ok && !preverifyOk)
            X509_STORE_CTX_set_error(store, X509_V_OK);
        else if (!ok && preverifyOk)
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return ok ? 1 : 0;
    }

    static int CertCallback(SSL* ssl, void*) {
        Tls* t = Of(ssl);
        if (!t || !t->s->OnSslCliCertRequest)
            return 1;
        TSslCertificate cert;
        try {
            t->s->OnSslCliCertRequest(t->s, cert);
        } catch (...) {
            return 1; // go on without a certificate
        }
        if (!cert.IsEmpty() && cert.PrivateKey()) {
            SSL_use_certificate(ssl, cert.X509Cert());
            SSL_use_PrivateKey(ssl, cert.PrivateKey());
        }
        return 1;
    }

    static int NewSessionCallback(SSL* ssl, SSL_SESSION* session) {
        Tls* t = Of(ssl);
        if (!t)
            return 0;
        t->newSessions.push_back(session); // keeps the library's reference
        return 1;
    }

    // Offers the handler's session, else the cached one for this host and port.
    void ChooseSession() {
        SSL_SESSION* session = nullptr;
        bool freeSession = true;
        if (s->OnSslCliGetSession)
            s->OnSslCliGetSession(s, session, freeSession);
        if (session) {
            SSL_set_session(ssl, session);
            if (freeSession)
                SSL_SESSION_free(session);
            return;
        }
        if (!s->context_->SslSessionCacheModes().Contains(
                TSslSessionCacheMode::sslSESS_CACHE_CLIENT))
            return;
        if (SSL_SESSION* cached = s->context_->GetCachedSession(sessionKey)) {
            SSL_set_session(ssl, cached);
            SSL_SESSION_free(cached);
        }
    }

    // Gives the sessions the library made to the cache and to OnSslCliNewSession. False when a
    // handler destroyed the socket.
    bool PublishSessions() {
        std::weak_ptr<char> alive = s->alive_;
        std::vector<SSL_SESSION*> sessions;
        sessions.swap(newSessions);
        const bool cache = s->context_ && s->context_->SslSessionCacheModes().Contains(
                                              TSslSessionCacheMode::sslSESS_CACHE_CLIENT);
        const bool reused = SSL_session_reused(ssl) == 1;
        TSslWSocket* self = s;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            SSL_SESSION* session = sessions[i];
            if (alive.expired()) {
                SSL_SESSION_free(session);
                continue;
            }
            if (cache && SSL_SESSION_is_resumable(session))
                s->context_->CacheSession(sessionKey, session);
            if (self->OnSslCliNewSession) {
                bool incRef = false;
                self->Guard([&] { self->OnSslCliNewSession(self, session, reused, incRef); });
                if (incRef)
                    SSL_SESSION_up_ref(session);
            }
            SSL_SESSION_free(session);
        }
        return !alive.expired();
    }
};

TSslWSocket::TSslWSocket() : tls_(std::make_unique<Tls>(this)) {}

TSslWSocket::~TSslWSocket() = default;

bool TSslWSocket::SslEstablished() const {
    return tls_->state == HandshakeState::done && !tls_->refused &&
           State() == TSocketState::wsConnected;
}

bool TSslWSocket::SslPeerClosed() const {
    return tls_->peerClosed;
}

const std::string& TSslWSocket::SslStreamError() const {
    return tls_->streamError;
}

bool TSslWSocket::SslSessionReused() const {
    return tls_->ssl && SSL_session_reused(tls_->ssl) == 1;
}

std::string TSslWSocket::SslVersion() const {
    return tls_->state == HandshakeState::done ? SSL_get_version(tls_->ssl) : "";
}

std::string TSslWSocket::SslCipher() const {
    return tls_->state == HandshakeState::done ? SSL_get_cipher_name(tls_->ssl) : "";
}

void TSslWSocket::Connect() {
    tls_->Reset();
    handshakeText_.clear();
    peerCert_ = TSslCertificate();
    peerChain_.clear();
    verifyResult_ = 0;
    TWSocket::Connect();
}

void TSslWSocket::StartSslHandshake() {
    if (!context_)
        throw ESslContextException("SSL requires a context object");
    if (State() != TSocketState::wsConnected)
        throw ESocketException("SSL handshake needs a connected socket", wsa::WSAENOTCONN);
    if (tls_->state != HandshakeState::idle)
        throw ESocketException("SSL handshake already done on this connection", wsa::WSAEISCONN);
    SSL_CTX* ctx = context_->Context();

    Tls& t = *tls_;
    t.Reset();
    handshakeText_.clear();
    peerCert_ = TSslCertificate();
    peerChain_.clear();
    verifyResult_ = 0;
    // What arrived in clear text before now never counts as protected.
    DiscardReceived();

    t.ssl = SSL_new(ctx);
    t.rbio = BIO_new(BIO_s_mem());
    t.wbio = BIO_new(BIO_s_mem());
    if (!t.ssl || !t.rbio || !t.wbio) {
        BIO_free(t.rbio);
        BIO_free(t.wbio);
        t.Reset();
        throw ESslContextException("Cannot create the TLS session");
    }
    SSL_set_bio(t.ssl, t.rbio, t.wbio);
    SSL_set_app_data(t.ssl, &t);
    // A write that waits is retried from the queue, which may have moved meanwhile.
    SSL_set_mode(t.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(t.ssl);

    const std::string name = serverName_.empty() ? Addr() : serverName_;
    const bool literal = NumericAddressFamily(name) != 0;
    if (!literal && !name.empty())
        SSL_set_tlsext_host_name(t.ssl, name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(t.ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool nameOk = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1;
    if (!nameOk && (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER)) {
        t.Reset();
        throw ESslContextException("Cannot check the certificate against \"" +
                                   platform::EscapeControls(name) + "\"");
    }
    SSL_set_verify(t.ssl, SSL_CTX_get_verify_mode(ctx), &Tls::VerifyCallback);
    SSL_set_cert_cb(t.ssl, &Tls::CertCallback, nullptr);
    // The library reports every new session; the context decides whether to keep it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &Tls::NewSessionCallback);

    t.sessionKey = name + ":" + Port();
    try {
        t.ChooseSession();
    } catch (...) {
        t.Reset();
        throw;
    }
    t.state = HandshakeState::running;
    t.Drive(nullptr);
}

bool TSslWSocket::RawReceived(std::string& received, std::size_t from, bool eof) {
    if (!sslEnable_)
        return false;
    Tls& t = *tls_;
    if (!t.ssl || t.state == HandshakeState::failed || t.Ended()) {
        // Not part of any usable TLS stream: never handed out as received text.
        received.resize(from);
        return t.peerClosed;
    }
    if (from < received.size()) {
        BIO_write(t.rbio, received.data() + from, static_cast<int>(received.size() - from));
        received.resize(from);
    }
    t.Drive(&received);
    if (eof && t.state == HandshakeState::running)
        t.Fail("Error, connection closed unexpectedly", kSslErrClosed);
    if (t.writeBlocked && !t.Ended())
        t.EncryptPending();
    return t.peerClosed;
}

void TSslWSocket::BeforeDeliver() {
    Tls& t = *tls_;
    std::weak_ptr<char> alive = alive_;
    SSL* const ssl = t.ssl;
    auto sameConnection = [&] {
        return !alive.expired() && t.ssl == ssl && State() == TSocketState::wsConnected;
    };
    if (t.eventPending) {
        t.eventPending = false;
        const bool good = t.state == HandshakeState::done;
        bool disconnect = false;
        if (OnSslHandshakeDone) {
            const std::uint16_t code = good ? 0 : t.errCode;
            const TSslCertificate peer = peerCert_;
            Guard([&] { OnSslHandshakeDone(this, code, peer, disconnect); });
            if (alive.expired())
                return;
        }
        if (!good || disconnect) {
            // Nothing of a refused or failed session is kept for later connections.
            t.refused = good;
            if (context_)
                context_->RemoveCachedSession(t.sessionKey);
            for (SSL_SESSION* sess : t.newSessions)
                SSL_SESSION_free(sess);
            t.newSessions.clear();
            if (sameConnection())
                TWSocket::Close();
            return;
        }
        if (!sameConnection())
            return;
        t.EncryptPending();
    }
    if (t.state == HandshakeState::done && !t.newSessions.empty() && !t.PublishSessions())
        return;
    if (t.broken && sameConnection())
        Abort();
}

int TSslWSocket::Send(const void* data, std::size_t len) {
    if (!sslEnable_)
        return SendRaw(data, len);
    if (State() != TSocketState::wsConnected)
        return -1;
    Tls& t = *tls_;
    if (t.state == HandshakeState::failed || t.refused || t.Ended())
        return -1;
    t.plainOut.append(static_cast<const char*>(data), len);
    if (t.state == HandshakeState::done) {
        // While coalescing, short writes gather into full records: a record per message line
        // would add a fifth to the bytes on the wire and an encryption call per line.
        if (Coalescing() && t.plainOut.size() < kPlainChunk) {
            SendRaw("", 0); // the data-sent event follows as for the plain socket
            return static_cast<int>(len);
        }
        t.EncryptPending();
        if (len == 0)
            SendRaw("", 0);
    }
    return static_cast<int>(len);
}

bool TSslWSocket::SendBacklogged() const {
    if (!sslEnable_)
        return TWSocket::SendBacklogged();
    // Plain text that could not be encrypted at once waits as well.
    const Tls& t = *tls_;
    return TWSocket::SendBacklogged() || !t.Carrying() || t.plainOut.size() >= kPlainChunk;
}

void TSslWSocket::SendGathered() {
    Tls& t = *tls_;
    if (sslEnable_ && t.Carrying() && !t.plainOut.empty() && State() == TSocketState::wsConnected)
        t.EncryptPending(true);
    TWSocket::SendGathered();
}

void TSslWSocket::PutDataInSendBuffer(const void* data, std::size_t len) {
    if (!sslEnable_) {
        PutRawInSendBuffer(data, len);
        return;
    }
    tls_->plainOut.append(static_cast<const char*>(data), len);
}

void TSslWSocket::Close() {
    Tls& t = *tls_;
    if (sslEnable_ && t.Carrying() && State() == TSocketState::wsConnected) {
        t.EncryptPending();
        ERR_clear_error();
        SSL_shutdown(t.ssl);
        char buf[kPlainChunk];
        int n;
        while (BIO_ctrl_pending(t.wbio) > 0 && (n = BIO_read(t.wbio, buf, sizeof buf)) > 0)
            PutRawInSendBuffer(buf, static_cast<std::size_t>(n));
    }
    TWSocket::Close();
}

} // namespace net
