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
    connect(&loopNotifier_, &QSocketNotifier::activated, this, [this] {
        ++loopRuns_;
        platform::EventLoop::Current().ProcessPending();
    });
    platform::Application::Install(this);
}

TQtApplication::~TQtApplication() {
    platform::Application::Install(nullptr);
}

void TQtApplication::SetMainForm(TForm4* form) {
    connect(form, &TForm4::Closed, this, [this] { terminating_ = true; });
}

void TQtApplication::ProcessMessages() {
    const unsigned long before = loopRuns_;
    processEvents(QEventLoop::AllEvents);
    // Inside a handler that the notifier itself runs, Qt may hold the notifier back.
    if (loopRuns_ == before && LoopHasInput())
        platform::EventLoop::Current().ProcessPending();
}

void TQtApplication::WaitForInput(unsigned ms) {
    if (ms == 0 || LoopHasInput())
        return;
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    processEvents(QEventLoop::WaitForMoreEvents);
}
