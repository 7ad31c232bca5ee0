#pragma once
// Blocking forms of the client's operations: each starts the asynchronous operation and keeps
// the calling thread's event loop turning until the client is ready again, the time limit
// passes or the application ends. Handlers of the thread (windows, other clients) keep running
// inside a wait.

#include "smtp/body.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace smtp {

// What a blocking wait reports when it gave up (time limit, terminated component, the quit
// message of the thread's loop, or the application ending): the client has been aborted.
inline constexpr const char* kTimeoutText = "426 Timeout";
// What a call made from a handler inside this client's own wait reports while the request of
// that wait is still under way.
inline constexpr const char* kBusyText = "500 SMTP component busy: its blocking call is waiting";

class TSyncSmtpCli : public TSmtpCli {
public:
    TSyncSmtpCli();
    ~TSyncSmtpCli() override;

    std::string ClassName() const override { return "TSyncSmtpCli"; }

    // Seconds one wait may last; 0 or less means no limit. Only message data that the peer takes
    // during DATA moves the deadline: a command waiting for its reply gives up after Timeout.
    std::int32_t Timeout() const { return timeout_; }
    void SetTimeout(std::int32_t seconds) { timeout_ = seconds; }
    // Moment (platform::TickCount64 milliseconds) at which the running wait gives up.
    std::uint64_t WaitDeadline() const { return waitDeadline_; }
    // Also sets the socket's setting: the wait then dispatches the thread's own loop instead of
    // asking the application object.
    void SetMultiThreaded(bool value) override;

    // Runs `operation` (a parameterless operation of this client) and waits for the request it
    // started. False when the start raised (ErrorMessage then carries the exception's text),
    // when the request failed, or when the wait gave up. A handler inside this client's own wait
    // finds it busy while the request of that wait runs: false at once with kBusyText, which the
    // request under way does not keep. Once that request has ended (OnRequestDone) the client is
    // ready and the call runs; the outer wait still reports its own request's outcome. Every
    // false result comes with a non-empty ErrorMessage.
    bool RunSync(const std::function<void()>& operation);

    // Waits for the request under way; true when it ended with RequestError 0. The quit message
    // of the thread's loop (EventLoop::PostQuit) ends it with the component terminated.
    virtual bool WaitUntilReady();

    virtual bool ConnectSync();
    virtual bool HeloSync();
    virtual bool EhloSync();
    virtual bool AuthSync();
    virtual bool VrfySync();
    virtual bool MailFromSync();
    virtual bool RcptToSync();
    virtual bool DataSync();
    virtual bool QuitSync();
    virtual bool RsetSync();
    virtual bool AbortSync();
    virtual bool OpenSync();
    virtual bool MailSync();
    // Writes the message to a new file (an existing one is emptied) as DATA would send it.
    // Raises SmtpException when the client is not ready or the name is empty, and the file
    // system's error when the file cannot be created; otherwise returns like the others.
    virtual bool SendToFileSync(const std::string& FileName);

protected:
    // Every message line handed to the socket moves the deadline, and from then on so do the
    // bytes the peer takes: a long message over a slow link does not time out while it flows.
    void DataPump() override;
    // Notes the outcome of the request a wait is for, the moment it ends: a handler may start
    // the next request before the wait looks again.
    void NotifyStateChange() override;

private:
    // One running WaitUntilReady; they nest through handlers.
    struct WaitFrame {
        WaitFrame* outer = nullptr;
        bool ended = false;
        std::int32_t requestError = 0;
    };

    // While the message flows: when the peer took bytes since the last look, the deadline moves
    // to `now` + Timeout and a little more for the next burst.
    void LookAtTransfer(std::uint64_t now);
    void GiveUp();
    void DispatchPending();
    // ErrorMessage for a start that raised.
    void KeepStartError(const std::exception* e);

    std::int32_t timeout_ = 15;
    std::uint64_t waitDeadline_ = 0;
    bool waiting_ = false;
    WaitFrame* waitFrame_ = nullptr;
    // The data pump ran during this wait: from then on the peer taking bytes is progress.
    bool messageFlowing_ = false;
    bool linesSinceLook_ = false;
    std::size_t unsentAtLook_ = 0;
    std::uint64_t lookedAt_ = 0;
};

} // namespace smtp
