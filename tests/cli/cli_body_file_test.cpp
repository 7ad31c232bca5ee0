// The body read from a file (--body @FILE) while the message goes out: the server gets the very
// bytes the same text typed as --body gives, a file that cannot be read stops the program before
// it connects, and a body many times the program's size goes through in a bounded memory.

#include "cli/run_cli.h"
#include "support/loopback_listener.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clitest::CliResult;
using clitest::ExpectLogLine;
using clitest::RunCli;
using ::testing::HasSubstr;

// What a scripted server received from one run: the MAIL FROM line and the message without the
// lines that differ from run to run (Date, Message-ID).
struct Received {
    CliResult result;
    std::string mailFrom;
    std::string message;
};

Received SendTo(const std::vector<std::string>& bodyArgs) {
    testsupport::ScriptedPeer peer(
        "S: 220 ready\nC~ EHLO .*\nS: 250-peer\nS: 250 8BITMIME\n"
        "C~ MAIL FROM:.*\nS: 250 ok\nC~ RCPT TO:.*\nS: 250 ok\n"
        "C: DATA\nS: 354 go\nD:\nS: 250 queued\nC: QUIT\nS: 221 bye\nX:\n");
    std::vector<std::string> args = {
        "-s", "127.0.0.1:" + peer.PortText(), "-f", "from@example.com", "-t", "to@example.com"};
    args.insert(args.end(), bodyArgs.begin(), bodyArgs.end());
    Received r;
    r.result = RunCli(args);
    EXPECT_TRUE(peer.Finish().empty());
    for (const std::string& line : peer.Received())
        if (line.starts_with("MAIL FROM:"))
            r.mailFrom = line;
    const std::string data = peer.Data();
    for (std::size_t at = 0; at < data.size();) {
        std::size_t end = data.find("\r\n", at);
        end = end == std::string::npos ? data.size() : end + 2;
        const std::string line = data.substr(at, end - at);
        if (!line.starts_with("Date: ") && !line.starts_with("Message-ID: "))
            r.message += line;
        at = end;
    }
    return r;
}

// The same text, typed and read from a file, makes the same bytes on the wire.
TEST(CliBodyFile, WireBytesAreThoseOfTheTypedText) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> more;
    };
    const std::string longLine = std::string(2500, 'w') + " words, and more words\r\n";
    // A CR LF astride the point where the reader's first piece of the file ends.
    const std::string astride = std::string(65535, 'a') + "\r\nafter\r\n";
    const Case cases[] = {
        {"CR LF lines", "first\r\nsecond\r\n", {}},
        {"LF lines", "first\nsecond\n", {}},
        {"bare CR and mixed breaks", "one\rtwo\r\nthree\nfour", {}},
        {"no break at the end", "just one line", {}},
        {"empty lines around", "\r\n\r\nmiddle\r\n\r\n", {}},
        {"lines starting with a dot", ".\r\n..two\r\n. three\r\nfour\r\n.", {}},
        {"a line longer than the server takes", longLine, {}},
        {"a break astride the first read", astride, {}},
        {"8-bit text", "Привет, мир!\r\n.точка\r\n", {}},
        {"converted to another charset", "Привет, мир!\n.точка\n", {"--charset", "KOI8-R"}},
        {"control characters", std::string("tab\there\x01\x7f end\r\n"), {}},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.Write("body.txt", c.text);
        std::vector<std::string> typed = {"--body", c.text}, fromFile = {"--body", "@" + file};
        typed.insert(typed.end(), c.more.begin(), c.more.end());
        fromFile.insert(fromFile.end(), c.more.begin(), c.more.end());
        const Received a = SendTo(typed), b = SendTo(fromFile);
        EXPECT_EQ(a.result.code, 0) << a.result.out << a.result.err;
        EXPECT_EQ(b.result.code, 0) << b.result.out << b.result.err;
        EXPECT_EQ(b.mailFrom, a.mailFrom);
        EXPECT_EQ(b.message, a.message);
        EXPECT_THAT(a.message, HasSubstr("\r\n\r\n")); // a header and a body at all
    }
}

// An empty file is an empty text: one empty line, as "--body ''" gives.
TEST(CliBodyFile, EmptyFileIsAnEmptyText) {
    testsupport::TempDir dir;
    const Received a = SendTo({"--body", ""});
    const Received b = SendTo({"--body", "@" + dir.Write("empty.txt", "")});
    EXPECT_EQ(b.result.code, 0) << b.result.out << b.result.err;
    EXPECT_EQ(b.message, a.message);
    EXPECT_TRUE(b.message.ends_with("\r\n\r\n\r\n")) << b.message;
}

// A file that cannot be read stops the program before it connects (exit 2, nothing sent).
TEST(CliBodyFile, UnreadableFileIsRefusedBeforeConnecting) {
    testsupport::TempDir dir;
    testsupport::LoopbackListener listener(testsupport::LoopbackListener::Kind::Listening, 4);
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {{dir.File("missing.txt"), "No such file or directory"},
                          {dir.File(""), "not a regular file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CliResult r = RunCli({"-s", "127.0.0.1:" + listener.PortText(), "-f", "from@example.com",
                              "-t", "to@example.com", "--body", "@" + c.path});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        // A refused argument: the log line on standard error, then the --help pointer.
        ExpectLogLine(r.err.substr(0, r.err.find('\n') + 1),
                      "Ошибка: cannot read body file '" + c.path + "': " + c.reason);
        EXPECT_FALSE(listener.AnyoneConnected());
    }
}

// Runs the program and returns its exit code and peak resident memory in KiB.
std::pair<int, long> RunMeasured(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::setsid();
        std::vector<char*> argv = {const_cast<char*>(ST_CLI_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char env0[] = "LC_ALL=C.UTF-8";
        // A sanitized build keeps freed memory in quarantine, which would count as peak.
        char env1[] = "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0";
        char* envp[] = {env0, env1, nullptr};
        ::execve(ST_CLI_PATH, argv.data(), envp);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// 50 MB of text go out with the program's memory far below the size of the file, and a real
// server stores exactly the file's bytes.
TEST(CliBodyFile, FiftyMegabytesGoOutInBoundedMemoryAndArriveWhole) {
    testsupport::TempDir dir;
    const std::string path = dir.File("big.txt");
    {
        // Written a line at a time: the program starts as a copy of this one, and its peak
        // memory would count a text held here.
        std::ofstream out(path, std::ios::binary);
        std::size_t size = 0;
        for (int i = 0; size < 50u * 1024 * 1024; ++i) {
            const std::string line = (i % 2 ? "." : "") + std::to_string(i) +
                                     " the quick brown fox jumps over the lazy dog, line after "
                                     "line of a big body\r\n";
            out << line;
            size += line.size();
        }
    }
    const std::string small = dir.File("small.txt");
    std::ofstream(small, std::ios::binary) << "one line\r\n.two\r\n";
    testsupport::RealSmtpServer server(std::vector<std::string>{"--data-size-limit", "80000000"});
    const auto send = [&](const std::string& file) {
        return RunMeasured({"-s", "127.0.0.1:" + server.PortText(), "-f", "from@example.com", "-t",
                            "to@example.com", "--timeout", "120", "--body", "@" + file});
    };
    const auto [smallCode, basePeakKib] = send(small);
    ASSERT_EQ(smallCode, 0);
    const auto [code, peakKib] = send(path);
    ASSERT_EQ(code, 0);
    // The program itself (libraries, TLS) takes about 10 MB whatever the body; the text read
    // whole would add 50 MB and its lines as much again.
    EXPECT_LT(peakKib, basePeakKib + 20 * 1024) << "a two-line body peaks at " << basePeakKib;
    const std::string stored = server.Message(2);
    const std::size_t body = stored.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const std::string expected = testsupport::FileBytes(path);
    EXPECT_EQ(stored.size() - body - 4, expected.size());
    EXPECT_TRUE(stored.compare(body + 4, std::string::npos, expected) == 0);
}

} // namespace
