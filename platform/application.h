#pragma once
// The application object the blocking layer talks to. The default one drives the thread's
// EventLoop alone (library users, command line, tests); a window front end installs its own that
// drives its toolkit and embeds the EventLoop.

#include <atomic>

namespace platform {

class Application {
public:
    virtual ~Application() = default;

    // Dispatches everything that is ready now; never sleeps.
    virtual void ProcessMessages() = 0;
    // Sleeps until the thread has input or `ms` milliseconds passed; dispatches nothing.
    virtual void WaitForInput(unsigned ms) = 0;
    // True once the program is shutting down (its main window closed). Waits on every thread
    // read it: any thread may set it.
    virtual bool Terminating() const = 0;
    virtual void SetTerminating(bool value) = 0;

    // The application object of the process: the installed one, else a default one.
    static Application& Current();
    // Installs `app` (nullptr restores the default). The caller keeps ownership.
    static void Install(Application* app);
};

class DefaultApplication : public Application {
public:
    void ProcessMessages() override;
    void WaitForInput(unsigned ms) override;
    bool Terminating() const override { return terminating_.load(); }
    void SetTerminating(bool value) override { terminating_.store(value); }

private:
    std::atomic<bool> terminating_{false};
};

} // namespace platform
