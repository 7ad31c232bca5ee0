/*
 * Wraps OpenSSL for the TLS client. TSslCertificate holds its own references to a certificate and,
 * optionally, its private key, and reads names, validity, fingerprint and host matches from them.
 * TSslContext builds the SSL_CTX only when Context is first called, from the options, version,
 * cipher list, trusted authorities and verification setting. Every setter drops that context and
 * all cached sessions, so the next Context call rebuilds from the new settings. Sessions are kept
 * per key in `sessions_`, with `lastUse_` holding a counter value that picks the entry to evict
 * once 64 are held.
 */
#include "net/ssl_context.h"

#include "platform/text_escape.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace net {

namespace {

// Sessions kept per context; the oldest one goes when a new host would pass it.
constexpr std::size_t kMaxCachedSessions = 64;

std::string LastLibraryError(const std::string& fallback) {
    // The latest error in the queue is used, and the whole queue is cleared, so old errors do not
    // end up in a later message.
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fallback + ": " + buf;
}

std::string NameOneLine(const X509_NAME* name) {
    if (!name)
        return {};
    BIO* bio = BIO_new(BIO_s_mem());
    // Clearing ASN1_STRFLGS_ESC_MSB prints bytes above 127 as they are and not as escapes, so
    // UTF-8 names stay readable.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(std::max(n, 0L)));
    BIO_free(bio);
    return out;
}

std::string TimeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return {};
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted. The text is year-month-day
    // hour:minute:second.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace

// --- certificate ------------------------------------------------------------------------------

TSslCertificate::TSslCertificate(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {
    // Each object takes its own reference to the certificate and key, and the destructor releases
    // them, so copies share the objects safely.
    if (cert_)
        X509_up_ref(cert_);
    if (key_)
        EVP_PKEY_up_ref(key_);
}

TSslCertificate::TSslCertificate(const TSslCertificate& other)
    : TSslCertificate(other.cert_, other.key_) {}

TSslCertificate& TSslCertificate::operator=(const TSslCertificate& other) {
    if (this != &other) {
        // The copy takes new references. After the swap, its destructor releases the ones this
        // object held before.
        TSslCertificate copy(other);
        std::swap(cert_, copy.cert_);
        std::swap(key_, copy.key_);
    }
    return *this;
}

TSslCertificate::~TSslCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

TSslCertificate TSslCertificate::LoadFromPemFile(const std::string& certFile,
                                                 const std::string& keyFile) {
    auto readPem = [](const std::string& path, auto reader) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f)
            throw ESslContextException("Cannot open \"" + platform::EscapeControls(path) + "\"");
        auto* obj = reader(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!obj)
            throw ESslContextException(
                LastLibraryError("Cannot read \"" + platform::EscapeControls(path) + "\""));
        return obj;
    };
    X509* cert = readPem(certFile, PEM_read_X509);
    EVP_PKEY* key = nullptr;
    try {
        // With no key file, the key is read from the certificate's file, which then must hold both
        // PEM blocks.
        key = readPem(keyFile.empty() ? certFile : keyFile, PEM_read_PrivateKey);
    } catch (...) {
        // The certificate read before is released when the key cannot be read.
        X509_free(cert);
        throw;
    }
    TSslCertificate out(cert, key);
    // `out` holds its own references, so the ones returned by the readers are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    // This fails when the key is not the certificate's key pair.
    if (X509_check_private_key(out.cert_, out.key_) != 1)
        throw ESslContextException("The private key does not match the certificate");
    return out;
}

std::string TSslCertificate::SubjectOneLine() const {
    return cert_ ? NameOneLine(X509_get_subject_name(cert_)) : std::string();
}

std::string TSslCertificate::IssuerOneLine() const {
    return cert_ ? NameOneLine(X509_get_issuer_name(cert_)) : std::string();
}

std::string TSslCertificate::SubjectCName() const {
    if (!cert_)
        return {};
    char buf[256] = {};
    int n =
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert_), NID_commonName, buf, sizeof buf);
    // A name with no common name gives an empty string.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string TSslCertificate::SubjectAltNames() const {
    if (!cert_)
        return {};
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert_, NID_subject_alt_name, nullptr, nullptr));
    std::string out;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        std::string item;
        // Only DNS names and IP addresses are listed, joined by ", ". Other kinds of name are
        // skipped.
        if (g->type == GEN_DNS) {
            item.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
        } else if (g->type == GEN_IPADD) {
            const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
            int len = ASN1_STRING_length(g->d.iPAddress);
            char buf[64] = {};
            if (len == 4)
                std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
            else
                for (int k = 0; k + 1 < len && k < 16; k += 2)
                    std::snprintf(buf + std::strlen(buf), sizeof buf - std::strlen(buf),
                                  k ? ":%x" : "%x", (p[k] << 8) | p[k + 1]);
            item = buf;
        } else {
            continue;
        }
        if (!out.empty())
            out += ", ";
        out += item;
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::string TSslCertificate::ValidFrom() const {
    return cert_ ? TimeText(X509_get0_notBefore(cert_)) : std::string();
}

std::string TSslCertificate::ValidTo() const {
    return cert_ ? TimeText(X509_get0_notAfter(cert_)) : std::string();
}

bool TSslCertificate::MatchesHost(const std::string& host) const {
    // An embedded NUL is refused, because the IP check reads the host as a C string.
    if (!cert_ || host.empty() || host.find('\0') != std::string::npos)
        return false;
    // An address literal is matched against the IP entries first. Otherwise the name is matched
    // with wildcards that must cover a whole label.
    if (X509_check_ip_asc(cert_, host.c_str(), 0) == 1)
        return true;
    return X509_check_host(cert_, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

long TSslCertificate::VerifyChain(const std::vector<TSslCertificate>& chain,
                                  const std::string& caFile) {
    // The first certificate is the one verified. The rest are only offered as intermediates, and
    // the trust comes from the store.
    if (chain.empty() || !chain.front().cert_)
        return X509_V_ERR_UNSPECIFIED;
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    long result = X509_V_ERR_UNSPECIFIED;
    // An empty CA file means the library's default trusted locations.
    const bool loaded = caFile.empty() ? X509_STORE_set_default_paths(store) == 1
                                       : X509_STORE_load_file(store, caFile.c_str()) == 1;
    if (store && untrusted && ctx && loaded) {
        for (std::size_t i = 1; i < chain.size(); ++i)
            if (chain[i].cert_)
                sk_X509_push(untrusted, chain[i].cert_);
        if (X509_STORE_CTX_init(ctx, store, chain.front().cert_, untrusted) == 1) {
            X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
            // The result is X509_V_OK or the library's verification error. Setup that fails leaves
            // X509_V_ERR_UNSPECIFIED.
            result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
        }
    }
    // The stack is freed without freeing its certificates, which the `chain` still owns.
    ERR_clear_error();
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return result;
}

std::string TSslCertificate::VerifyErrorText(long code) {
    return X509_verify_cert_error_string(code);
}

std::string TSslCertificate::Sha256Hex() const {
    if (!cert_)
        return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    X509_digest(cert_, EVP_sha256(), md, &len);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // Uppercase hex, two characters per byte, so a SHA-256 digest of 32 bytes gives 64
        // characters.
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// --- context ----------------------------------------------------------------------------------

TSslContext::TSslContext() = default;

TSslContext::~TSslContext() {
    // Each cached session holds one reference taken by CacheSession.
    for (auto& [key, session] : sessions_)
        SSL_SESSION_free(session);
    SSL_CTX_free(ctx_);
}

void TSslContext::Invalidate() {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    // A resumed session skips the certificate check: none made under the old settings (say,
    // without verification) may stand in for a check under the new ones.
    for (auto& [key, session] : sessions_)
        SSL_SESSION_free(session);
    sessions_.clear();
    lastUse_.clear();
}

// Every setter calls Invalidate, so a change applies to connections made after it and drops
// sessions made under the old settings.
void TSslContext::SetSslOptions(TSslOptions v) {
    options_ = v;
    Invalidate();
}

void TSslContext::SetSslSessionCacheModes(TSslSessionCacheModes v) {
    cacheModes_ = v;
    Invalidate();
}

void TSslContext::SetSslVersionMethod(TSslVersionMethod v) {
    method_ = v;
    Invalidate();
}

void TSslContext::SetSslVerifyPeer(bool v) {
    verifyPeer_ = v;
    Invalidate();
}

void TSslContext::SetSslCAFile(std::string v) {
    caFile_ = std::move(v);
    Invalidate();
}

void TSslContext::SetSslCAPath(std::string v) {
    caPath_ = std::move(v);
    Invalidate();
}

void TSslContext::SetSslCipherList(std::string v) {
    cipherList_ = std::move(v);
    Invalidate();
}

SSL_CTX* TSslContext::Context() {
    // The built context is reused until a setter drops it.
    if (ctx_)
        return ctx_;
    // The context is created client-only, and compression is always turned off.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        throw ESslContextException(LastLibraryError("Cannot create the TLS context"));
    try {
        // SSL 2.0 and 3.0 are gone from the library; the options that name them hold anyway.
        std::uint64_t opts = SSL_OP_NO_COMPRESSION;
        if (options_.Contains(TSslOption::sslOpt_NO_TLSv1))
            opts |= SSL_OP_NO_TLSv1;
        if (options_.Contains(TSslOption::sslOpt_NO_TLSv1_1))
            opts |= SSL_OP_NO_TLSv1_1;
        if (options_.Contains(TSslOption::sslOpt_NO_TLSv1_2))
            opts |= SSL_OP_NO_TLSv1_2;
        if (options_.Contains(TSslOption::sslOpt_NO_TLSv1_3))
            opts |= SSL_OP_NO_TLSv1_3;
        if (options_.Contains(TSslOption::sslOpt_NO_TICKET))
            opts |= SSL_OP_NO_TICKET;
        SSL_CTX_set_options(ctx, opts);

        int version = 0;
        // The two listed methods fix both the minimum and the maximum to that one version. Other
        // methods keep the library's version range.
        if (method_ == TSslVersionMethod::sslTLS_V1_2_CLIENT)
            version = TLS1_2_VERSION;
        else if (method_ == TSslVersionMethod::sslTLS_V1_3_CLIENT)
            version = TLS1_3_VERSION;
        if (version && (!SSL_CTX_set_min_proto_version(ctx, version) ||
                        !SSL_CTX_set_max_proto_version(ctx, version)))
            throw ESslContextException(LastLibraryError("Cannot fix the protocol version"));

        if (!cipherList_.empty() && !SSL_CTX_set_cipher_list(ctx, cipherList_.c_str()))
            throw ESslContextException(LastLibraryError("Invalid cipher list"));

        // Explicit CA locations replace the system's defaults and are not added to them.
        if (!caFile_.empty() || !caPath_.empty()) {
            if (!SSL_CTX_load_verify_locations(ctx, caFile_.empty() ? nullptr : caFile_.c_str(),
                                               caPath_.empty() ? nullptr : caPath_.c_str()))
                throw ESslContextException(LastLibraryError(
                    "Cannot load the trusted authorities from \"" +
                    platform::EscapeControls(caFile_.empty() ? caPath_ : caFile_) + "\""));
        } else if (!SSL_CTX_set_default_verify_paths(ctx)) {
            throw ESslContextException(
                LastLibraryError("Cannot load the system's trusted authorities"));
        }
        SSL_CTX_set_verify(ctx, verifyPeer_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    } catch (...) {
        // On any failure the half-built context is freed and `ctx_` stays null, so the next call
        // tries again.
        SSL_CTX_free(ctx);
        throw;
    }
    ctx_ = ctx;
    return ctx_;
}

SSL_SESSION* TSslContext::GetCachedSession(const std::string& key) const {
    auto it = sessions_.find(key);
    if (it == sessions_.end())
        return nullptr;
    // The caller receives its own reference and must release it. A lookup does not renew the
    // entry's age.
    SSL_SESSION_up_ref(it->second);
    return it->second;
}

void TSslContext::CacheSession(const std::string& key, SSL_SESSION* session) {
    if (!session)
        return;
    // The cache's reference is taken first, so the session stays valid even when it replaces
    // itself under the same key.
    SSL_SESSION_up_ref(session);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
        SSL_SESSION_free(it->second);
        it->second = session;
    } else {
        // With 64 entries held, a new key evicts the entry with the smallest counter, the one
        // cached longest ago.
        if (sessions_.size() >= kMaxCachedSessions) {
            auto oldest = std::min_element(lastUse_.begin(), lastUse_.end(),
                                           [](auto& a, auto& b) { return a.second < b.second; });
            RemoveCachedSession(oldest->first);
        }
        sessions_.emplace(key, session);
    }
    // Each store gets the next counter value, so a replaced entry counts as the newest.
    lastUse_[key] = ++useCounter_;
}

void TSslContext::RemoveCachedSession(const std::string& key) {
    auto it = sessions_.find(key);
    if (it == sessions_.end())
        return;
    SSL_SESSION_free(it->second);
    sessions_.erase(it);
    // Both maps are kept in step, so `lastUse_` holds exactly the keys of `sessions_`.
    lastUse_.erase(key);
}

} // namespace net
