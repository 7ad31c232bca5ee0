#include "app/qt_application.h"

#include "app/main_window.h"
#include "platform/event_loop.h"

#include <QTimer>
#include <climits>
#include <poll.h>

namespace {

bool LoopHasInput() {
    pollfd ready{platform::EventLoop::Current().Fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

} // namespace

TQtApplication::TQtApplication(int& argc, char** argv)
    : QApplication(argc, argv),
      loopNotifier_(platform::EventLoop::Current().Fd(), QSocketNotifier::Read) {
    // Qt lets the notifier fire again inside its own handler (both of its dispatchers allow
    // it), so a wait nested in a task of our loop still serves our loop.
    connect(&loopNotifier_, &QSocketNotifier::activated, this,
            [] { platform::EventLoop::Current().ProcessPending(); });
    platform::Application::Install(this);
}

TQtApplication::~TQtApplication() {
    platform::Application::Install(nullptr);
}

void TQtApplication::SetMainForm(TForm4* form) {
    connect(form, &TForm4::Closed, this, [this] { terminating_.store(true); });
}

void TQtApplication::ProcessMessages() {
    // Our loop's share runs through the notifier.
    processEvents(QEventLoop::AllEvents);
}

void TQtApplication::WaitForInput(unsigned ms) {
    if (ms == 0 || LoopHasInput())
        return;
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    processEvents(QEventLoop::WaitForMoreEvents);
}
