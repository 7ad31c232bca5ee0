// Authentication: AUTH PLAIN, LOGIN, CRAM-MD5, CRAM-SHA1 and NTLM as one smtpAuth request,
// and the automatic choice with its 504 fall-back chain.
//
// Lines that carry the password in a form that gives it away (the PLAIN line, the LOGIN password
// line, the NTLM authenticate message) reach the trace as a fixed mask.
#include "mime/encodings.h"
#include "sasl/digests.h"
#include "sasl/ntlm.h"
#include "smtp/auth_internal.h"
#include "smtp/client_core.h"
#include "smtp/credential_forms.h"

#include <algorithm>
#include <string_view>

namespace smtp {

namespace {

// The next mechanism to try when the server says 504 to one, in the automatic mode.
TSmtpAuthType NextFallBack(TSmtpAuthType t) {
    switch (t) {
    case TSmtpAuthType::smtpAuthNtlm:
        return TSmtpAuthType::smtpAuthCramMD5;
    case TSmtpAuthType::smtpAuthCramMD5:
        return TSmtpAuthType::smtpAuthCramSha1;
    case TSmtpAuthType::smtpAuthCramSha1:
        return TSmtpAuthType::smtpAuthLogin;
    case TSmtpAuthType::smtpAuthLogin:
        return TSmtpAuthType::smtpAuthPlain;
    default:
        return TSmtpAuthType::smtpAuthNone;
    }
}

} // namespace

bool ReadChallenge(const std::string& reply, std::string& decoded) {
    if (reply.size() < 5)
        return false;
    return mime::Base64DecodeStrict(std::string_view(reply).substr(4), decoded);
}

void TCustomSmtpClient::Auth() {
    // A running request must not be ended by a refusal of ours.
    RequireReady();
    if (const std::string refusal = LoginRefusal(); !refusal.empty())
        throw SmtpException(refusal);
    if (!esmtpAccepted_) {
        AuthFail("500 ESMTP not supported.");
        return;
    }
    lastStep_ = TSmtpStep::stepAuth;
    TSmtpAuthType type = auth_.type;
    if (type == TSmtpAuthType::smtpAuthAutoSelect) {
        const auto offered = [this](const char* name) {
            const std::vector<std::string>& names = ehlo_.AuthMechanisms();
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        // Most preferred first; with none of them offered the attempt starts with CRAM-MD5.
        type = offered("NTLM")        ? TSmtpAuthType::smtpAuthNtlm
               : offered("CRAM-MD5")  ? TSmtpAuthType::smtpAuthCramMD5
               : offered("CRAM-SHA1") ? TSmtpAuthType::smtpAuthCramSha1
               : offered("LOGIN")     ? TSmtpAuthType::smtpAuthLogin
               : offered("PLAIN")     ? TSmtpAuthType::smtpAuthPlain
                                      : TSmtpAuthType::smtpAuthCramMD5;
    }
    if (type == TSmtpAuthType::smtpAuthNone || type > TSmtpAuthType::smtpAuthOAuthBearer) {
        AuthFail("500 No Authentication Type Selected.");
        return;
    }
    StartAuthMechanism(type);
}

// Ends the request with a failure found before anything was sent.
void TCustomSmtpClient::AuthFail(const std::string& text) {
    lastResponse_ = text;
    KeepFirstError();
    if (!inChain_) {
        chainNext_ = nullptr;
        activeRequest_ = TSmtpRequest::smtpAuth;
    }
    requestError_ = kErrInternal;
    doneSignalled_ = false;
    FinishRequest(kErrInternal);
}

// Ends the request with a failure found in the middle of an exchange: the server waits for our
// answer, so the exchange is cancelled ("*", RFC 4954) and the session stays usable.
void TCustomSmtpClient::AuthCancel(const std::string& text) {
    lastResponse_ = text;
    KeepFirstError();
    requestError_ = kErrInternal;
    AuthNextLine("*", Secret::No, 501, [this, text] {
        lastResponse_ = text;
        requestError_ = kErrInternal;
        FinishRequest(kErrInternal);
    });
}

void TCustomSmtpClient::ExecuteMasked(const std::string& cmd, Secret secret,
                                      std::initializer_list<std::int32_t> okCodes,
                                      Continuation afterReply) {
    auth_.traceMask = secret == Secret::Yes ? MaskedAuthLine(cmd, kTraceMask) : std::string();
    try {
        ExecuteCommand(TSmtpRequest::smtpAuth, cmd, okCodes, std::move(afterReply));
    } catch (...) {
        auth_.traceMask.clear();
        throw;
    }
}

std::string TCustomSmtpClient::TracedCommand(const std::string& line) const {
    const bool authenticating =
        ActiveRequest() == TSmtpRequest::smtpAuth && State() != TSmtpState::smtpReady;
    return authenticating ? MaskedAuthLine(line, "****") : line;
}

// A further line of the same exchange: the request stays one request.
void TCustomSmtpClient::AuthNextLine(const std::string& line, Secret secret, std::int32_t okCode,
                                     Continuation afterReply) {
    SetStateSilently(TSmtpState::smtpInternalReady);
    ExecuteMasked(line, secret, {okCode}, std::move(afterReply));
}

std::string TCustomSmtpClient::LoginRefusal() const {
    std::string refusal = NulOrLineBreakText(auth_.username, "Username");
    if (refusal.empty())
        refusal = NulOrLineBreakText(auth_.password, "Password");
    if (refusal.empty())
        refusal = NulOrLineBreakText(auth_.oauthToken, "OAuthToken");
    if (refusal.empty())
        refusal = ScramRefusal();
    return refusal.empty() ? OAuthRefusal() : refusal;
}

void TCustomSmtpClient::StartAuthMechanism(TSmtpAuthType type) {
    // Auth refuses a bad login up front, but a handler may change it before a fall-back step: a
    // NUL would split the PLAIN message into more fields, a line break end the command line.
    if (const std::string refusal = LoginRefusal(); !refusal.empty()) {
        ReplaceErrorMessage("500 " + refusal);
        AuthFail("500 " + refusal);
        return;
    }
    const auto finish = [this] { FinishRequest(static_cast<std::uint16_t>(requestError_)); };
    // Runs `next` on the accepted first reply, else the refusal rules.
    const auto first = [this, type](Continuation next) -> Continuation {
        return [this, type, next] {
            if (requestError_ != 0)
                AuthFirstRefused(type);
            else
                next();
        };
    };
    // Runs `next` on an accepted later reply; a refused one ends the request, no fall-back.
    const auto then = [this, finish](Continuation next) -> Continuation {
        return [this, finish, next] {
            if (requestError_ != 0)
                finish();
            else
                next();
        };
    };

    switch (type) {
    case TSmtpAuthType::smtpAuthPlain: {
        // Empty authorisation identity, so that a sender address that differs from the login
        // does not get the login refused.
        ExecuteMasked("AUTH PLAIN " +
                          mime::Base64Encode(PlainMessage(auth_.username, auth_.password)),
                      Secret::Yes, {235}, first(finish));
        return;
    }
    case TSmtpAuthType::smtpAuthLogin:
        ExecuteMasked("AUTH LOGIN", Secret::No, {334}, first([this, then, finish] {
                          AuthNextLine(LoginUserLine(auth_.username), Secret::No, 334,
                                       then([this, finish] {
                                           AuthNextLine(LoginPasswordLine(auth_.password),
                                                        Secret::Yes, 235, finish);
                                       }));
                      }));
        return;
    case TSmtpAuthType::smtpAuthCramMD5:
    case TSmtpAuthType::smtpAuthCramSha1: {
        const bool sha1 = type == TSmtpAuthType::smtpAuthCramSha1;
        ExecuteMasked(sha1 ? "AUTH CRAM-SHA1" : "AUTH CRAM-MD5", Secret::No, {334},
                      first([this, sha1] { CramAnswer(sha1); }));
        return;
    }
    case TSmtpAuthType::smtpAuthNtlm:
        ExecuteMasked("AUTH NTLM " + sasl::BuildNtlmNegotiate("", "", auth_.ntlmResponseLevel),
                      Secret::No, {334}, first([this] { NtlmAnswer(); }));
        return;
    case TSmtpAuthType::smtpAuthScramSha1:
    case TSmtpAuthType::smtpAuthScramSha256:
        StartScram(type);
        return;
    case TSmtpAuthType::smtpAuthXOAuth2:
    case TSmtpAuthType::smtpAuthOAuthBearer:
        StartOAuth(type);
        return;
    default:
        AuthFail("500 No Authentication Type Selected.");
        return;
    }
}

void TCustomSmtpClient::AuthFirstRefused(TSmtpAuthType type) {
    if (auth_.type == TSmtpAuthType::smtpAuthAutoSelect) {
        const TSmtpAuthType next = NextFallBack(type);
        if (requestError_ == 504 && next != TSmtpAuthType::smtpAuthNone) {
            SetStateSilently(TSmtpState::smtpInternalReady);
            StartAuthMechanism(next);
            return;
        }
        if (requestError_ != 504)
            ReplaceErrorMessage("500 Authentication Type could not be determined.");
    }
    FinishRequest(static_cast<std::uint16_t>(requestError_));
}

void TCustomSmtpClient::CramAnswer(bool sha1) {
    std::string challenge;
    if (!ReadChallenge(lastResponse_, challenge)) {
        const std::string text =
            std::string(sha1 ? "500 Malformed SHA1 Challenge: " : "500 Malformed MD5 Challenge: ") +
            lastResponse_;
        AuthCancel(text);
        return;
    }
    const std::string digest = sha1 ? sasl::HmacSha1Hex(auth_.password, challenge)
                                    : sasl::HmacMd5Hex(auth_.password, challenge);
    AuthNextLine(mime::Base64Encode(auth_.username + " " + digest), Secret::No, 235,
                 [this] { FinishRequest(static_cast<std::uint16_t>(requestError_)); });
}

void TCustomSmtpClient::NtlmAnswer() {
    const sasl::TNTLM_Msg2_Info info =
        lastResponse_.size() < 5
            ? sasl::TNTLM_Msg2_Info{}
            : sasl::ParseNtlmChallenge(std::string_view(lastResponse_).substr(4));
    if (!info.IsValid) {
        AuthCancel("500 Malformed NtlmMsg2: " + lastResponse_);
        return;
    }
    const std::string answer = sasl::BuildNtlmAuthenticate("", "", auth_.username, auth_.password,
                                                           info, 0, auth_.ntlmResponseLevel);
    AuthNextLine(answer, Secret::Yes, 235,
                 [this] { FinishRequest(static_cast<std::uint16_t>(requestError_)); });
}

} // namespace smtp
