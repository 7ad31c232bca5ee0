#pragma once
// The window program's application object. Qt's event dispatcher is the thread's one loop; the
// platform EventLoop (sockets, timers, posted notifications) rides on it through a socket
// notifier on its epoll descriptor, so a blocking send keeps both the window and the sockets
// going, and a click during a send runs a nested send on the same thread.

#include "platform/application.h"

#include <QApplication>
#include <QSocketNotifier>
#include <atomic>

class TQtApplication : public QApplication, public platform::Application {
public:
    // Installs itself as the process's application object for its lifetime.
    TQtApplication(int& argc, char** argv);
    ~TQtApplication() override;

    // Closing this window makes the application terminating.
    void SetMainForm(class TForm4* form);

    void ProcessMessages() override;
    // Sleeps in Qt's dispatcher until Qt or the platform loop has input, or `ms` passed. Qt
    // dispatches what woke it right away (it has no wait that leaves events pending); the
    // blocking layer looks at its request after every wait, so that is equivalent.
    void WaitForInput(unsigned ms) override;
    bool Terminating() const override { return terminating_.load(); }
    void SetTerminating(bool value) override { terminating_.store(value); }

private:
    QSocketNotifier loopNotifier_;
    std::atomic<bool> terminating_{false};
};
