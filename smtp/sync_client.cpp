// The blocking layer. A wait sleeps in the operating system until the thread has input or one
// second has passed, then dispatches what is pending; it never spins.
#include "smtp/sync_client.h"

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/file_stream.h"

#include <algorithm>
#include <string>
#include <utility>

namespace smtp {

namespace {

// Longest single sleep: the deadline and the termination flags are looked at this often.
constexpr std::uint64_t kMaxSleepMs = 1000;
// While the message flows, how often the bytes the peer took are counted (a system call).
constexpr std::uint64_t kLookEveryMs = 250;
// A peer takes bytes in bursts as its window opens (one paced to a rate may open it once a
// second): progress seen moves the deadline this much beyond the limit, so that a burst coming a
// little late is not taken for silence.
constexpr std::uint64_t kBurstGraceMs = 500;

// Blocking waits under way on this thread, of any client (they nest through handlers).
thread_local int tWaitDepth = 0;

std::uint64_t DeadlineAfter(std::int32_t seconds, std::uint64_t now = platform::TickCount64()) {
    return now + static_cast<std::uint64_t>(seconds) * 1000u;
}

// Marks a wait under way for as long as it runs.
class WaitScope {
public:
    explicit WaitScope(bool& flag) : flag_(flag), old_(flag) {
        flag_ = true;
        ++tWaitDepth;
    }
    ~WaitScope() {
        flag_ = old_;
        --tWaitDepth;
    }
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
    // Re-entered from a handler that runs inside our own wait before its request has ended: the
    // client is busy, and starting anything now would tangle with the request under way.
    if (waiting_ && State() != TSmtpState::smtpReady) {
        ShowPassingError(kBusyText);
        return false;
    }
    try {
        operation();
        return WaitUntilReady();
    } catch (const std::exception& e) {
        KeepStartError(&e);
    } catch (...) {
        KeepStartError(nullptr);
    }
    return false;
}

void TSyncSmtpCli::KeepStartError(const std::exception* e) {
    // The refusal is this call's answer; the session's first error stays what it was for the
    // next request.
    ShowPassingError(e ? "500 " + platform::ExceptionClassName(*e) + ": " + e->what()
                       : std::string("500 Unknown exception"));
}

bool TSyncSmtpCli::WaitUntilReady() {
    WaitScope scope(waiting_);
    WaitFrame frame;
    frame.outer = std::exchange(waitFrame_, &frame);
    struct PopFrame {
        WaitFrame*& top;
        ~PopFrame() { top = top->outer; }
    } pop{waitFrame_};
    waitDeadline_ = DeadlineAfter(timeout_);
    messageFlowing_ = false;
    platform::Application& app = platform::Application::Current();
    platform::EventLoop& loop = platform::EventLoop::Current();
    for (;;) {
        // A request that has ended counts as ended, even when the deadline passed meanwhile.
        if (State() == TSmtpState::smtpReady) {
            // A call refused as busy during the wait has had its answer.
            DropPassingError();
            // A handler may have run requests of its own since ours ended.
            const std::int32_t error = frame.ended ? frame.requestError : RequestError();
            if (error == 0)
                return true;
            if (ErrorMessage().empty())
                ReplaceErrorMessage("500 Request failed (#" + std::to_string(error) + ")");
            return false;
        }
        if (loop.QuitPosted()) {
            SetTerminated(true);
            // The outermost wait takes the message; the waits nested in it end on their way out.
            if (tWaitDepth == 1)
                loop.ClearQuit();
        }
        if (Terminated() || app.Terminating())
            break;
        std::uint64_t sleepMs = kMaxSleepMs;
        if (timeout_ > 0) {
            const std::uint64_t now = platform::TickCount64();
            if (messageFlowing_ && (now >= waitDeadline_ || now - lookedAt_ >= kLookEveryMs))
                LookAtTransfer(now);
            if (now > waitDeadline_)
                break;
            // Wake just after the deadline rather than up to a second late.
            sleepMs = std::min<std::uint64_t>(sleepMs, waitDeadline_ - now + 1);
            if (messageFlowing_)
                sleepMs = std::min(sleepMs, kLookEveryMs);
        }
        if (MultiThreaded())
            loop.WaitForInput(static_cast<int>(sleepMs));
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

void TSyncSmtpCli::LookAtTransfer(std::uint64_t now) {
    // The last lines may sit in the system's send queue for longer than the limit on a slow
    // link; the peer taking bytes of them is progress, not silence. Before the message, the
    // kernel acknowledging a command's own bytes is no answer, so nothing is looked at then.
    // Lines handed over since the last look have moved the deadline themselves and make the
    // count no measure of what the peer took: they only start a new count.
    const std::size_t unsent = socket_->UnsentBytes();
    if (!linesSinceLook_ && unsent < unsentAtLook_)
        waitDeadline_ = DeadlineAfter(timeout_, now) + kBurstGraceMs;
    linesSinceLook_ = false;
    unsentAtLook_ = unsent;
    lookedAt_ = now;
}

void TSyncSmtpCli::GiveUp() {
    Abort();
    ReplaceErrorMessage(kTimeoutText);
    replyCode_ = kErrAborted;
}

void TSyncSmtpCli::NotifyStateChange() {
    if (State() == TSmtpState::smtpReady && waitFrame_ && !waitFrame_->ended) {
        waitFrame_->ended = true;
        waitFrame_->requestError = RequestError();
    }
    TSmtpCli::NotifyStateChange();
}

void TSyncSmtpCli::DataPump() {
    const bool timed = waiting_ && timeout_ > 0;
    if (timed) {
        const std::uint64_t now = platform::TickCount64();
        waitDeadline_ = DeadlineAfter(timeout_, now);
        if (!messageFlowing_)
            lookedAt_ = now;
        messageFlowing_ = true;
        linesSinceLook_ = true;
    }
    TSmtpCli::DataPump();
    // The whole message has been handed over: the count starts here, so that what the peer
    // takes from the very first moment counts (a peer may open its window only now and then).
    if (timed && !pump_.moreLines && socket_) {
        unsentAtLook_ = socket_->UnsentBytes();
        linesSinceLook_ = false;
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
    } catch (const std::exception& e) {
        KeepStartError(&e);
        return false;
    } catch (...) {
        KeepStartError(nullptr);
        return false;
    }
    return State() == TSmtpState::smtpReady ? RequestError() == 0 : WaitUntilReady();
}

bool TSyncSmtpCli::SendToFileSync(const std::string& FileName) {
    if (State() != TSmtpState::smtpReady)
        throw SmtpException("SMTP component not ready");
    if (FileName.empty())
        throw SmtpException("File name not specified");
    OpenOutputFile(FileName);
    const TSmtpSendMode saved = SendMode();
    SetSendMode(TSmtpSendMode::smtpToStream);
    const bool result = RunSync([this] { StartFileOutput(); });
    SetSendMode(saved);
    CloseOutputFile();
    return result;
}

} // namespace smtp
