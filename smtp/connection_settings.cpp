/*
 * Applies a ConnectionSettings record to a TLS-capable SMTP client and its SSL context: it
 * configures the context's options, peer verification and CA file, hands the context to the
 * client, then copies the host, port, TLS mode, proxy, credentials and timeout.
 */
#include "smtp/connection_settings.h"

#include "smtp/tls_client.h"

namespace smtp {

namespace {

// StartTls maps to explicit TLS and Implicit to implicit TLS; None falls out of the switch to no
// TLS.
TSmtpSslType SslTypeOf(TlsMode mode) {
    switch (mode) {
    case TlsMode::StartTls:
        return TSmtpSslType::smtpTlsExplicit;
    case TlsMode::Implicit:
        return TSmtpSslType::smtpTlsImplicit;
    case TlsMode::None:
        break;
    }
    return TSmtpSslType::smtpTlsNone;
}

} // namespace

void Apply(const ConnectionSettings& s, TSslSmtpCli& client, net::TSslContext& context) {
    // SSL 2.0 is long gone from the library; the option is kept as the window always set it.
    context.SetSslOptions({net::TSslOption::sslOpt_NO_SSLv2});
    context.SetSslSessionCacheModes({net::TSslSessionCacheMode::sslSESS_CACHE_CLIENT});
    context.SetSslVersionMethod(net::TSslVersionMethod::sslV23_CLIENT);
    context.SetSslVerifyPeer(s.verifyPeer);
    if (!s.caFile.empty())
        context.SetSslCAFile(s.caFile);
    client.SetSslContext(&context);

    client.SetHost(s.host);
    // The port is passed as text, so 587 becomes "587".
    client.SetPort(std::to_string(s.port));
    client.SetSslType(SslTypeOf(s.tls));
    // With no proxy chosen, none of the client's proxy setters are called, so it keeps whatever
    // proxy values it already had.
    if (s.proxyType != TSmtpProxyType::smtpNoProxy) {
        client.SetProxyType(s.proxyType);
        client.SetProxyServer(s.proxyHost);
        client.SetProxyPort(s.proxyPort);
        client.SetProxyUserCode(s.proxyUser);
        client.SetProxyPassword(s.proxyPassword);
    }
    client.SetUsername(s.login);
    client.SetPassword(s.password);
    client.SetOAuthToken(s.oauthToken);
    client.SetTimeout(s.timeoutSeconds);
}

} // namespace smtp
