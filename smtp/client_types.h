#pragma once
// The public types of the SMTP client: states, requests, settings as enumerations, the completion
// codes the client makes itself, the line buffer sizes, and the event signatures.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace smtp {

enum class TSmtpState : std::uint8_t {
    smtpReady,           // idle; a request may start
    smtpDnsLookup,       // Connect is looking up Host
    smtpConnecting,      // the TCP connection is being made
    smtpConnected,       // the 220 greeting arrived (passing; the request ends at once)
    smtpInternalReady,   // between two commands of one request or chain
    smtpWaitingBanner,   // connected, waiting for the greeting
    smtpWaitingResponse, // a command was sent, waiting for its reply
    smtpAbort,           // Abort is in progress
    smtpInternalBusy,    // the message is being produced locally (file or size count)
};

enum class TSmtpRequest : std::uint8_t {
    smtpConnect,
    smtpHelo,
    smtpMailFrom,
    smtpVrfy,
    smtpRcptTo,
    smtpData,
    smtpQuit,
    smtpRset,
    smtpOpen,
    smtpMail,
    smtpEhlo,
    smtpAuth,
    smtpStartTls,
    smtpCalcMsgSize,
    smtpMailFromSIZE,
    smtpToFile,
    smtpCustom,
};

enum class TSmtpProxyType : std::uint8_t {
    smtpNoProxy,
    smtpSocks4,
    smtpSocks4A,
    smtpSocks5,
    smtpHttpProxy,
};

// Steps of a chain and families of commands; LastStep holds the last one started.
enum class TSmtpStep : std::uint8_t {
    stepNone,
    stepHelo,
    stepConnect,
    stepMailFrom,
    stepRcptTo,
    stepData,
    stepVrfy,
    stepQuit,
    stepRset,
    stepEhlo,
    stepAuth,
    stepStartTls,
    stepCalcMsgSize,
    stepMailFromSize,
};

enum class TSmtpSendMode : std::uint8_t { smtpToSocket, smtpToStream, smtpCopyToStream };

enum class TSmtpRcptToErrorAction : std::uint8_t { srteAbort, srteRetry, srteIgnore };

enum class TSmtpAuthType : std::uint8_t {
    smtpAuthNone,
    smtpAuthPlain,
    smtpAuthLogin,
    smtpAuthCramMD5,
    smtpAuthCramSha1,
    smtpAuthNtlm,
    smtpAuthAutoSelect,
    // Used only when chosen by name: the automatic choice keeps to the members above.
    smtpAuthScramSha1,   // SCRAM-SHA-1 (RFC 5802), the server's signature checked
    smtpAuthScramSha256, // SCRAM-SHA-256 (RFC 7677)
    smtpAuthXOAuth2,     // XOAUTH2 with OAuthToken
    smtpAuthOAuthBearer, // OAUTHBEARER (RFC 7628) with OAuthToken
};

enum class TSmtpPriority : std::uint8_t {
    smtpPriorityNone,
    smtpPriorityHighest,
    smtpPriorityHigh,
    smtpPriorityNormal,
    smtpPriorityLow,
    smtpPriorityLowest,
};

enum class TSmtpContentType : std::uint8_t { smtpHtml, smtpPlainText };

enum class TSmtpDefaultEncoding : std::uint8_t {
    smtpEnc7bit,
    smtpEnc8bit,
    smtpEncQuotedPrintable,
    smtpEncBase64,
};

// Message lines travel in a buffer of this size: header lines hold up to 2047 bytes, body lines
// up to 2046, which leaves room for a stuffed dot.
constexpr int kLineBufferSize = 2048;
constexpr int kMaxBodyLine = kLineBufferSize - 2;
// Bytes of message lines the pump sends in one go while the socket takes them at once.
constexpr std::size_t kPumpBatchBytes = 256 * 1024;

// Completion codes the client makes itself (the others are SMTP reply codes or socket codes).
constexpr std::uint16_t kErrInternal = 500;
constexpr std::uint16_t kErrAborted = 426;
constexpr std::uint16_t kErrConnectionClosed = 10004;
constexpr std::uint16_t kErrProtocol = 20600;

class TCustomSmtpClient;
class TSmtpHeaderLines;

using TSmtpDisplay = std::function<void(TCustomSmtpClient* Sender, const std::string& Msg)>;
using TSmtpRequestDone =
    std::function<void(TCustomSmtpClient* Sender, TSmtpRequest RqType, std::uint16_t ErrorCode)>;
using TSmtpSessionEvent = std::function<void(TCustomSmtpClient* Sender, std::uint16_t ErrCode)>;
using TSmtpNotifyEvent = std::function<void(TCustomSmtpClient* Sender)>;
using TSmtpBgException =
    std::function<void(TCustomSmtpClient* Sender, const std::exception& E, bool& CanClose)>;
using TSmtpRcptToErrorEvent =
    std::function<void(TCustomSmtpClient* Sender, std::uint16_t ErrorCode, std::int32_t RcptNameIdx,
                       TSmtpRcptToErrorAction& Action)>;
// Msg is a writable, zero-terminated buffer of Size bytes holding the line.
using TSmtpHeaderLineEvent = std::function<void(TCustomSmtpClient* Sender, char* Msg, int Size)>;
using TSmtpProcessHeaderEvent =
    std::function<void(TCustomSmtpClient* Sender, TSmtpHeaderLines& HdrLines)>;
// MsgLine starts empty; the handler writes one zero-terminated line of at most MaxLen bytes and
// sets More to false when it has nothing more (that call's line is then not sent).
using TSmtpGetDataEvent = std::function<void(TCustomSmtpClient* Sender, int LineNum, char* MsgLine,
                                             int MaxLen, bool& More)>;
using TSmtpMessageDataSentEvent = std::function<void(TCustomSmtpClient* Sender, int Size)>;

} // namespace smtp
