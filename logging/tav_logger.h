#pragma once
// The process logger: one TTavLogger per log file, each holding a named mutex derived from the
// file's path so that every process logging to that file finds the same mutex, and the module
// data that the program prepares at start-up and releases, in order, at its end.
//
// This program writes no lines; the module's texts and the loggers' settings are there for a
// writer, and the writer thread's stop protocol is kept for one.

#include "platform/named_mutex.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace logging {

// Module texts.
inline constexpr const char* kProcessTag = "<P:%d>";
inline constexpr const char* kThreadTag = "<T:%d>";
inline constexpr const char* kProcessThreadTag = "<P:%d;T:%d>";
inline constexpr const char* kMutexErrorFormat = "Ошибка при создании объекта \"мьютекс\": %s";
inline constexpr const char* kWriteErrorFormat =
    "Ошибка при попытке записи (%0:s) в лог \"%1:s\" строки [%2:s]: %3:s <%4:s>";
inline constexpr const char* kWriteErrorMarker = "<Ошибка при записи в лог>";
inline constexpr std::array<const char*, 7> kLevelTagTexts = {
    " [инфо]", " [ошиб]", " [сбой]", " [вним]", " [соб.]", " [отл.]", " [друг]"};
inline constexpr const char* kDefaultTimestampFormat = "dd/mm/yyyy hh:nn:ss.zzz";
inline constexpr const char* kErrorsWriterFileName = "TavLoggerErrorsWriter.log";

// Module switches.
inline std::atomic<bool> RaiseOnMutexError{false};
inline std::atomic<bool> DefaultUseMutex{true};
inline std::atomic<bool> DefaultFurtherFlag{false};
inline std::atomic<bool> ShuttingDown{false};

// A date-time format record: formats use d, m, y, h, n, s, z letters, '/' for the date separator
// and ':' for the time separator.
struct TFormatSettings {
    std::string ShortDateFormat;
    std::string LongDateFormat;
    std::string ShortTimeFormat;
    std::string LongTimeFormat;
    char DateSeparator = '/';
    char TimeSeparator = ':';
    char DecimalSeparator = '.';
};

struct TDateTimeParts {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// Writes `parts` in `format` (dd, d, mm, m, yyyy, yy, hh, h, nn, n, ss, s, zzz, z; other
// characters as they are) with the separators of `settings`.
std::string FormatDateTime(const std::string& format, const TDateTimeParts& parts,
                           const TFormatSettings& settings);

// The module's writer thread. The program starts none; a writer that does must stop it only
// through the protocol of StopLoggerModule: terminate request, wake-up event, and the thread
// clearing WriterThread as it ends.
class TLogWriterThread {
public:
    // Starts the thread and publishes it as WriterThread; nullptr when one runs already.
    static TLogWriterThread* Start();

    void Terminate();
    void WakeUp();

private:
    TLogWriterThread() = default;
    void Run();

    std::mutex lock_;
    std::condition_variable wakeUp_;
    bool woken_ = false;
    bool terminated_ = false;
};

inline std::atomic<TLogWriterThread*> WriterThread{nullptr};

class TTavLogger {
public:
    explicit TTavLogger(const std::string& fileName);
    ~TTavLogger();
    TTavLogger(const TTavLogger&) = delete;
    TTavLogger& operator=(const TTavLogger&) = delete;

    std::string FileName() const;
    // Changes the log file and, when UseMutex is on, its mutex. A bare file name is placed in
    // the executable's folder; the same path in other letter case changes nothing.
    void SetFileName(std::string name);
    bool UseMutex() const;
    // Off closes the mutex at once; on takes effect at the next SetFileName.
    void SetUseMutex(bool value);
    // The mutex name of FileName: lower case, with each of " * / : < > ? \ | made '_'.
    std::string MutexNameFor() const;
    // The named mutex of the current file, or nullptr.
    const platform::NamedMutex* MutexHandle() const;

    const std::string& TimestampFormat() const { return timestampFormat_; }
    std::atomic<std::int32_t>& PendingWrites() { return pendingWrites_; }
    // The two settings that mark the module's error writer.
    bool WritesProcessTag() const { return writesProcessTag_; }
    bool WritesThreadTag() const { return writesThreadTag_; }
    void MarkAsErrorsWriter();

private:
    mutable std::mutex fileLock_; // guards fileName_, mutexHandle_ and useMutex_
    std::mutex writeLock_;
    std::unique_ptr<platform::NamedMutex> mutexHandle_;
    std::string fileName_;
    // Settings for writing, which this program does not do.
    std::int64_t maxFileSize_ = 0;
    bool writesProcessTag_ = false;
    bool writesTimestamp_ = true;
    std::string timestampFormat_;
    bool writesLevelTag_ = true;
    bool useMutex_ = true;
    std::int32_t keptFiles_ = 2;
    bool writesThreadTag_ = false;
    std::uint8_t levels_ = 0xFF;
    std::vector<std::string> pendingLines_;
    std::int32_t lineLimit_ = 1345;
    std::int32_t bufferSize_ = 1024;
    bool furtherFlag_ = false;
    std::atomic<std::int32_t> pendingWrites_{0};
    std::vector<std::string> writtenLines_;
};

// The mutex name of a log file's path: lower case in the local code page, with each of
// " * / : < > ? \ | made '_' and every other byte kept.
std::string MutexNameOf(const std::string& fileName);

// Returns a named mutex: "Global\" + name first, then the bare name (the session's name space);
// nullptr when both fail, or an exception with kMutexErrorFormat when RaiseOnMutexError is on.
std::unique_ptr<platform::NamedMutex> CreateLogMutex(const std::string& name);

// Module data, valid between start-up and shut-down.
const std::array<std::string, 8>& LevelTags();
TTavLogger* ErrorsWriter();
const TFormatSettings* LogFormatSettings();
std::mutex* LoggerLock();

void StartLoggerModule();
void StopLoggerModule();

// Starts the module for the lifetime of the object (for main()).
class LoggerModule {
public:
    LoggerModule() { StartLoggerModule(); }
    ~LoggerModule() { StopLoggerModule(); }
    LoggerModule(const LoggerModule&) = delete;
    LoggerModule& operator=(const LoggerModule&) = delete;
};

// Test hook: replaces the sleeps of the stop protocols (nullptr restores real sleeping).
void SetLoggerSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep);

} // namespace logging
