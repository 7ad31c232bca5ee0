// SCRAM-SHA-1, SCRAM-SHA-256 (with the server's signature checked) and the OAuth 2.0 bearer
// token mechanisms XOAUTH2 and OAUTHBEARER, each one smtpAuth request like the older mechanisms.
//
// The trace shows the SCRAM proof and the token as a mask; the SCRAM first message (user name
// and nonce) gives nothing away.
#include "mime/encodings.h"
#include "platform/codepage.h"
#include "platform/systime.h"
#include "platform/text_escape.h"
#include "sasl/saslprep.h"
#include "sasl/scram.h"
#include "smtp/auth_internal.h"
#include "smtp/client_core.h"
#include "smtp/credential_forms.h"

#include <algorithm>

namespace smtp {

namespace {

constexpr std::size_t kNonceBytes = 24;
// How much of a server's OAuth error document an error text quotes.
constexpr std::size_t kMaxQuotedError = 300;

bool IsScram(TSmtpAuthType t) {
    return t == TSmtpAuthType::smtpAuthScramSha1 || t == TSmtpAuthType::smtpAuthScramSha256;
}

bool IsOAuth(TSmtpAuthType t) {
    return t == TSmtpAuthType::smtpAuthXOAuth2 || t == TSmtpAuthType::smtpAuthOAuthBearer;
}

const char* MechanismName(TSmtpAuthType t) {
    switch (t) {
    case TSmtpAuthType::smtpAuthScramSha1:
        return "SCRAM-SHA-1";
    case TSmtpAuthType::smtpAuthScramSha256:
        return "SCRAM-SHA-256";
    case TSmtpAuthType::smtpAuthXOAuth2:
        return "XOAUTH2";
    default:
        return "OAUTHBEARER";
    }
}

// A login text as SCRAM hashes it: UTF-8, prepared. Empty error on success.
sasl::SaslPrepResult Prepared(const std::string& local) {
    const unsigned cp = platform::LocalCodePage();
    if (cp == 65001)
        return sasl::SaslPrep(local);
    return sasl::SaslPrep(platform::WideToMultiByte(65001, platform::MultiByteToWide(cp, local)));
}

} // namespace

// --- SCRAM ---------------------------------------------------------------------------------

std::string TCustomSmtpClient::ScramRefusal() const {
    if (!IsScram(auth_.type))
        return {};
    if (const auto user = Prepared(auth_.username); !user.error.empty())
        return "Username " + user.error;
    if (const auto password = Prepared(auth_.password); !password.error.empty())
        return "Password " + password.error;
    return {};
}

void TCustomSmtpClient::StartScram(TSmtpAuthType type) {
    const std::string name = MechanismName(type);
    const auto user = Prepared(auth_.username);
    const auto password = Prepared(auth_.password);
    if (!user.error.empty() || !password.error.empty()) {
        const std::string text =
            "500 " + (user.error.empty() ? "Password " + password.error : "Username " + user.error);
        ReplaceErrorMessage(text);
        AuthFail(text);
        return;
    }
    std::string nonce = auth_.scramNonce;
    if (nonce.empty()) {
        unsigned char random[kNonceBytes];
        if (!platform::CryptoRandomBytes(random, sizeof random)) {
            AuthFail("500 " + name + ": the system's random source gave no nonce");
            return;
        }
        nonce = mime::Base64Encode(random, sizeof random);
    }
    auth_.scram = std::make_shared<sasl::ScramClient>(
        type == TSmtpAuthType::smtpAuthScramSha1 ? sasl::ScramHash::Sha1 : sasl::ScramHash::Sha256,
        user.text, password.text, nonce);
    ExecuteMasked("AUTH " + name + " " + mime::Base64Encode(auth_.scram->ClientFirst()), Secret::No,
                  {334}, [this, type] {
                      if (requestError_ != 0)
                          AuthFirstRefused(type);
                      else
                          ScramServerFirst(type);
                  });
}

void TCustomSmtpClient::ScramServerFirst(TSmtpAuthType type) {
    const std::string name = MechanismName(type);
    std::string message, clientFinal;
    if (!ReadChallenge(lastResponse_, message)) {
        AuthCancel("500 " + name +
                   ": malformed server message: " + platform::EscapeControls(lastResponse_));
        return;
    }
    if (const std::string error = auth_.scram->ServerFirst(message, clientFinal); !error.empty()) {
        AuthCancel("500 " + name + ": " + platform::EscapeControls(error));
        return;
    }
    // The server's signature comes with a 334; a 235 right away would skip the proof that the
    // server knows the password.
    SetStateSilently(TSmtpState::smtpInternalReady);
    ExecuteMasked(mime::Base64Encode(clientFinal), Secret::Yes, {334, 235}, [this, type] {
        if (requestError_ != 0)
            FinishRequest(static_cast<std::uint16_t>(requestError_));
        else
            ScramServerFinal(type);
    });
}

void TCustomSmtpClient::ScramServerFinal(TSmtpAuthType type) {
    const std::string name = MechanismName(type);
    if (replyCode_ != 334) {
        ScramUnproven("500 " + name +
                      ": the server accepted the login without proving that it knows the "
                      "password");
        return;
    }
    std::string message;
    if (!ReadChallenge(lastResponse_, message)) {
        ScramUnproven("500 " + name +
                      ": malformed server message: " + platform::EscapeControls(lastResponse_));
        return;
    }
    if (message.starts_with("e=")) {
        // The server refused the proof and says why; the exchange is over.
        AuthCancel("500 " + name + ": " +
                   platform::EscapeControls(auth_.scram->ServerFinal(message)));
        return;
    }
    if (const std::string error = auth_.scram->ServerFinal(message); !error.empty()) {
        ScramUnproven("500 " + name + ": " + platform::EscapeControls(error));
        return;
    }
    auth_.scram.reset();
    AuthNextLine("", Secret::No, 235,
                 [this] { FinishRequest(static_cast<std::uint16_t>(requestError_)); });
}

void TCustomSmtpClient::ScramUnproven(const std::string& text) {
    auth_.scram.reset();
    lastResponse_ = text;
    ReplaceErrorMessage(text);
    requestError_ = kErrInternal;
    FinishRequest(kErrInternal);
    if (socket_ && isConnected_)
        socket_->Close();
}

// --- XOAUTH2 and OAUTHBEARER ----------------------------------------------------------------

std::string TCustomSmtpClient::OAuthRefusal() const {
    if (!IsOAuth(auth_.type))
        return {};
    if (auth_.oauthToken.empty())
        return "OAuthToken is empty: the mechanism needs an OAuth 2.0 access token";
    // RFC 6750's token characters are all printable ASCII; anything else would change the
    // message the token travels in.
    if (std::any_of(auth_.oauthToken.begin(), auth_.oauthToken.end(),
                    [](char c) { return c < 0x21 || c > 0x7E; }))
        return "OAuthToken holds a character that an access token cannot have";
    if (std::any_of(auth_.username.begin(), auth_.username.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "Username holds a control character";
    return {};
}

void TCustomSmtpClient::StartOAuth(TSmtpAuthType type) {
    if (const std::string refusal = OAuthRefusal(); !refusal.empty()) {
        ReplaceErrorMessage("500 " + refusal);
        AuthFail("500 " + refusal);
        return;
    }
    const std::string name = MechanismName(type);
    const std::string message =
        type == TSmtpAuthType::smtpAuthXOAuth2
            ? XOAuth2Message(auth_.username, auth_.oauthToken)
            : OAuthBearerMessage(auth_.username, auth_.oauthToken, Host(), Port());
    ExecuteMasked("AUTH " + name + " " + mime::Base64Encode(message), Secret::Yes, {235, 334},
                  [this, type] {
                      if (requestError_ != 0)
                          AuthFirstRefused(type);
                      else if (replyCode_ == 334)
                          OAuthRefused(type);
                      else
                          FinishRequest(0);
                  });
}

// The server refused the token: its 334 carries an error document, and it waits for one
// more line before it gives its final answer (RFC 7628 section 3.2.3).
void TCustomSmtpClient::OAuthRefused(TSmtpAuthType type) {
    std::string document;
    if (!ReadChallenge(lastResponse_, document))
        document = lastResponse_.size() > 4 ? lastResponse_.substr(4) : std::string();
    if (document.size() > kMaxQuotedError)
        document = document.substr(0, kMaxQuotedError) + "...";
    const std::string answer =
        type == TSmtpAuthType::smtpAuthOAuthBearer ? mime::Base64Encode("\x01") : std::string();
    AuthNextLine(answer, Secret::No, 235, [this, document] {
        if (requestError_ == 0) {
            // The server let the login pass after all; its verdict stands.
            FinishRequest(0);
            return;
        }
        ReplaceErrorMessage(lastResponse_ + " (the server's OAuth error: " +
                            platform::EscapeControls(document) + ")");
        FinishRequest(static_cast<std::uint16_t>(requestError_));
    });
}

} // namespace smtp
