#pragma once
// The event-driven heart of the SMTP client: connection settings, one socket, one request at a
// time, reply judging, and exactly one OnRequestDone per request.
//
// State transitions (only EnterState changes State; continuations of a request may set
// smtpInternalReady directly before their next command):
//
//   smtpReady          --Connect-------------------------> smtpDnsLookup
//   smtpDnsLookup      --lookup ok-----------------------> smtpConnecting
//   smtpDnsLookup      --lookup failed-------------------> smtpReady (FinishRequest)
//   smtpConnecting     --socket connected----------------> smtpWaitingBanner
//   smtpConnecting     --connect failed / raised---------> smtpReady
//   smtpWaitingBanner  --final 220-----------------------> smtpConnected -> smtpReady
//   smtpWaitingBanner  --other final line----------------> smtpReady when the close ends it
//   smtpReady/InternalReady --ExecuteCommand-------------> smtpWaitingResponse
//   smtpWaitingResponse --final reply--------------------> smtpReady (chain: smtpInternalReady),
//                                                          except after QUIT while connected
//   any                --connection closed in a request--> smtpReady
//   any                --Abort---------------------------> smtpAbort -> smtpReady

#include "net/wsocket.h"
#include "platform/component.h"
#include "platform/file_stream.h"
#include "smtp/smtp_exception.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sasl {
class ScramClient;
}

namespace smtp {

using platform::THttpTunnelAuthType;
using platform::TSocketFamily;
using platform::TWSocket;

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

class TCustomSmtpClient : public platform::Component {
public:
    using ReplyStep = void (TCustomSmtpClient::*)();
    using Continuation = std::function<void()>;

    static constexpr int kMaxExpectedCodes = 16;

    TCustomSmtpClient();
    ~TCustomSmtpClient() override;

    virtual std::string ClassName() const { return "TCustomSmtpClient"; }

    // Connection settings.
    const std::string& Host() const { return host_; }
    void SetHost(std::string v) { host_ = std::move(v); }
    const std::string& Port() const { return port_; }
    void SetPort(std::string v) { port_ = std::move(v); }
    TSocketFamily SocketFamily() const { return socketFamily_; }
    void SetSocketFamily(TSocketFamily v) { socketFamily_ = v; }
    const std::string& LocalAddr() const { return localAddr_; }
    void SetLocalAddr(std::string v) { localAddr_ = std::move(v); }
    const std::string& LocalAddr6() const { return localAddr6_; }
    void SetLocalAddr6(std::string v) { localAddr6_ = std::move(v); }
    const std::string& SignOn() const { return signOn_; }
    void SetSignOn(std::string v) { signOn_ = std::move(v); }
    TSmtpProxyType ProxyType() const { return proxyType_; }
    void SetProxyType(TSmtpProxyType v) { proxyType_ = v; }
    const std::string& ProxyServer() const { return proxyServer_; }
    void SetProxyServer(std::string v) { proxyServer_ = std::move(v); }
    const std::string& ProxyPort() const { return proxyPort_; }
    void SetProxyPort(std::string v) { proxyPort_ = std::move(v); }
    const std::string& ProxyUserCode() const { return proxyUserCode_; }
    void SetProxyUserCode(std::string v) { proxyUserCode_ = std::move(v); }
    const std::string& ProxyPassword() const { return proxyPassword_; }
    void SetProxyPassword(std::string v) { proxyPassword_ = std::move(v); }
    THttpTunnelAuthType ProxyHttpAuthType() const { return proxyHttpAuthType_; }
    void SetProxyHttpAuthType(THttpTunnelAuthType v) { proxyHttpAuthType_ = v; }
    std::int32_t Tag() const { return tag_; }
    void SetTag(std::int32_t v) { tag_ = v; }

    // Read-only state.
    TSmtpState State() const { return state_; }
    const std::string& LastResponse() const { return lastResponse_; }
    const std::string& ErrorMessage() const { return errorMessage_; }
    TSmtpRequest ActiveRequest() const { return activeRequest_; }
    std::int32_t RequestError() const { return requestError_; }
    std::int32_t ReplyCode() const { return replyCode_; }
    bool IsConnected() const { return isConnected_; }
    bool EsmtpAccepted() const { return esmtpAccepted_; }
    TWSocket* Socket() const { return socket_.get(); }

    // Events (all optional; Sender is the client).
    TSmtpDisplay OnDisplay;
    TSmtpDisplay OnCommand;
    TSmtpDisplay OnResponse;
    TSmtpRequestDone OnRequestDone;
    TSmtpSessionEvent OnSessionConnected;
    TSmtpSessionEvent OnSessionClosed;
    TSmtpBgException OnBgException;
    TSmtpNotifyEvent OnNewState;

    // Operations.
    virtual void Connect();
    // Drops the connection at once from any state; leaves State at smtpReady. Raises nothing.
    virtual void Abort();

    // Issues one command line (without line end) accepting 1 to 16 reply codes; `afterReply`,
    // when given, runs after the final reply line has been judged and decides alone what follows.
    void ExecuteCommand(TSmtpRequest rqType, const std::string& cmd,
                        std::initializer_list<std::int32_t> okCodes,
                        Continuation afterReply = nullptr);
    virtual void FinishRequest(std::uint16_t code);

    // Reply number of a reply line (leading blanks and a sign allowed; none gives 0) and whether
    // the line continues the reply (a hyphen right after the digits).
    static std::int32_t ParseReplyCode(const std::string& line, bool* continuation = nullptr);
    // Description of an error code: our own protocol code, else the socket layer's text.
    static std::string ErrorDescription(int code);

    // --- session commands and chains ---------------------------------------------------------
    const std::string& FromName() const { return fromName_; }
    void SetFromName(std::string v) { fromName_ = std::move(v); }
    const std::vector<std::string>& RcptName() const { return rcptName_; }
    std::vector<std::string>& RcptNameList() { return rcptName_; }
    void SetRcptName(const std::vector<std::string>& v) { rcptName_ = v; }
    TSmtpSendMode SendMode() const { return sendMode_; }
    void SetSendMode(TSmtpSendMode v) { sendMode_ = v; }
    bool SizeAdvertised() const { return sizeAdvertised_; }
    bool EightBitMimeAdvertised() const { return eightBitMime_; }
    std::int64_t ServerMaxSize() const { return serverMaxSize_; }
    std::int64_t MeasuredSize() const { return measuredSize_; }
    TSmtpStep LastStep() const { return lastStep_; }
    TSmtpRcptToErrorEvent OnRcptToError;
    TSmtpNotifyEvent OnBeforeFileClose;

    virtual void Helo();
    virtual void Ehlo();
    virtual void Auth();
    virtual void Vrfy();
    virtual void MailFrom();
    virtual void RcptTo();
    virtual void Data();
    virtual void Quit();
    virtual void Rset();
    virtual void Open();
    virtual void Mail();
    virtual void MailFromSize();
    virtual void SendToFile(const std::string& fileName);
    virtual void CalcMsgSize();

    // Display name and mail address of an address text.
    static void SplitAddress(const std::string& text, std::string& name, std::string& address);
    // Appends the recipients of comma or semicolon separated lists to RcptName.
    void AddRecipients(const std::string& to, const std::string& cc, const std::string& bcc);
    // XMailer with every "%VER%" (any case) replaced by the version.
    std::string ExpandXMailer() const;

    // --- authentication ----------------------------------------------------------------------
    const std::string& Username() const { return username_; }
    void SetUsername(std::string v) { username_ = std::move(v); }
    const std::string& Password() const { return password_; }
    void SetPassword(std::string v) { password_ = std::move(v); }
    TSmtpAuthType AuthType() const { return authType_; }
    void SetAuthType(TSmtpAuthType v) { authType_ = v; }
    // The OAuth 2.0 access token that XOAUTH2 and OAUTHBEARER present (the caller obtains it).
    const std::string& OAuthToken() const { return oauthToken_; }
    void SetOAuthToken(std::string v) { oauthToken_ = std::move(v); }
    // Test hook: the SCRAM client nonce to use instead of a random one (empty: random).
    void SetScramNonceForTesting(std::string v) { scramNonce_ = std::move(v); }
    // The mechanisms of the last EHLO reply: the first kMaxAuthTypes distinct names as offered,
    // then the ones this client can use wherever they came.
    const std::vector<std::string>& AdvertisedAuthTypes() const { return advertisedAuthTypes_; }
    // A server offers a few dozen at most; a longer list only costs time and memory.
    static constexpr std::size_t kMaxAuthTypes = 64;
    // Passed to the NTLM message builders (0: LM and NTLMv1 responses).
    int NtlmResponseLevel() const { return ntlmResponseLevel_; }
    void SetNtlmResponseLevel(int v) { ntlmResponseLevel_ = v; }

    // --- message header ----------------------------------------------------------------------
    const std::string& HdrFrom() const { return hdrFrom_; }
    void SetHdrFrom(std::string v) { hdrFrom_ = std::move(v); }
    const std::string& HdrTo() const { return hdrTo_; }
    void SetHdrTo(std::string v) { hdrTo_ = std::move(v); }
    const std::string& HdrCc() const { return hdrCc_; }
    void SetHdrCc(std::string v) { hdrCc_ = std::move(v); }
    const std::string& HdrReplyTo() const { return hdrReplyTo_; }
    void SetHdrReplyTo(std::string v) { hdrReplyTo_ = std::move(v); }
    const std::string& HdrReturnPath() const { return hdrReturnPath_; }
    void SetHdrReturnPath(std::string v) { hdrReturnPath_ = std::move(v); }
    const std::string& HdrSubject() const { return hdrSubject_; }
    void SetHdrSubject(std::string v) { hdrSubject_ = std::move(v); }
    const std::string& HdrSender() const { return hdrSender_; }
    void SetHdrSender(std::string v) { hdrSender_ = std::move(v); }
    TSmtpPriority HdrPriority() const { return hdrPriority_; }
    void SetHdrPriority(TSmtpPriority v) { hdrPriority_ = v; }
    const std::string& XMailer() const { return xMailer_; }
    void SetXMailer(std::string v) { xMailer_ = std::move(v); }
    bool ConfirmReceipt() const { return confirmReceipt_; }
    void SetConfirmReceipt(bool v) { confirmReceipt_ = v; }
    bool OwnHeaders() const { return ownHeaders_; }
    void SetOwnHeaders(bool v) { ownHeaders_ = v; }
    bool FoldHeaders() const { return foldHeaders_; }
    void SetFoldHeaders(bool v) { foldHeaders_ = v; }
    TSmtpContentType ContentType() const { return contentType_; }
    virtual void SetContentType(TSmtpContentType v);
    const std::string& ContentTypeText() const { return contentTypeText_; }
    const std::string& MessageId() const { return messageId_; }
    TSmtpHeaderLines* HeaderList() const { return headerList_.get(); }
    TSmtpHeaderLineEvent OnHeaderLine;
    TSmtpProcessHeaderEvent OnProcessHeader;
    // Fills HeaderList from the header properties (called when DATA starts).
    void BuildHeaderLines();
    // Gives a header-line list the client's charset, encoding and folding settings.
    void CopyTextSettings(TSmtpHeaderLines& lines) const;

    // Charset and text settings shared by header and body.
    const std::string& CharSet() const { return charSet_; }
    unsigned TargetCodePage() const { return targetCodePage_; }
    bool MultiByteFlag() const { return multiByteFlag_; }
    bool ConvertToCharset() const { return convertToCharset_; }
    void SetConvertToCharset(bool v) { convertToCharset_ = v; }
    bool Allow8bitChars() const { return allow8bitChars_; }
    void SetAllow8bitChars(bool v) { allow8bitChars_ = v; }
    TSmtpDefaultEncoding DefaultEncoding() const { return defaultEncoding_; }
    void SetDefaultEncoding(TSmtpDefaultEncoding v) { defaultEncoding_ = v; }

    // --- message transmission ----------------------------------------------------------------
    TSmtpGetDataEvent OnGetData;
    TSmtpMessageDataSentEvent OnMessageDataSent;

protected:
    // Makes the socket and hooks it up; a derived class that needs another kind of socket calls
    // it again from its constructor (virtual dispatch does not reach it from ours).
    void SetupSocket();
    virtual std::unique_ptr<TWSocket> MakeSocket();
    // Names the socket after the class (ClassName) and its creation number; constructors of
    // derived classes call it again, since ours cannot see their class.
    void NameSocket();

    virtual void NotifyDisplay(const std::string& msg);
    virtual void NotifyCommand(const std::string& msg);
    virtual void NotifyResponse(const std::string& msg);
    virtual void NotifyStateChange();
    virtual void NotifySessionConnected(std::uint16_t errCode);
    virtual void NotifySessionClosed(std::uint16_t errCode);
    virtual void WriteCommand(const std::string& cmd);
    virtual void SocketConnected(std::uint16_t errCode);
    virtual void DeliverRequestDone(std::uint16_t code);
    // Why the connection ended, when a layer under the session knows it better than the
    // socket's error code (a TLS session closed or broken); empty otherwise. Read when a request
    // fails because the connection ended.
    virtual std::string DropReason() const { return {}; }
    // Produces and sends the next message line; paced by the data-sent event, or by
    // DataPumpMessage when the message goes to a file only.
    virtual void DataPump();
    // Runs DataPump for as many lines as the socket takes at once, firing their data-sent
    // events itself.
    void PumpLines();
    // The work of DataPump; true when a line went to the socket.
    bool PumpLine();
    // Produces the next body line into `buffer` (capacity maxLen + 1); more := false ends the
    // body. The base asks OnGetData.
    virtual void NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more);
    // Rewrites a header line in its buffer (capacity kLineBufferSize) and fires OnHeaderLine.
    virtual void NotifyHeaderLine(char* buffer, int size);
    virtual void NotifyMessageDataSent(int size);
    virtual void NotifyProcessHeader(TSmtpHeaderLines& lines);
    // Ends a running local output (file or size count); called by Abort.
    virtual void FinishFileOutput();
    // Starts the SendToFile request on the output file that is already open.
    void StartFileOutput();
    // Writes one message line to the output file, or counts it while measuring.
    void WriteLineToFile(const char* line, std::size_t len);
    // Closes the attachment file being read, if any; called by Abort.
    virtual void CloseAttachment() {}
    // Runs the EHLO capability hooks for one reply line while an EHLO is under way: the
    // mechanism collector, then the SIZE detector (TLS classes add theirs first).
    virtual void EhloReplyHooks(const std::string& line);
    // Runs the next pending step of a chain, or ends it.
    virtual void RunNextStep();
    // Runs the operation of one chain step; the TLS classes add stepStartTls.
    virtual void RunChainStep(TSmtpStep step);
    void StartChain(TSmtpRequest rq, std::uint32_t steps);
    void RefuseChainValues(std::uint32_t steps) const;
    // True when the message will carry bytes above 0x7F unencoded (then MAIL FROM announces
    // BODY=8BITMIME to a server that offers it).
    virtual bool MessageHas8bitData() const;
    std::string BodyParameter() const;
    // Adds the mechanism names of an EHLO reply line to AdvertisedAuthTypes.
    void CollectAuthTypes(const std::string& line);
    // Sends RCPT TO for the next recipient, after the decision on a refused one.
    void SendNextRcpt();
    // A caller's value that goes on the wire or into a lookup may hold no NUL (the system would
    // read the value only up to it) and no CR or LF (they would end the command line). The text
    // naming the value when it holds one, else empty; the second form throws it as SmtpException.
    static std::string NulOrLineBreakText(const std::string& value, const std::string& what);
    static void RefuseNulOrLineBreak(const std::string& value, const std::string& what);
    // The refusal of a user name or password that cannot be sent, else empty.
    std::string LoginRefusal() const;
    void RefuseBadRecipients() const;
    static constexpr std::uint32_t StepBit(TSmtpStep s) { return 1u << static_cast<unsigned>(s); }
    // The name given in HELO and EHLO.
    std::string SignOnName() const;
    // The body of DATA for the TSmtpCli family; the core has none.
    virtual void PrepareBody() {}

    void EnterState(TSmtpState s);
    void RequireReady() const;
    void KeepFirstError();
    // KeepFirstError for a refused reply, with a text of its own when the line is empty.
    void KeepReplyError();
    void EchoReply();
    void SetLastResponse(std::string v) { lastResponse_ = std::move(v); }
    void ReplaceErrorMessage(std::string v) {
        errorPassing_ = false;
        errorMessage_ = std::move(v);
    }
    // ErrorMessage names, for its caller, a call refused while this client's request runs; the
    // request keeps its own first error as if the text were not there.
    void ShowPassingError(std::string v);
    // Takes a passing text back once the request under way has ended.
    void DropPassingError();
    // Continuations set smtpInternalReady without a notification before their next command.
    void SetStateSilently(TSmtpState s) { state_ = s; }

    void WndProc(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override;
    void HandleBackgroundException(const std::exception& e) override;
    void AbortOnFault() override;

    // Request bookkeeping.
    TSmtpRequest activeRequest_ = TSmtpRequest::smtpConnect;
    std::int32_t requestError_ = 0;
    std::int32_t replyCode_ = 0;
    bool isConnected_ = false;
    bool esmtpAccepted_ = false;
    bool doneSignalled_ = true;
    std::int32_t expectedCodes_[kMaxExpectedCodes + 1] = {};
    ReplyStep replyHandler_ = nullptr;
    Continuation afterReply_;

    // Chain bookkeeping; ChainNext, when set, runs instead of ending the request.
    bool inChain_ = false;
    Continuation chainNext_;
    TSmtpStep lastStep_ = TSmtpStep::stepNone;
    std::int32_t chainError_ = 0;

    std::uint32_t pendingSteps_ = 0;

    unsigned requestDoneMessage_ = 0;
    unsigned dataPumpMessage_ = 0;

    // Command state.
    std::string fromName_;
    std::vector<std::string> rcptName_;
    TSmtpSendMode sendMode_ = TSmtpSendMode::smtpToSocket;
    bool sizeAdvertised_ = false;
    bool eightBitMime_ = false; // the last EHLO offered 8BITMIME
    std::int64_t serverMaxSize_ = 0;
    std::int32_t rcptIndex_ = 0;
    bool measuring_ = false;
    std::int64_t measuredSize_ = 0;
    TSmtpSendMode savedSendMode_ = TSmtpSendMode::smtpToSocket;
    TSmtpDisplay savedOnDisplay_;
    std::unique_ptr<platform::TStream> fileOutput_;

    // Authentication.
    std::string username_, password_, oauthToken_;
    TSmtpAuthType authType_ = TSmtpAuthType::smtpAuthNone;
    std::vector<std::string> advertisedAuthTypes_;
    int ntlmResponseLevel_ = 0;
    // What the trace shows instead of the next command line, when that line carries a secret.
    std::string traceMask_;

    // Header.
    std::string hdrFrom_, hdrTo_, hdrCc_, hdrReplyTo_, hdrReturnPath_, hdrSubject_, hdrSender_;
    TSmtpPriority hdrPriority_ = TSmtpPriority::smtpPriorityNone;
    std::string xMailer_ = "Orm SMTP Component V%VER%";
    bool confirmReceipt_ = false;
    bool ownHeaders_ = false;
    bool foldHeaders_ = false;
    TSmtpContentType contentType_ = TSmtpContentType::smtpHtml;
    std::string contentTypeText_;
    std::string messageId_;
    std::unique_ptr<TSmtpHeaderLines> headerList_;

    // Charset (assigned through TSmtpCli's CharSet) and text settings.
    std::string charSet_;
    unsigned targetCodePage_ = 0;
    bool multiByteFlag_ = false;
    bool convertToCharset_ = false;
    bool allow8bitChars_ = true;
    TSmtpDefaultEncoding defaultEncoding_ = TSmtpDefaultEncoding::smtpEnc7bit;

    // Data pump.
    int headerIndex_ = -1;
    int pumpLineNumber_ = 0;
    bool moreLines_ = true;
    int lastLineSize_ = 0;
    // Set by a body source whose line came from one of our encoders: that many bytes of lines
    // that need no stuffing, with CR LF as their only breaks, go out as they are.
    std::size_t encodedLineSize_ = 0;
    // The line being sent, and its local copy when that differs; reused from line to line.
    std::string wireLine_, fileLine_;
    // "> " + the line, for OnDisplay.
    std::string displayLine_;
    // Set by DataPump when its line went to the socket.
    bool lineSent_ = false;

    std::unique_ptr<TWSocket> socket_;
    unsigned socketNumber_ = 0;

private:
    // The AUTH exchange (one smtpAuth request however many lines it takes).
    void StartAuthMechanism(TSmtpAuthType type);
    void AuthFirstRefused(TSmtpAuthType type);
    void AuthNextLine(const std::string& line, const char* mask, std::int32_t okCode,
                      Continuation afterReply);
    void AuthFail(const std::string& text);
    void AuthCancel(const std::string& text);
    void CramAnswer(bool sha1);
    void NtlmAnswer();
    void ExecuteMasked(const std::string& cmd, const char* mask,
                       std::initializer_list<std::int32_t> okCodes, Continuation afterReply);
    // SCRAM (auth_scram.cpp) and the OAuth mechanisms (auth_oauth.cpp).
    std::string ScramRefusal() const;
    std::string OAuthRefusal() const;
    void StartScram(TSmtpAuthType type);
    void ScramServerFirst(TSmtpAuthType type);
    void ScramServerFinal(TSmtpAuthType type);
    // Ends the request when the server has not shown that it knows the password, and drops
    // the connection: nothing more goes to a server that may be an impostor.
    void ScramUnproven(const std::string& text);
    void StartOAuth(TSmtpAuthType type);
    void OAuthRefused(TSmtpAuthType type);
    std::shared_ptr<sasl::ScramClient> scram_;
    std::string scramNonce_;

    void LookupDone(std::uint16_t errCode);
    void ProxyError(const std::string& msg);
    void LineReceived();
    void HandleCommandReply();
    void SocketClosed(std::uint16_t errCode);
    // Makes a request that ends without its reply fail, with a text saying why.
    void MarkDropped(std::uint16_t errCode);
    void BgException(const std::exception& e, bool& canClose);

    std::string host_;
    std::string port_ = "smtp";
    TSocketFamily socketFamily_ = TSocketFamily::sfIPv4;
    std::string localAddr_ = "0.0.0.0";
    std::string localAddr6_ = "::";
    std::string signOn_;
    TSmtpProxyType proxyType_ = TSmtpProxyType::smtpNoProxy;
    std::string proxyServer_, proxyPort_, proxyUserCode_, proxyPassword_;
    THttpTunnelAuthType proxyHttpAuthType_ = THttpTunnelAuthType::htatDetect;
    std::int32_t tag_ = 0;

    TSmtpState state_ = TSmtpState::smtpReady;
    std::string lastResponse_;
    std::string errorMessage_;
    // ErrorMessage holds a passing text; the request's own one is kept aside.
    bool errorPassing_ = false;
    std::string errorBeforePassing_;
};

} // namespace smtp
