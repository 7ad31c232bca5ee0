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

#include "platform/component.h"
#include "platform/wsocket.h"
#include "smtp/smtp_exception.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Completion codes the client makes itself (the others are SMTP reply codes or socket codes).
constexpr std::uint16_t kErrInternal = 500;
constexpr std::uint16_t kErrAborted = 426;
constexpr std::uint16_t kErrConnectionClosed = 10004;
constexpr std::uint16_t kErrProtocol = 20600;

class TCustomSmtpClient;

using TSmtpDisplay = std::function<void(TCustomSmtpClient* Sender, const std::string& Msg)>;
using TSmtpRequestDone =
    std::function<void(TCustomSmtpClient* Sender, TSmtpRequest RqType, std::uint16_t ErrorCode)>;
using TSmtpSessionEvent = std::function<void(TCustomSmtpClient* Sender, std::uint16_t ErrCode)>;
using TSmtpNotifyEvent = std::function<void(TCustomSmtpClient* Sender)>;
using TSmtpBgException =
    std::function<void(TCustomSmtpClient* Sender, const std::exception& E, bool& CanClose)>;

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

protected:
    // Makes the socket and hooks it up; a derived class that needs another kind of socket calls
    // it again from its constructor (virtual dispatch does not reach it from ours).
    void SetupSocket();
    virtual std::unique_ptr<TWSocket> MakeSocket();

    virtual void NotifyDisplay(const std::string& msg);
    virtual void NotifyCommand(const std::string& msg);
    virtual void NotifyResponse(const std::string& msg);
    virtual void NotifyStateChange();
    virtual void NotifySessionConnected(std::uint16_t errCode);
    virtual void NotifySessionClosed(std::uint16_t errCode);
    virtual void WriteCommand(const std::string& cmd);
    virtual void SocketConnected(std::uint16_t errCode);
    virtual void DeliverRequestDone(std::uint16_t code);
    // Produces and sends the next message line; paced by DataPumpMessage.
    virtual void DataPump() {}
    // Ends a running local output (file or size count); called by Abort.
    virtual void FinishFileOutput() {}
    // Closes the attachment file being read, if any; called by Abort.
    virtual void CloseAttachment() {}
    // Runs the EHLO capability hooks for one reply line while an EHLO is under way.
    virtual void EhloReplyHooks(const std::string& /*line*/) {}

    void EnterState(TSmtpState s);
    void RequireReady() const;
    void KeepFirstError();
    void EchoReply();
    void SetLastResponse(std::string v) { lastResponse_ = std::move(v); }
    void ReplaceErrorMessage(std::string v) { errorMessage_ = std::move(v); }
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

    unsigned requestDoneMessage_ = 0;
    unsigned dataPumpMessage_ = 0;

    std::unique_ptr<TWSocket> socket_;

private:
    void LookupDone(std::uint16_t errCode);
    void ProxyError(const std::string& msg);
    void LineReceived();
    void HandleCommandReply();
    void SocketClosed(std::uint16_t errCode);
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
};

} // namespace smtp
