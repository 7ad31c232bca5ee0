#pragma once
// Blocking forms of the client's operations: each starts the asynchronous operation and keeps
// the calling thread's event loop turning until the client is ready again, the time limit
// passes or the application ends. Handlers of the thread (windows, other clients) keep running
// inside a wait.

#include "smtp/body.h"

#include <cstdint>
#include <functional>
#include <string>

namespace smtp {

// What a blocking wait reports when it gave up (time limit, terminated component, or the
// application ending): the client has been aborted.
inline constexpr const char* kTimeoutText = "426 Timeout";

class TSyncSmtpCli : public TSmtpCli {
public:
    TSyncSmtpCli();
    ~TSyncSmtpCli() override;

    std::string ClassName() const override { return "TSyncSmtpCli"; }

    // Seconds one wait may last; 0 or less means no limit.
    std::int32_t Timeout() const { return timeout_; }
    void SetTimeout(std::int32_t seconds) { timeout_ = seconds; }
    // Moment (platform::TickCount64 milliseconds) at which the running wait gives up.
    std::uint64_t WaitDeadline() const { return waitDeadline_; }
    // Also sets the socket's setting: the wait then dispatches the thread's own loop instead of
    // asking the application object.
    void SetMultiThreaded(bool value) override;

    // Runs `operation` (a parameterless operation of this client) and waits for the request it
    // started. False when the start raised (nothing kept of that error), when the request
    // failed, or when the wait gave up. A client that is already waiting is busy: false at once.
    bool RunSync(const std::function<void()>& operation);

    // Waits for the request under way; true when it ended with RequestError 0.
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
    // Every produced message line moves the deadline: a long message over a slow link does not
    // time out while lines keep flowing.
    void NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more) override;

private:
    // Whether the peer took bytes of what we sent since the deadline was last set; if so the
    // deadline moves.
    bool TransferMoved();
    void GiveUp();
    void DispatchPending();

    std::int32_t timeout_ = 15;
    std::uint64_t waitDeadline_ = 0;
    bool waiting_ = false;
    std::size_t unsentAtDeadline_ = 0;
};

} // namespace smtp
