#pragma once
// Files as byte streams: a readable, seekable stream interface, and a buffered file stream that
// opens with Windows-style share flags (mapped to advisory locks) or creates a file anew.

#include "platform/exception.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Share flags of a file-open call, as stored by the client.
constexpr std::uint32_t fmShareCompat = 0x00;
constexpr std::uint32_t fmShareExclusive = 0x10;
constexpr std::uint32_t fmShareDenyWrite = 0x20;
constexpr std::uint32_t fmShareDenyRead = 0x30;
constexpr std::uint32_t fmShareDenyNone = 0x40;

// Errors of file streams; the class names say which operation failed.
class EFileStreamError : public Exception {
public:
    EFileStreamError(std::string className, std::string message)
        : Exception(std::move(message)), className_(std::move(className)) {}
    std::string ClassName() const override { return className_; }

private:
    std::string className_;
};

enum class SeekOrigin { Begin, Current, End };

// A byte stream; reading returns 0 at the end. File streams raise EFileStreamError ("EReadError",
// "ESeekError") when reading, seeking or asking the size fails.
class TStream {
public:
    virtual ~TStream() = default;
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Raises EFileStreamError "EWriteError" when the bytes cannot all be written.
    virtual void Write(const void* buffer, std::size_t count);
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    std::int64_t Position() { return Seek(0, SeekOrigin::Current); }
    virtual std::int64_t Size();
    // Writes out what is buffered; raises "EWriteError". Unbuffered streams have nothing to do.
    virtual void Flush() {}
};

// Bytes held in memory (tests, and streams handed over by event handlers).
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : data_(std::move(data)) {}
    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    const std::string& Data() const { return data_; }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

class TBufferedFileStream : public TStream {
public:
    // Opens an existing file for reading with the share flags above; raises EFileStreamError
    // "EFOpenError" ("Cannot open file \"<name>\". <reason>") when it cannot.
    static std::unique_ptr<TBufferedFileStream>
    OpenRead(const std::string& fileName, std::uint32_t shareFlags, std::size_t bufferSize = 4096);
    // Creates the file anew (an existing one is emptied) for writing; raises EFileStreamError
    // "EFCreateError" ("Cannot create file \"<name>\". <reason>") when it cannot.
    static std::unique_ptr<TBufferedFileStream> Create(const std::string& fileName,
                                                       std::size_t bufferSize = 65536);
    ~TBufferedFileStream() override; // flushes; errors at this point are dropped

    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override;
    void Flush() override;
    const std::string& FileName() const { return fileName_; }

private:
    TBufferedFileStream(int fd, std::string fileName, std::size_t bufferSize, bool writing);
    int fd_;
    std::string fileName_;
    std::string buffer_;
    std::size_t bufPos_ = 0, bufLen_ = 0; // read window
    bool writing_;
};

} // namespace platform
