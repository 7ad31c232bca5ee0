// The window program: start-up, the window's event loop, shut-down in reverse order.

#include "app/main_window.h"
#include "app/qt_application.h"
#include "logging/tav_logger.h"
#include "platform/paths.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The command-line program as the user can type it where they stand: its bare name when PATH
// finds this very program, else a path to it (relative below the current folder). It lies beside
// the window program once installed, in ../cli in the build tree.
std::string CliCommand() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path here = platform::ExecutableFolder();
    fs::path found;
    for (const fs::path& candidate : {here / ST_CLI_NAME, here / ".." / "cli" / ST_CLI_NAME}) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            found = fs::weakly_canonical(candidate, ec);
            break;
        }
    }
    if (found.empty())
        return ST_CLI_NAME;
    // The first program of that name that PATH finds is the one a bare name runs.
    if (const char* path = std::getenv("PATH")) {
        const std::string dirs = path;
        for (std::size_t from = 0; from <= dirs.size();) {
            std::size_t to = dirs.find(':', from);
            if (to == std::string::npos)
                to = dirs.size();
            const fs::path onPath = fs::path(dirs.substr(from, to - from)) / ST_CLI_NAME;
            if (to > from && ::access(onPath.c_str(), X_OK) == 0) {
                if (fs::weakly_canonical(onPath, ec) == found)
                    return ST_CLI_NAME;
                break;
            }
            from = to + 1;
        }
    }
    std::string text = found.string();
    const fs::path relative = found.lexically_relative(fs::current_path(ec));
    if (!ec && !relative.empty() && *relative.begin() != "..")
        text = relative.has_parent_path() ? relative.string() : "./" + relative.string();
    if (text.find_first_of(" \t'\"$`\\;&|<>()*?[]#~") != std::string::npos) {
        std::string quoted = "'";
        for (char c : text)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text = quoted + "'";
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // Texts, dates and the local code page follow the user's locale.
    std::setlocale(LC_ALL, "");

    // Without any display Qt would abort; say what to do instead.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        const std::string cli = CliCommand();
        std::fprintf(stderr,
                     "%s: no display (DISPLAY and WAYLAND_DISPLAY are not set), so the window "
                     "cannot open.\nThe command-line program sends the same test mail without "
                     "one, for example:\n  %s %s\nSee %s --help for all options.\n",
                     argv[0], cli.c_str(), ST_CLI_EXAMPLE_ARGS, cli.c_str());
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
