// The window program on a machine without any display: a clear word and the way to the
// command-line program, instead of Qt's abort.

#include <array>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

TEST(NoDisplay, SaysSoAndShowsTheCommandLineProgram) {
    const std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ") +
                            ST_WINDOW_PROGRAM + " 2>&1 >/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string err;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        err.append(buf.data(), n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(err, testing::HasSubstr("no display"));
    EXPECT_THAT(err, testing::HasSubstr("smtptest-cli --server "));
}

} // namespace
