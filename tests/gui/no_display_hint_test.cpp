// The command-line program that the window program points to without a display must run as
// printed, from wherever the user stands.

#include <array>
#include <cstdio>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>

namespace {

// Holds the exit code and everything the command wrote to the pipe; the code stays -1 when popen
// fails or the process does not exit normally.
struct ShellRun {
    int code = -1;
    std::string output;
};

// Runs `command` through the shell with popen, reads its output to end of stream, then pclose
// waits for the exit status.
ShellRun Shell(const std::string& command) {
    ShellRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        r.output.append(buf.data(), n);
    const int status = ::pclose(p);
    // A process ended by a signal reports -1, the same as one that never started.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Single quotes keep a folder or PATH value containing spaces as one shell word.
std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

TEST(NoDisplay, TheCommandLineHintRunsFromWhereTheUserStands) {
    namespace fs = std::filesystem;
    const fs::path window = fs::canonical(ST_WINDOW_PROGRAM);
    // The window program sits one folder below the build folder, whose "cli" subfolder holds
    // smtptest-cli.
    const fs::path buildDir = window.parent_path().parent_path();
    const fs::path cli = fs::canonical(buildDir / "cli" / "smtptest-cli");
    struct Case {
        std::string what, folder, path;
        std::string expected; // the command as printed
    };
    // Each case gives a working folder, a PATH and the hint expected there: with the build folder
    // at /w/build and the user in /w, the hint reads "build/cli/smtptest-cli".
    const Case cases[] = {
        {"above the build folder", buildDir.parent_path().string(), "/usr/bin:/bin",
         (buildDir.filename() / "cli" / "smtptest-cli").string()},
        {"in the program's folder", (buildDir / "cli").string(), "/usr/bin:/bin", "./smtptest-cli"},
        {"beside it", (buildDir / "tests").string(), "/usr/bin:/bin", cli.string()},
        {"on PATH", "/", (buildDir / "cli").string() + ":/usr/bin:/bin", "smtptest-cli"},
    };
    // Group 1 captures the command from the hint's example line, which is indented two spaces.
    static const std::regex example(
        R"(\n  (.+) --server smtp\.example\.com --to you@example\.com\n)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string env =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH=" + Quoted(c.path) + " ";
        // 2>&1 comes before >/dev/null, so stderr goes into the pipe and stdout is discarded: only
        // the hint is read.
        const ShellRun hint = Shell("cd " + Quoted(c.folder) + " && " + env +
                                    Quoted(window.string()) + " 2>&1 >/dev/null");
        EXPECT_EQ(hint.code, 2) << hint.output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(hint.output, m, example)) << hint.output;
        EXPECT_EQ(m[1].str(), c.expected);
        EXPECT_THAT(hint.output, testing::HasSubstr("See " + c.expected + " --help"));
        // Typed as shown, in the same place, it runs.
        const ShellRun typed =
            Shell("cd " + Quoted(c.folder) + " && " + env + m[1].str() + " --version 2>&1");
        EXPECT_EQ(typed.code, 0) << typed.output;
        EXPECT_THAT(typed.output, testing::HasSubstr("smtptest-cli 1.0"));
    }
}

} // namespace
