/*
 * Implements the logger module: process-wide data, per-file loggers that pair a path with a named
 * mutex, a date-time formatter, and a writer thread with a stop handshake. StartLoggerModule fills
 * the level tags and creates the errors writer in the temp folder, the format settings and the
 * logger lock. The accessors hand these out until StopLoggerModule resets them, so outside that
 * window they give nullptr or empty tags. Shutting down first asks any published writer thread to
 * end and polls until it clears WriterThread, then frees the module data. Every wait goes through
 * Sleep, which a test can replace.
 */
#include "logging/tav_logger.h"

#include "platform/codepage.h"
#include "platform/exception.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <thread>

namespace logging {

namespace {

// The poll interval of the stop loops, and the extra pause after WriterThread is cleared and
// before module data is freed.
constexpr std::chrono::milliseconds kPollStep{5};
constexpr std::chrono::milliseconds kAfterThreadEnd{10};

// Slot 0 of levelTags stays empty and slots 1 to 7 take kLevelTagTexts; the other members are heap
// objects that are null while the module is stopped.
struct ModuleData {
    std::array<std::string, 8> levelTags;
    std::unique_ptr<TTavLogger> errorsWriter;
    std::unique_ptr<TFormatSettings> formatSettings;
    std::unique_ptr<std::mutex> loggerLock;
};

ModuleData g_module;

std::mutex g_sleepLock;
std::function<void(std::chrono::milliseconds)> g_sleep;

// Copies the hook under g_sleepLock and calls it outside the lock, so a hook that itself sleeps or
// resets the hook does not block on g_sleepLock.
void Sleep(std::chrono::milliseconds ms) {
    std::function<void(std::chrono::milliseconds)> hook;
    {
        std::lock_guard<std::mutex> guard(g_sleepLock);
        hook = g_sleep;
    }
    if (hook)
        hook(ms);
    else
        std::this_thread::sleep_for(ms);
}

// Zero-fills on the left up to width but never truncates: Pad(7, 2) gives "07", while Pad(2024, 2)
// stays "2024".
std::string Pad(int value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits;
}

} // namespace

std::string MutexNameOf(const std::string& fileName) {
    std::string name = platform::AnsiLowerCase(fileName);
    for (char& c : name) {
        // The nul test is needed because strchr matches the set's terminator for c == '\0', which
        // would otherwise turn an embedded zero byte into '_'.
        if (c != '\0' && std::strchr("\"*/:<>?\\|", c) != nullptr)
            c = '_';
    }
    return name;
}

std::string FormatDateTime(const std::string& format, const TDateTimeParts& parts,
                           const TFormatSettings& settings) {
    std::string out;
    std::size_t i = 0;
    // The format is consumed in runs of one repeated character, with letters matched
    // case-insensitively; "Dd" is two runs of one, so it prints the day twice, unpadded.
    while (i < format.size()) {
        char c = format[i];
        char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::size_t run = 1;
        while (i + run < format.size() && format[i + run] == c)
            ++run;
        switch (lower) {
        case 'd':
            out += Pad(parts.Day, run >= 2 ? 2 : 1);
            break;
        case 'm':
            out += Pad(parts.Month, run >= 2 ? 2 : 1);
            break;
        case 'y':
            // A run of three or more y's gives four digits and a shorter run gives Year % 100, so
            // Year 2024 with "yy" gives "24"; "zz" prints milliseconds unpadded, like "z".
            out += run >= 3 ? Pad(parts.Year, 4) : Pad(parts.Year % 100, 2);
            break;
        case 'h':
            out += Pad(parts.Hour, run >= 2 ? 2 : 1);
            break;
        case 'n':
            out += Pad(parts.Minute, run >= 2 ? 2 : 1);
            break;
        case 's':
            out += Pad(parts.Second, run >= 2 ? 2 : 1);
            break;
        case 'z':
            out += Pad(parts.Millisecond, run >= 3 ? 3 : 1);
            break;
        // Each '/' or ':' in the run becomes the settings' separator; any other character, unknown
        // letters included, is copied run for run.
        case '/':
            out.append(run, settings.DateSeparator);
            break;
        case ':':
            out.append(run, settings.TimeSeparator);
            break;
        default:
            out.append(run, c);
            break;
        }
        i += run;
    }
    return out;
}

TLogWriterThread* TLogWriterThread::Start() {
    auto owned = std::unique_ptr<TLogWriterThread>(new TLogWriterThread());
    TLogWriterThread* expected = nullptr;
    // The compare-exchange publishes only one thread; if one is already set, the new object is
    // freed by the unique_ptr and nullptr is returned.
    if (!WriterThread.compare_exchange_strong(expected, owned.get()))
        return nullptr;
    TLogWriterThread* thread = owned.get();
    // The detached thread owns the object through its lambda capture, so the object is freed when
    // Run returns.
    std::thread([self = std::move(owned)] { self->Run(); }).detach();
    return thread;
}

void TLogWriterThread::Terminate() {
    std::lock_guard<std::mutex> guard(lock_);
    // This only sets the flag; Run notices it after its next wake-up, so a WakeUp call must
    // follow, as in StopLoggerModule.
    terminated_ = true;
}

void TLogWriterThread::WakeUp() {
    // Notifying under the lock: once it is released, the thread may end and free this object.
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
    wakeUp_.notify_one();
}

void TLogWriterThread::Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // The predicate guards against spurious wake-ups and catches a WakeUp that arrived before
        // the wait; resetting woken_ consumes one wake-up per round.
        wakeUp_.wait(guard, [this] { return woken_; });
        woken_ = false;
        if (terminated_)
            break;
    }
    // The last thing the thread does with module data: the shut-down polls for it.
    WriterThread.store(nullptr);
}

TTavLogger::TTavLogger(const std::string& fileName) {
    maxFileSize_ = 1048576;
    timestampFormat_ = kDefaultTimestampFormat;
    // useMutex_ is read before SetFileName runs, so the first file gets a mutex only when
    // DefaultUseMutex is on.
    useMutex_ = DefaultUseMutex.load();
    SetFileName(fileName);
    writesTimestamp_ = true;
    writesLevelTag_ = true;
    keptFiles_ = 2;
    levels_ = 0xFF;
    lineLimit_ = 1345;
    bufferSize_ = 1024;
    furtherFlag_ = DefaultFurtherFlag.load();
}

TTavLogger::~TTavLogger() {
    // Wakes any published writer and polls until no writes are pending, with no timeout; then
    // switching the mutex off releases the named mutex.
    if (pendingWrites_.load() > 0) {
        if (TLogWriterThread* writer = WriterThread.load())
            writer->WakeUp();
        while (pendingWrites_.load() > 0)
            Sleep(kPollStep);
    }
    SetUseMutex(false);
}

std::string TTavLogger::FileName() const {
    std::lock_guard<std::mutex> guard(fileLock_);
    return fileName_;
}

void TTavLogger::SetFileName(std::string name) {
    std::lock_guard<std::mutex> guard(fileLock_);
    // An empty name keeps the current file.
    if (name.empty())
        return;
    if (name.find('/') == std::string::npos)
        name = platform::ExecutableFolder() + name;
    // A logger that should hold a mutex but holds none goes on, so that the same name again
    // retries the mutex.
    if ((mutexHandle_ || !useMutex_) &&
        platform::AnsiLowerCase(name) == platform::AnsiLowerCase(fileName_))
        return;
    // The old mutex is released before the new one is opened; if the open fails, mutexHandle_
    // stays null and the same name passed later retries.
    mutexHandle_.reset();
    fileName_ = std::move(name);
    if (useMutex_)
        mutexHandle_ = CreateLogMutex(MutexNameOf(fileName_));
}

bool TTavLogger::UseMutex() const {
    std::lock_guard<std::mutex> guard(fileLock_);
    return useMutex_;
}

void TTavLogger::SetUseMutex(bool value) {
    std::lock_guard<std::mutex> guard(fileLock_);
    useMutex_ = value;
    // Switching on creates no mutex here; SetFileName does.
    if (!value)
        mutexHandle_.reset();
}

std::string TTavLogger::MutexNameFor() const {
    std::lock_guard<std::mutex> guard(fileLock_);
    return MutexNameOf(fileName_);
}

const platform::NamedMutex* TTavLogger::MutexHandle() const {
    std::lock_guard<std::mutex> guard(fileLock_);
    return mutexHandle_.get();
}

void TTavLogger::MarkAsErrorsWriter() {
    writesProcessTag_ = true;
    writesThreadTag_ = true;
}

std::unique_ptr<platform::NamedMutex> CreateLogMutex(const std::string& name) {
    if (auto global = platform::NamedMutex::Open("Global\\" + name))
        return global;
    if (auto session = platform::NamedMutex::Open(name))
        return session;
    if (RaiseOnMutexError.load()) {
        std::string text = kMutexErrorFormat;
        // The errno left by the failed opens replaces the format's %s.
        text.replace(text.find("%s"), 2, std::strerror(errno));
        throw platform::Exception(text);
    }
    return nullptr;
}

const std::array<std::string, 8>& LevelTags() {
    return g_module.levelTags;
}

TTavLogger* ErrorsWriter() {
    return g_module.errorsWriter.get();
}

const TFormatSettings* LogFormatSettings() {
    return g_module.formatSettings.get();
}

std::mutex* LoggerLock() {
    return g_module.loggerLock.get();
}

void StartLoggerModule() {
    // ShuttingDown is cleared first so that the module can start again after StopLoggerModule.
    ShuttingDown = false;
    g_module.levelTags[0].clear();
    for (std::size_t i = 0; i < kLevelTagTexts.size(); ++i)
        g_module.levelTags[i + 1] = kLevelTagTexts[i];

    g_module.errorsWriter =
        std::make_unique<TTavLogger>(platform::TempFolder() + kErrorsWriterFileName);
    g_module.errorsWriter->MarkAsErrorsWriter();

    auto settings = std::make_unique<TFormatSettings>();
    settings->ShortDateFormat = "dd/mm/yyyy";
    settings->LongDateFormat = "dd/mm/yyyy";
    settings->ShortTimeFormat = "hh:nn:ss.zzz";
    settings->LongTimeFormat = "hh:nn:ss.zzz";
    // With '.' as the date separator, "dd/mm" and Day 5, Month 3 give "05.03".
    settings->DateSeparator = '.';
    settings->TimeSeparator = ':';
    settings->DecimalSeparator = '.';
    g_module.formatSettings = std::move(settings);

    g_module.loggerLock = std::make_unique<std::mutex>();
}

void StopLoggerModule() {
    // Module data is freed only after the writer thread has cleared WriterThread and the extra
    // pause has passed; neither wait has a timeout.
    ShuttingDown = true;
    if (TLogWriterThread* writer = WriterThread.load()) {
        writer->Terminate();
        writer->WakeUp();
        while (WriterThread.load() != nullptr)
            Sleep(kPollStep);
        Sleep(kAfterThreadEnd);
    }
    g_module.loggerLock.reset();
    g_module.errorsWriter.reset();
    g_module.formatSettings.reset();
    for (std::string& tag : g_module.levelTags)
        tag.clear();
}

// Passing an empty function restores real sleeping, since Sleep checks whether the hook is empty.
void SetLoggerSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
    std::lock_guard<std::mutex> guard(g_sleepLock);
    g_sleep = std::move(sleep);
}

} // namespace logging
