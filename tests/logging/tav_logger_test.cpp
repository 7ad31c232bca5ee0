/*
 * Tests the logger module: how a log path becomes a mutex name, and the errors writer created at
 * module start and released at stop. They also cover one mutex per path across processes in any
 * letter case, where a bare file name lands, and how the mutex follows SetFileName and
 * SetUseMutex. Further tests cover the fallback from the global to the session mutex folder and
 * then to none, and the waits at shutdown and destruction, observed through a replaced sleep
 * function. The fixture gives each test private mutex folders and a private TMPDIR. TearDown
 * resets the module's test hooks and flags, so no test leaves state to the next.
 */
#include "logging/tav_logger.h"
#include "platform/codepage.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "support/temp_files.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using logging::TTavLogger;
namespace fs = std::filesystem;

// Every test keeps its mutexes and its temporary folder to itself, so parallel test processes
// never share a lock file.
class LoggerTest : public ::testing::Test {
protected:
    // The mutex folders are redirected before any logger is made. TMPDIR points into dir_, so the
    // errors writer's file lands there; the old value, or its absence, comes back in TearDown.
    void SetUp() override {
        platform::SetLocalCodePageForTesting(65001);
        fs::create_directories(global_);
        fs::create_directories(session_);
        platform::SetNamedMutexFoldersForTesting(global_, session_);
        const char* old = std::getenv("TMPDIR");
        oldTmp_ = old ? old : "";
        hadTmp_ = old != nullptr;
        ::setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
        fs::create_directories(dir_.File("tmp"));
    }
    // Resets every hook and flag a test may change: the sleep replacement, RaiseOnMutexError and
    // the mutex folders.
    void TearDown() override {
        logging::SetLoggerSleepForTesting(nullptr);
        logging::RaiseOnMutexError = false;
        platform::SetNamedMutexFoldersForTesting("", "");
        if (hadTmp_)
            ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // Example: name "a.log" gives "<global>/mutex.a.log".
    std::string GlobalFile(const std::string& name) const { return global_ + "/mutex." + name; }

    testsupport::TempDir dir_;
    // dir_ is declared first, so it exists when these initializers call File.
    std::string global_ = dir_.File("global");
    std::string session_ = dir_.File("session");
    std::string oldTmp_;
    bool hadTmp_ = false;
};

TEST(MutexName, LowerCaseWithReservedCharactersReplaced) {
    platform::SetLocalCodePageForTesting(65001);
    struct Case {
        const char* path;
        const char* name;
    };
    // Letters are lowered and each reserved character becomes one '_': "C:\\Logs\\app.log" gives
    // "c__logs_app.log", the colon and the backslash each giving one underscore.
    const Case cases[] = {
        {"C:\\Logs\\app.log", "c__logs_app.log"},
        {"/var/Log/App.LOG", "_var_log_app.log"},
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"/tmp/Журнал Ошибок.log", "_tmp_журнал ошибок.log"},
        // control characters and bytes that are no character stay as they are
        {"/X\x01\x7f\xff.Log", "_x\x01\x7f\xff.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logging::MutexNameOf(c.path), c.name) << c.path;
}

TEST_F(LoggerTest, StartUpCreatesTheErrorsWriterWithItsMutexAndShutDownClosesIt) {
    logging::StartLoggerModule();
    TTavLogger* writer = logging::ErrorsWriter();
    ASSERT_NE(writer, nullptr);
    // The file name comes from TMPDIR, which SetUp pointed into dir_.
    std::string path = dir_.File("tmp") + "/TavLoggerErrorsWriter.log";
    EXPECT_EQ(writer->FileName(), path);
    std::string mutexFile = GlobalFile(logging::MutexNameOf(path));
    ASSERT_NE(writer->MutexHandle(), nullptr);
    EXPECT_EQ(writer->MutexHandle()->Path(), mutexFile);
    EXPECT_TRUE(fs::exists(mutexFile));
    EXPECT_TRUE(writer->WritesProcessTag() && writer->WritesThreadTag());
    EXPECT_EQ(writer->TimestampFormat(), "dd/mm/yyyy hh:nn:ss.zzz");
    EXPECT_FALSE(fs::exists(path)) << "the logger writes nothing";

    const auto& tags = logging::LevelTags();
    // Index 0 has an empty tag; the other levels carry a leading space before their bracketed tag.
    EXPECT_EQ(tags[0], "");
    EXPECT_EQ(tags[1], " [инфо]");
    EXPECT_EQ(tags[7], " [друг]");

    const logging::TFormatSettings* settings = logging::LogFormatSettings();
    ASSERT_NE(settings, nullptr);
    // The expected text shows the field order and the zero padding: 5 minutes as "05", 7
    // milliseconds as "007".
    logging::TDateTimeParts newYearsEve{2019, 12, 31, 23, 5, 9, 7};
    EXPECT_EQ(logging::FormatDateTime(settings->ShortDateFormat, newYearsEve, *settings),
              "31.12.2019");
    EXPECT_EQ(logging::FormatDateTime(logging::kDefaultTimestampFormat, newYearsEve, *settings),
              "31.12.2019 23:05:09.007");
    EXPECT_NE(logging::LoggerLock(), nullptr);

    // Stopping must clear both the writer and the lock and set ShuttingDown.
    logging::StopLoggerModule();
    EXPECT_EQ(logging::ErrorsWriter(), nullptr);
    EXPECT_EQ(logging::LoggerLock(), nullptr);
    EXPECT_TRUE(logging::ShuttingDown);
    EXPECT_FALSE(fs::exists(mutexFile)) << "the last handle removes the mutex";
}

// A second process opens a logger on `path` and reports, through its exit code, whether it holds
// the mutex that `held` stands for: 1 same mutex (and locked by us), 2 another mutex, 3 none.
int ProbeFromChild(const std::string& path, const platform::NamedMutex& held) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 3 stays when the child's logger has no mutex. _exit keeps the child from
        // running static destructors and exit handlers copied from the parent.
        int code = 3;
        {
            TTavLogger other(path);
            if (const platform::NamedMutex* mine = other.MutexHandle()) {
                bool same = mine->Identity() == held.Identity();
                // TryLock fails while the parent holds this mutex, so "same" and "not free"
                // together give 1.
                bool free = const_cast<platform::NamedMutex*>(mine)->TryLock();
                code = same && !free ? 1 : 2;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns -1 when the child did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LoggerTest, AnotherProcessFindsTheSameMutexForThePathInAnyLetterCase) {
    TTavLogger logger(dir_.File("Журнал.Log"));
    auto* mutex = const_cast<platform::NamedMutex*>(logger.MutexHandle());
    ASSERT_NE(mutex, nullptr);
    // The parent locks first so that, in the child, TryLock can show the mutex is taken.
    mutex->Lock();
    struct Case {
        std::string path;
        int expected;
    };
    // The path in upper or lower case must reach the same mutex; a different file name must reach
    // another one.
    const Case cases[] = {
        {dir_.File("Журнал.Log"), 1},
        {platform::AnsiUpperCase(dir_.File("Журнал.Log")), 1},
        {platform::AnsiLowerCase(dir_.File("Журнал.Log")), 1},
        {dir_.File("Журнал2.Log"), 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProbeFromChild(c.path, *mutex), c.expected) << c.path;
    mutex->Unlock();
}

TEST_F(LoggerTest, BareFileNameLandsInTheExecutablesFolder) {
    // The expected folder is the running executable's, resolved through /proc/self/exe.
    std::string exeFolder = fs::canonical("/proc/self/exe").parent_path().string() + "/";
    TTavLogger logger(dir_.File("first.log"));
    logger.SetFileName("bare.log");
    EXPECT_EQ(logger.FileName(), exeFolder + "bare.log");
    EXPECT_EQ(logger.MutexNameFor(), logging::MutexNameOf(exeFolder + "bare.log"));
    logger.SetFileName(dir_.File("sub/with-folder.log"));
    EXPECT_EQ(logger.FileName(), dir_.File("sub/with-folder.log"));
    logger.SetFileName("");
    EXPECT_EQ(logger.FileName(), dir_.File("sub/with-folder.log")) << "empty name changes nothing";
}

TEST_F(LoggerTest, MutexFollowsFileNameAndUseMutex) {
    TTavLogger logger(dir_.File("App.log"));
    const platform::NamedMutex* first = logger.MutexHandle();
    ASSERT_NE(first, nullptr);
    std::string firstFile = first->Path();

    // Only the letter case differs, so the mutex stays; FileName keeps the original spelling.
    logger.SetFileName(platform::AnsiUpperCase(dir_.File("App.log")));
    EXPECT_EQ(logger.MutexHandle(), first) << "same path in other case keeps the mutex";
    EXPECT_EQ(logger.FileName(), dir_.File("App.log"));

    logger.SetUseMutex(false);
    EXPECT_EQ(logger.MutexHandle(), nullptr);
    // Switching off drops the handle, and with the last handle the mutex file is gone.
    EXPECT_FALSE(fs::exists(firstFile));
    logger.SetFileName(dir_.File("other.log"));
    EXPECT_EQ(logger.MutexHandle(), nullptr) << "no mutex while UseMutex is off";

    // Switching on takes effect at the next SetFileName, also with the same name.
    logger.SetUseMutex(true);
    // Right after switching on there is still no mutex.
    EXPECT_EQ(logger.MutexHandle(), nullptr);
    logger.SetFileName(dir_.File("other.log"));
    ASSERT_NE(logger.MutexHandle(), nullptr);
    EXPECT_EQ(logger.MutexHandle()->Path(), GlobalFile(logger.MutexNameFor()));
}

TEST_F(LoggerTest, MutexFallsBackToTheSessionNameSpaceThenToNone) {
    std::string missing = dir_.File("no-such-folder");
    // The global folder is missing, so the logger falls back to the session folder.
    platform::SetNamedMutexFoldersForTesting(missing, session_);
    {
        TTavLogger logger(dir_.File("a.log"));
        ASSERT_NE(logger.MutexHandle(), nullptr);
        EXPECT_EQ(logger.MutexHandle()->Path(), session_ + "/mutex." + logger.MutexNameFor());
    }
    // With both folders missing, the logger runs without a mutex by default.
    platform::SetNamedMutexFoldersForTesting(missing, missing);
    {
        TTavLogger logger(dir_.File("a.log"));
        EXPECT_EQ(logger.MutexHandle(), nullptr);
    }
    // With RaiseOnMutexError set, the same failure throws from the constructor instead.
    logging::RaiseOnMutexError = true;
    try {
        TTavLogger logger(dir_.File("a.log"));
        FAIL() << "expected the mutex error";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.Message(),
                  "Ошибка при создании объекта \"мьютекс\": No such file or directory");
    }
}

TEST_F(LoggerTest, ShutDownWithoutWriterThreadDoesNotSleep) {
    std::vector<std::chrono::milliseconds> sleeps;
    logging::SetLoggerSleepForTesting([&](std::chrono::milliseconds ms) { sleeps.push_back(ms); });
    logging::StartLoggerModule();
    logging::StopLoggerModule();
    // With no writer thread, stopping must not pause at all.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(logging::ShuttingDown);
}

TEST_F(LoggerTest, ShutDownStopsTheWriterThreadByItsProtocol) {
    std::vector<std::chrono::milliseconds> sleeps;
    logging::SetLoggerSleepForTesting([&](std::chrono::milliseconds ms) {
        sleeps.push_back(ms);
        std::this_thread::sleep_for(ms);
    });
    logging::StartLoggerModule();
    // A second Start while the first thread runs returns null.
    ASSERT_NE(logging::TLogWriterThread::Start(), nullptr);
    EXPECT_EQ(logging::TLogWriterThread::Start(), nullptr) << "one writer thread at a time";
    logging::StopLoggerModule();
    EXPECT_EQ(logging::WriterThread.load(), nullptr);
    ASSERT_FALSE(sleeps.empty());
    // The last recorded pause, 10 ms, comes after the thread has ended.
    EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(10)) << "a last pause after it ended";
}

TEST_F(LoggerTest, DestructionWaitsForPendingWrites) {
    std::vector<std::chrono::milliseconds> sleeps;
    auto logger = std::make_unique<TTavLogger>(dir_.File("p.log"));
    auto& pending = logger->PendingWrites();
    // Destruction pauses while PendingWrites is above zero. Starting at 2, each replaced sleep
    // takes one away, so exactly two 5 ms pauses are recorded.
    pending = 2;
    logging::SetLoggerSleepForTesting([&](std::chrono::milliseconds ms) {
        sleeps.push_back(ms);
        --pending; // stands for the writer thread finishing one piece of work
    });
    logger.reset();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(5))));
}

} // namespace
