// The blocking layer. A wait sleeps in the operating system until the thread has input or one
// second has passed, then dispatches what is pending; it never spins.
#include "smtp/sync_client.h"

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/file_stream.h"

#include <algorithm>

namespace smtp {

namespace {

// Longest single sleep: the deadline and the termination flags are looked at this often.
constexpr std::uint64_t kMaxSleepMs = 1000;

std::uint64_t DeadlineAfter(std::int32_t seconds) {
    return platform::TickCount64() + static_cast<std::uint64_t>(seconds) * 1000u;
}

// Marks a wait under way for as long as it runs (waits nest through handlers).
class WaitScope {
public:
    explicit WaitScope(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
    ~WaitScope() { flag_ = old_; }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    bool& flag_;
    bool old_;
};

} // namespace

TSyncSmtpCli::TSyncSmtpCli() = default;
TSyncSmtpCli::~TSyncSmtpCli() = default;

void TSyncSmtpCli::SetMultiThreaded(bool value) {
    TSmtpCli::SetMultiThreaded(value);
    if (socket_)
        socket_->SetMultiThreaded(value);
}

bool TSyncSmtpCli::RunSync(const std::function<void()>& operation) {
    // Re-entered from a handler that runs inside our own wait: the client is busy, and starting
    // anything now would tangle with the request under way.
    if (waiting_)
        return false;
    try {
        operation();
        return WaitUntilReady();
    } catch (...) {
        return false;
    }
}

bool TSyncSmtpCli::WaitUntilReady() {
    WaitScope scope(waiting_);
    waitDeadline_ = DeadlineAfter(timeout_);
    unsentAtDeadline_ = socket_->UnsentBytes();
    platform::Application& app = platform::Application::Current();
    for (;;) {
        // A request that has ended counts as ended, even when the deadline passed meanwhile.
        if (State() == TSmtpState::smtpReady)
            return RequestError() == 0;
        if (Terminated() || app.Terminating())
            break;
        std::uint64_t sleepMs = kMaxSleepMs;
        if (timeout_ > 0) {
            const std::uint64_t now = platform::TickCount64();
            if (now > waitDeadline_ && !TransferMoved())
                break;
            // Wake just after the deadline rather than up to a second late.
            sleepMs = std::min<std::uint64_t>(sleepMs, waitDeadline_ - now + 1);
        }
        if (MultiThreaded())
            platform::EventLoop::Current().WaitForInput(static_cast<int>(sleepMs));
        else
            app.WaitForInput(static_cast<unsigned>(sleepMs));
        DispatchPending();
    }
    GiveUp();
    return false;
}

void TSyncSmtpCli::DispatchPending() {
    // A client on a worker thread serves that thread's own queue; on a window thread the
    // application dispatches, so the window's events flow too.
    if (MultiThreaded())
        platform::EventLoop::Current().ProcessPending();
    else
        platform::Application::Current().ProcessMessages();
}

bool TSyncSmtpCli::TransferMoved() {
    // The last message line may sit in the system's send queue for longer than the limit on a
    // slow link; the peer taking bytes from it is progress, not silence.
    const std::size_t unsent = socket_->UnsentBytes();
    const bool moved = unsent < unsentAtDeadline_;
    unsentAtDeadline_ = unsent;
    if (moved)
        waitDeadline_ = DeadlineAfter(timeout_);
    return moved;
}

void TSyncSmtpCli::GiveUp() {
    Abort();
    ReplaceErrorMessage(kTimeoutText);
    replyCode_ = kErrAborted;
}

void TSyncSmtpCli::NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more) {
    TSmtpCli::NotifyGetData(lineNum, buffer, maxLen, more);
    if (timeout_ > 0) {
        waitDeadline_ = DeadlineAfter(timeout_);
        unsentAtDeadline_ = socket_->UnsentBytes();
    }
}

bool TSyncSmtpCli::ConnectSync() {
    return RunSync([this] { Connect(); });
}
bool TSyncSmtpCli::HeloSync() {
    return RunSync([this] { Helo(); });
}
bool TSyncSmtpCli::EhloSync() {
    return RunSync([this] { Ehlo(); });
}
bool TSyncSmtpCli::AuthSync() {
    return RunSync([this] { Auth(); });
}
bool TSyncSmtpCli::VrfySync() {
    return RunSync([this] { Vrfy(); });
}
bool TSyncSmtpCli::MailFromSync() {
    return RunSync([this] { MailFrom(); });
}
bool TSyncSmtpCli::RcptToSync() {
    return RunSync([this] { RcptTo(); });
}
bool TSyncSmtpCli::DataSync() {
    return RunSync([this] { Data(); });
}
bool TSyncSmtpCli::QuitSync() {
    return RunSync([this] { Quit(); });
}
bool TSyncSmtpCli::RsetSync() {
    return RunSync([this] { Rset(); });
}
bool TSyncSmtpCli::OpenSync() {
    return RunSync([this] { Open(); });
}
bool TSyncSmtpCli::MailSync() {
    return RunSync([this] { Mail(); });
}

bool TSyncSmtpCli::AbortSync() {
    // Abort is what a handler inside our own wait may rightly call: it is not refused as busy.
    // The outer wait then finds the client ready and reports the aborted request.
    try {
        Abort();
    } catch (...) {
        return false;
    }
    return State() == TSmtpState::smtpReady ? RequestError() == 0 : WaitUntilReady();
}

bool TSyncSmtpCli::SendToFileSync(const std::string& FileName) {
    if (State() != TSmtpState::smtpReady || waiting_)
        throw SmtpException("SMTP component not ready");
    if (FileName.empty())
        throw SmtpException("File name not specified");
    fileOutput_.reset();
    fileOutput_ = platform::TBufferedFileStream::Create(FileName, 65536);
    const TSmtpSendMode saved = SendMode();
    SetSendMode(TSmtpSendMode::smtpToStream);
    const bool result = RunSync([this] { StartFileOutput(); });
    SetSendMode(saved);
    fileOutput_.reset();
    return result;
}

} // namespace smtp
