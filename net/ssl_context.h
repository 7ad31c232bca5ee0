#pragma once
// TLS settings shared by the TLS sockets that use them, and the client-side session cache.
// The OpenSSL context is made on first use from the settings at that moment; changing a setting
// afterwards makes a fresh one for the next handshake.

#include "platform/exception.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <openssl/types.h>
#include <string>
#include <vector>

typedef struct ssl_session_st SSL_SESSION;

namespace net {

// A set of enumeration members, written like a set literal: { sslOpt_NO_SSLv2 }.
template <typename E>
class TEnumSet {
public:
    TEnumSet() = default;
    TEnumSet(std::initializer_list<E> members) {
        for (E m : members)
            Include(m);
    }
    void Include(E m) { bits_ |= Bit(m); }
    void Exclude(E m) { bits_ &= ~Bit(m); }
    bool Contains(E m) const { return (bits_ & Bit(m)) != 0; }
    bool operator==(const TEnumSet&) const = default;

private:
    static std::uint32_t Bit(E m) { return 1u << static_cast<unsigned>(m); }
    std::uint32_t bits_ = 0;
};

enum class TSslOption : std::uint8_t {
    sslOpt_NO_SSLv2,
    sslOpt_NO_SSLv3,
    sslOpt_NO_TLSv1,
    sslOpt_NO_TLSv1_1,
    sslOpt_NO_TLSv1_2,
    sslOpt_NO_TLSv1_3,
    sslOpt_NO_TICKET,
    sslOpt_NO_COMPRESSION,
};
using TSslOptions = TEnumSet<TSslOption>;

enum class TSslSessionCacheMode : std::uint8_t {
    sslSESS_CACHE_CLIENT, // keep sessions per host and port and offer them again
};
using TSslSessionCacheModes = TEnumSet<TSslSessionCacheMode>;

enum class TSslVersionMethod : std::uint8_t {
    sslV23,             // any version both sides support
    sslV23_CLIENT,      // the same, client role
    sslTLS_V1_2_CLIENT, // exactly TLS 1.2
    sslTLS_V1_3_CLIENT, // exactly TLS 1.3
};

class ESslContextException : public platform::Exception {
public:
    using platform::Exception::Exception;
    std::string ClassName() const override { return "ESslContextException"; }
};

// A certificate, with the private key when it is one's own (a client certificate).
class TSslCertificate {
public:
    TSslCertificate() = default;
    // Takes a reference of its own on `cert` (and `key`).
    explicit TSslCertificate(X509* cert, EVP_PKEY* key = nullptr);
    TSslCertificate(const TSslCertificate& other);
    TSslCertificate& operator=(const TSslCertificate& other);
    ~TSslCertificate();

    // Reads a PEM certificate, and its key from `keyFile` (or from the same file when empty).
    // Raises ESslContextException when either cannot be read.
    static TSslCertificate LoadFromPemFile(const std::string& certFile,
                                           const std::string& keyFile = "");

    bool IsEmpty() const { return cert_ == nullptr; }
    X509* X509Cert() const { return cert_; }
    EVP_PKEY* PrivateKey() const { return key_; }

    // One-line names, for instance "CN=mail.example.org, O=Example".
    std::string SubjectOneLine() const;
    std::string IssuerOneLine() const;
    std::string SubjectCName() const;
    // DNS names and IP addresses of the subject-alternative-name extension.
    std::string SubjectAltNames() const;
    // Validity as "YYYY-MM-DD HH:MM:SS" (UTC).
    std::string ValidFrom() const;
    std::string ValidTo() const;
    // SHA-256 of the DER form, upper-case hexadecimal.
    std::string Sha256Hex() const;
    // Whether the certificate names `host` (a DNS name or an address literal), as a handshake
    // that verifies checks it.
    bool MatchesHost(const std::string& host) const;

    // The verdict on a chain (the server's certificate first) against the authorities of
    // `caFile`, or the system's when empty, without looking at names: 0 when it verifies, else
    // the library's reason code (VerifyErrorText says it in words).
    static long VerifyChain(const std::vector<TSslCertificate>& chain, const std::string& caFile);
    static std::string VerifyErrorText(long code);

private:
    X509* cert_ = nullptr;
    EVP_PKEY* key_ = nullptr;
};

class TSslContext {
public:
    TSslContext();
    ~TSslContext();
    TSslContext(const TSslContext&) = delete;
    TSslContext& operator=(const TSslContext&) = delete;

    TSslOptions SslOptions() const { return options_; }
    void SetSslOptions(TSslOptions v);
    TSslSessionCacheModes SslSessionCacheModes() const { return cacheModes_; }
    void SetSslSessionCacheModes(TSslSessionCacheModes v);
    TSslVersionMethod SslVersionMethod() const { return method_; }
    void SetSslVersionMethod(TSslVersionMethod v);
    // Verify the server's chain and that it belongs to the host the socket connects to. On by
    // default: a handshake whose certificate does not verify fails.
    bool SslVerifyPeer() const { return verifyPeer_; }
    void SetSslVerifyPeer(bool v);
    // Trusted authorities: a PEM file and/or a hashed folder. With neither, the system's
    // (Debian's ca-certificates, or what SSL_CERT_FILE / SSL_CERT_DIR name).
    const std::string& SslCAFile() const { return caFile_; }
    void SetSslCAFile(std::string v);
    const std::string& SslCAPath() const { return caPath_; }
    void SetSslCAPath(std::string v);
    // OpenSSL cipher list for TLS 1.2 and older; empty keeps the library's default.
    const std::string& SslCipherList() const { return cipherList_; }
    void SetSslCipherList(std::string v);

    // The OpenSSL context for the next handshake; made from the settings when needed. Raises
    // ESslContextException when the settings cannot be used (unreadable CA file, ...).
    SSL_CTX* Context();

    // Client session cache, keyed by "host:port". Get hands out a new reference (or null).
    SSL_SESSION* GetCachedSession(const std::string& key) const;
    // Keeps a reference of its own; replaces the entry for `key`.
    void CacheSession(const std::string& key, SSL_SESSION* session);
    void RemoveCachedSession(const std::string& key);
    std::size_t CachedSessionCount() const { return sessions_.size(); }

private:
    void Invalidate();

    TSslOptions options_;
    TSslSessionCacheModes cacheModes_;
    TSslVersionMethod method_ = TSslVersionMethod::sslV23_CLIENT;
    bool verifyPeer_ = true;
    std::string caFile_, caPath_, cipherList_;
    SSL_CTX* ctx_ = nullptr;
    std::map<std::string, SSL_SESSION*> sessions_;
    std::uint64_t useCounter_ = 0;
    std::map<std::string, std::uint64_t> lastUse_;
};

} // namespace net
