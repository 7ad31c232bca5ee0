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
#include "smtp/auth_state.h"
#include "smtp/client_types.h"
#include "smtp/commands.h"
#include "smtp/data_pump.h"
#include "smtp/ehlo_reply.h"
#include "smtp/header_fields.h"
#include "smtp/local_output.h"
#include "smtp/smtp_exception.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace smtp {

using net::THttpTunnelAuthType;
using net::TSocketFamily;
using net::TWSocket;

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
    // The host of the last Connect as DNS, a proxy, SNI and the certificate check take it: an
    // international name's A-label form ("xn--80a1acny.xn--p1ai" for "почта.рф"), an ASCII
    // name as typed.
    const std::string& HostAscii() const { return hostAscii_; }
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
    // A command line from OnCommand as a front end's trace shows it: while an AUTH exchange
    // runs, every line but the mechanism's name becomes "****" (OnCommand itself masks only the
    // lines that carry a secret).
    std::string TracedCommand(const std::string& line) const;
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
    const std::string& FromName() const { return commands_.fromName; }
    void SetFromName(std::string v) { commands_.fromName = std::move(v); }
    const std::vector<std::string>& RcptName() const { return commands_.rcptName; }
    std::vector<std::string>& RcptNameList() { return commands_.rcptName; }
    void SetRcptName(const std::vector<std::string>& v) { commands_.rcptName = v; }
    TSmtpSendMode SendMode() const { return commands_.sendMode; }
    void SetSendMode(TSmtpSendMode v) { commands_.sendMode = v; }
    bool SizeAdvertised() const { return commands_.sizeAdvertised; }
    bool EightBitMimeAdvertised() const { return commands_.eightBitMime; }
    bool SmtpUtf8Advertised() const { return commands_.smtpUtf8Offered; }
    // The transaction that MAIL FROM opened asked for SMTPUTF8: an address needed it.
    bool SmtpUtf8Requested() const { return commands_.smtpUtf8; }
    // Every address of the transaction (sender, recipients, and the header's From, To, Cc,
    // Reply-To, Return-Path and Sender unless OwnHeaders) judged against what the last EHLO
    // offered. MAIL FROM refuses to start on a problem, with its text.
    AddressCheck CheckAddresses() const;
    // The verdict of the last MAIL FROM, refused or not.
    const AddressCheck& LastAddressCheck() const { return commands_.addressCheck; }
    std::int64_t ServerMaxSize() const { return commands_.serverMaxSize; }
    std::int64_t MeasuredSize() const { return output_.measuredSize; }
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
    // The entries of a comma or semicolon separated list (separators inside double quotes
    // aside), trimmed, empty ones left out.
    static std::vector<std::string> SplitAddressList(const std::string& list);
    // Appends the recipients of comma or semicolon separated lists to RcptName.
    void AddRecipients(const std::string& to, const std::string& cc, const std::string& bcc);
    // XMailer with every "%VER%" (any case) replaced by the version.
    std::string ExpandXMailer() const;

    // --- authentication ----------------------------------------------------------------------
    const std::string& Username() const { return auth_.username; }
    void SetUsername(std::string v) { auth_.username = std::move(v); }
    const std::string& Password() const { return auth_.password; }
    void SetPassword(std::string v) { auth_.password = std::move(v); }
    TSmtpAuthType AuthType() const { return auth_.type; }
    void SetAuthType(TSmtpAuthType v) { auth_.type = v; }
    // The OAuth 2.0 access token that XOAUTH2 and OAUTHBEARER present (the caller obtains it).
    const std::string& OAuthToken() const { return auth_.oauthToken; }
    void SetOAuthToken(std::string v) { auth_.oauthToken = std::move(v); }
    // Test hook: the SCRAM client nonce to use instead of a random one (empty: random).
    void SetScramNonceForTesting(std::string v) { auth_.scramNonce = std::move(v); }
    // The mechanisms of the last EHLO reply: the first kMaxAuthTypes distinct names as offered,
    // then the ones this client can use wherever they came.
    const std::vector<std::string>& AdvertisedAuthTypes() const { return ehlo_.AuthMechanisms(); }
    // The extensions of the last EHLO reply.
    const EhloExtensions& Extensions() const { return ehlo_; }
    static constexpr std::size_t kMaxAuthTypes = EhloExtensions::kMaxAuthMechanisms;
    // Passed to the NTLM message builders (0: LM and NTLMv1 responses).
    int NtlmResponseLevel() const { return auth_.ntlmResponseLevel; }
    void SetNtlmResponseLevel(int v) { auth_.ntlmResponseLevel = v; }

    // --- message header ----------------------------------------------------------------------
    const std::string& HdrFrom() const { return header_.from; }
    void SetHdrFrom(std::string v) { header_.from = std::move(v); }
    const std::string& HdrTo() const { return header_.to; }
    void SetHdrTo(std::string v) { header_.to = std::move(v); }
    const std::string& HdrCc() const { return header_.cc; }
    void SetHdrCc(std::string v) { header_.cc = std::move(v); }
    const std::string& HdrReplyTo() const { return header_.replyTo; }
    void SetHdrReplyTo(std::string v) { header_.replyTo = std::move(v); }
    const std::string& HdrReturnPath() const { return header_.returnPath; }
    void SetHdrReturnPath(std::string v) { header_.returnPath = std::move(v); }
    const std::string& HdrSubject() const { return header_.subject; }
    void SetHdrSubject(std::string v) { header_.subject = std::move(v); }
    const std::string& HdrSender() const { return header_.sender; }
    void SetHdrSender(std::string v) { header_.sender = std::move(v); }
    TSmtpPriority HdrPriority() const { return header_.priority; }
    void SetHdrPriority(TSmtpPriority v) { header_.priority = v; }
    const std::string& XMailer() const { return header_.xMailer; }
    void SetXMailer(std::string v) { header_.xMailer = std::move(v); }
    bool ConfirmReceipt() const { return header_.confirmReceipt; }
    void SetConfirmReceipt(bool v) { header_.confirmReceipt = v; }
    bool OwnHeaders() const { return header_.ownHeaders; }
    void SetOwnHeaders(bool v) { header_.ownHeaders = v; }
    bool FoldHeaders() const { return header_.foldHeaders; }
    void SetFoldHeaders(bool v) { header_.foldHeaders = v; }
    TSmtpContentType ContentType() const { return header_.contentType; }
    virtual void SetContentType(TSmtpContentType v);
    const std::string& ContentTypeText() const { return header_.contentTypeText; }
    const std::string& MessageId() const { return header_.messageId; }
    TSmtpHeaderLines* HeaderList() const { return header_.lines.get(); }
    TSmtpHeaderLineEvent OnHeaderLine;
    TSmtpProcessHeaderEvent OnProcessHeader;
    // Fills HeaderList from the header properties (called when DATA starts).
    void BuildHeaderLines();
    // Gives a header-line list the client's charset, encoding and folding settings.
    void CopyTextSettings(TSmtpHeaderLines& lines) const;

    // Charset and text settings shared by header and body.
    const std::string& CharSet() const { return text_.charSet; }
    unsigned TargetCodePage() const { return text_.targetCodePage; }
    bool MultiByteFlag() const { return text_.multiByte; }
    bool ConvertToCharset() const { return text_.convertToCharset; }
    void SetConvertToCharset(bool v) { text_.convertToCharset = v; }
    bool Allow8bitChars() const { return text_.allow8bitChars; }
    void SetAllow8bitChars(bool v) { text_.allow8bitChars = v; }
    TSmtpDefaultEncoding DefaultEncoding() const { return text_.defaultEncoding; }
    void SetDefaultEncoding(TSmtpDefaultEncoding v) { text_.defaultEncoding = v; }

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
    // Puts the pump at the start of the message.
    void StartPump();
    // Runs DataPump for as many lines as the socket takes at once, firing their data-sent
    // events itself.
    void PumpLines();
    // The work of DataPump; true when a line went to the socket.
    bool PumpLine();
    // Produces the next body line into `buffer` (capacity maxLen + 1); more := false ends the
    // body. The base asks OnGetData. Returns how much of the buffer is ready for the wire as it
    // is (see ReadyBytes).
    virtual ReadyBytes NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more);
    // Rewrites a header line in its buffer (capacity kLineBufferSize) and fires OnHeaderLine.
    virtual void NotifyHeaderLine(char* buffer, int size);
    virtual void NotifyMessageDataSent(int size);
    virtual void NotifyProcessHeader(TSmtpHeaderLines& lines);
    // Ends a running local output (file or size count); called by Abort.
    virtual void FinishFileOutput();
    // The file SendToFile writes (replacing one still open), and its closing.
    void OpenOutputFile(const std::string& fileName);
    void CloseOutputFile();
    // Starts the SendToFile request on the output file that is already open.
    void StartFileOutput();
    // Writes one message line to the output file, or counts it while measuring.
    void WriteLineToFile(const char* line, std::size_t len);
    // A count under way (CalcMsgSize), and bytes it adds without a line (an attachment whose
    // encoded size is known without reading it).
    bool Measuring() const { return output_.measuring; }
    void AddMeasuredSize(std::int64_t n) { output_.measuredSize += n; }
    // Gives the settings a count put aside back when its message is given up.
    void AbandonCount();
    // Closes the attachment file being read, if any; called by Abort.
    virtual void CloseAttachment() {}
    // Feeds one reply line to the EHLO reply while an EHLO is under way, and takes SIZE and
    // 8BITMIME from it (TLS classes add STARTTLS).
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
    // Judges the transaction's addresses (CheckAddresses), keeps the verdict and raises its text
    // when it refuses; otherwise decides whether the transaction uses SMTPUTF8 and returns the
    // sender as MAIL FROM carries it.
    std::string OpenTransaction();
    // The parameters MAIL FROM adds after SIZE: BODY=8BITMIME, SMTPUTF8.
    std::string MailParameters() const;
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
    // Received bytes that sat unread when the command awaiting its reply was written, and a reply
    // line that came while no command awaited one. The server sent them before it could have
    // read that command, so they answer something else (this client writes one command at a time
    // and waits for its reply).
    std::size_t earlyBytes_ = 0;
    std::string strayReply_;

    // Chain bookkeeping; ChainNext, when set, runs instead of ending the request.
    bool inChain_ = false;
    Continuation chainNext_;
    TSmtpStep lastStep_ = TSmtpStep::stepNone;
    std::int32_t chainError_ = 0;

    std::uint32_t pendingSteps_ = 0;

    unsigned requestDoneMessage_ = 0;
    unsigned dataPumpMessage_ = 0;
    unsigned outOfStepMessage_ = 0;

    // Each concern's state, beside the code that owns it.
    CommandState commands_;
    // The last EHLO reply, as the session's extensions.
    EhloExtensions ehlo_;
    AuthState auth_;
    HeaderFields header_;
    TextSettings text_;
    PumpState pump_;
    // A derived class with a pump of its own sets it before WriteLineToFile.
    int& lastLineSize_ = pump_.lastLineSize;
    LocalOutput output_;

    std::unique_ptr<TWSocket> socket_;
    unsigned socketNumber_ = 0;

private:
    // The AUTH exchange (one smtpAuth request however many lines it takes).
    void StartAuthMechanism(TSmtpAuthType type);
    void AuthFirstRefused(TSmtpAuthType type);
    // Whether a line carries a credential or an answer made from one: the trace shows such a
    // line masked.
    enum class Secret : bool { No, Yes };
    static constexpr const char* kTraceMask = "********";
    void AuthNextLine(const std::string& line, Secret secret, std::int32_t okCode,
                      Continuation afterReply);
    void AuthFail(const std::string& text);
    void AuthCancel(const std::string& text);
    void CramAnswer(bool sha1);
    void NtlmAnswer();
    void ExecuteMasked(const std::string& cmd, Secret secret,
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

    void LookupDone(std::uint16_t errCode);
    void ProxyError(const std::string& msg);
    void LineReceived();
    void HandleCommandReply();
    // Ends the request with a reply the client cannot take as the answer to what it sent (see
    // earlyBytes_), and drops the connection: its dialogue is out of step for good.
    void RefuseOutOfStepReply(const std::string& when);
    // The same for a command that was not sent because a reply came ahead of it.
    void RefuseUnansweredCommand(bool first);
    std::string OutOfStepWhen() const;
    void SocketClosed(std::uint16_t errCode);
    // Makes a request that ends without its reply fail, with a text saying why.
    void MarkDropped(std::uint16_t errCode);
    void BgException(const std::exception& e, bool& canClose);

    std::string host_;
    std::string hostAscii_;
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
