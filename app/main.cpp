// The window program: start-up, the window's event loop, shut-down in reverse order.

#include "app/main_window.h"
#include "app/qt_application.h"
#include "logging/tav_logger.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

int main(int argc, char** argv) {
    // Texts, dates and the local code page follow the user's locale.
    std::setlocale(LC_ALL, "");

    // Without any display Qt would abort; say what to do instead.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "%s: no display (DISPLAY and WAYLAND_DISPLAY are not set), so the window "
                     "cannot open.\nThe command-line program sends the same test mail without "
                     "one, for example:\n  %s\nSee %s --help for all options.\n",
                     argv[0], ST_CLI_EXAMPLE, ST_CLI_NAME);
        return 2;
    }

    // 1. Module start-up: the SMTP client's English date names are constant data and need no
    //    step; then the process logger, which stops last (6).
    logging::LoggerModule logger;
    int result;
    {
        // 2. The application object.
        TQtApplication app(argc, argv);
        // 3. Qt gives a top-level window its own task-bar button; there is no hidden
        //    application window to hide.
        // 4. The main window; its constructor runs FormCreate.
        TForm4 form;
        app.SetMainForm(&form);
        form.show();
        // 5. Until the main window is closed.
        result = app.exec();
    }
    // 6. The window and the application object are gone; the logger module stops on return.
    return result;
}
