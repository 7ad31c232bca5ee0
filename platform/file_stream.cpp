/*
 * Byte streams over memory and over file descriptors. TBufferedFileStream uses one buffer in one
 * of two modes: read-ahead when writing_ is false, unwritten bytes when it is true. Read, Write,
 * Seek and Size switch modes or flush first, so the descriptor's kernel offset and the logical
 * position agree before each system call. Failures become EFileStreamError, whose class-name text
 * says which operation failed. Share flags are turned into non-blocking flock locks when a file is
 * opened for reading.
 */
#include "platform/file_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// A read that fails is not the end of the file: the caller must not take what it has for
// the whole.
[[noreturn]] void RaiseReadError(int err) {
    // The message carries the strerror text, for example "Stream read error. Input/output error".
    throw EFileStreamError("EReadError", "Stream read error. " + ErrnoText(err));
}

[[noreturn]] void RaiseSeekError(int err) {
    throw EFileStreamError("ESeekError", "Stream seek error. " + ErrnoText(err));
}

[[noreturn]] void RaiseWriteError(const std::string& reason) {
    throw EFileStreamError("EWriteError",
                           "Stream write error" + (reason.empty() ? std::string() : ". " + reason));
}

// Writes every byte, retrying after interrupted or partial writes.
void WriteAll(int fd, const char* data, std::size_t count) {
    while (count > 0) {
        ssize_t n = ::write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseWriteError(ErrnoText(errno));
        }
        // A write that reports zero bytes would loop forever; it raises "Stream write error" with
        // no reason.
        if (n == 0)
            RaiseWriteError("");
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

// Share flags become advisory locks: others who lock the same file see the conflict.
int LockFor(std::uint32_t shareFlags) {
    // Only the share bits (0xF0) count. fmShareCompat and fmShareDenyNone take no lock (0), so
    // OpenRead skips flock. LOCK_NB makes a conflicting lock fail at once instead of waiting.
    switch (shareFlags & 0xF0) {
    case fmShareDenyWrite:
        // A shared lock still lets other readers that also deny writing open the file.
        return LOCK_SH | LOCK_NB;
    case fmShareExclusive:
    case fmShareDenyRead:
        return LOCK_EX | LOCK_NB;
    default:
        return 0;
    }
}

} // namespace

void TStream::Write(const void*, std::size_t count) {
    // Streams that do not override Write accept only zero-length writes.
    if (count > 0)
        RaiseWriteError("");
}

std::int64_t TStream::Size() {
    // The current position is saved and then restored, so asking for the size leaves the position
    // where it was; this relies on Seek returning the resulting absolute position.
    std::int64_t pos = Seek(0, SeekOrigin::Current);
    std::int64_t size = Seek(0, SeekOrigin::End);
    Seek(pos, SeekOrigin::Begin);
    return size;
}

// ---- TMemoryStream ----

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    if (pos_ >= data_.size())
        return 0;
    std::size_t n = std::min(count, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0)
        return;
    // Writing past the end pads the gap with zero bytes.
    if (pos_ > data_.size())
        data_.resize(pos_, '\0');
    // Up to `overlap` existing bytes are overwritten and the rest appended. For example, with data
    // "abcdef", pos 4 and "XYZ", overlap is 2, giving "abcdXYZ" and pos 7.
    std::size_t overlap = std::min(count, data_.size() - pos_);
    data_.replace(pos_, overlap, static_cast<const char*>(buffer), count);
    pos_ += count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = origin == SeekOrigin::Begin     ? 0
                        : origin == SeekOrigin::Current ? static_cast<std::int64_t>(pos_)
                                                        : static_cast<std::int64_t>(data_.size());
    std::int64_t target = base + offset;
    // Seeks before the start clamp to 0; seeks past the end are allowed and only padded on the
    // next Write.
    if (target < 0)
        target = 0;
    pos_ = static_cast<std::size_t>(target);
    return target;
}

// ---- TBufferedFileStream ----

TBufferedFileStream::TBufferedFileStream(int fd, std::string fileName, std::size_t bufferSize,
                                         bool writing)
    : fd_(fd), fileName_(std::move(fileName)), writing_(writing) {
    // A bufferSize of 0 is raised to 1, so the buffer is never empty.
    buffer_.resize(std::max<std::size_t>(bufferSize, 1));
}

std::unique_ptr<TBufferedFileStream> TBufferedFileStream::OpenRead(const std::string& fileName,
                                                                   std::uint32_t shareFlags,
                                                                   std::size_t bufferSize) {
    // The lambda always throws. Its return type only lets `return fail(...)` compile in this
    // function.
    auto fail = [&](const std::string& reason) -> std::unique_ptr<TBufferedFileStream> {
        throw EFileStreamError("EFOpenError", "Cannot open file \"" + fileName + "\". " + reason);
    };
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(ErrnoText(errno));
    struct stat st {};
    // Opening a directory read-only succeeds, so fstat catches it and reports EISDIR. If fstat
    // itself fails, the open goes ahead.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(ErrnoText(EISDIR));
    }
    if (int lock = LockFor(shareFlags)) {
        int rc;
        do
            rc = ::flock(fd, lock);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                return fail("The file is in use by another process.");
            return fail(ErrnoText(err));
        }
    }
    return std::unique_ptr<TBufferedFileStream>(
        new TBufferedFileStream(fd, fileName, bufferSize, false));
}

std::unique_ptr<TBufferedFileStream> TBufferedFileStream::Create(const std::string& fileName,
                                                                 std::size_t bufferSize) {
    // Opened read-write, so a created stream can also be read back after it switches modes. The
    // 0666 mode is narrowed by the process umask.
    int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw EFileStreamError("EFCreateError",
                               "Cannot create file \"" + fileName + "\". " + ErrnoText(errno));
    return std::unique_ptr<TBufferedFileStream>(
        new TBufferedFileStream(fd, fileName, bufferSize, true));
}

TBufferedFileStream::~TBufferedFileStream() {
    try {
        Flush();
    } catch (...) {
    }
    ::close(fd_); // also releases the advisory lock
}

void TBufferedFileStream::Flush() {
    if (!writing_ || bufLen_ == 0)
        return;
    std::size_t len = bufLen_;
    bufLen_ = 0; // a failed write is not retried at destruction
    WriteAll(fd_, buffer_.data(), len);
}

std::size_t TBufferedFileStream::Read(void* buffer, std::size_t count) {
    if (writing_) {
        Flush();
        writing_ = false;
    }
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // Bytes left from the read-ahead are served first.
        if (bufPos_ < bufLen_) {
            std::size_t n = std::min(count - done, bufLen_ - bufPos_);
            std::memcpy(out + done, buffer_.data() + bufPos_, n);
            bufPos_ += n;
            done += n;
            continue;
        }
        // Large reads bypass the buffer.
        if (count - done >= buffer_.size()) {
            ssize_t n = ::read(fd_, out + done, count - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                RaiseReadError(errno);
            // Read returns fewer than count bytes only at end of file. Errors throw instead of
            // returning a short count.
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
            continue;
        }
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseReadError(errno);
        if (n == 0)
            break;
        bufPos_ = 0;
        bufLen_ = static_cast<std::size_t>(n);
    }
    return done;
}

void TBufferedFileStream::Write(const void* buffer, std::size_t count) {
    if (!writing_) {
        // Drop the read-ahead so the file position matches the logical one.
        if (bufPos_ < bufLen_)
            ::lseek(fd_, -static_cast<off_t>(bufLen_ - bufPos_), SEEK_CUR);
        bufPos_ = bufLen_ = 0;
        writing_ = true;
    }
    const char* in = static_cast<const char*>(buffer);
    // For example, with a 65536-byte buffer holding 65000 bytes, a 1000-byte write flushes first
    // and then lands in the empty buffer. A write of 65536 or more goes straight to the
    // descriptor.
    if (bufLen_ + count > buffer_.size()) {
        Flush();
        if (count >= buffer_.size()) {
            WriteAll(fd_, in, count);
            return;
        }
    }
    std::memcpy(buffer_.data() + bufLen_, in, count);
    bufLen_ += count;
}

std::int64_t TBufferedFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    if (origin == SeekOrigin::Current && offset == 0) {
        // Asking for the position keeps the buffer.
        off_t r = ::lseek(fd_, 0, SEEK_CUR);
        if (r < 0)
            RaiseSeekError(errno);
        // The logical position is the kernel offset plus the bytes still buffered when writing, or
        // minus the unread read-ahead when reading. For example, offset 4096 with bufLen 4096 and
        // bufPos 100 gives 100.
        return writing_ ? r + static_cast<std::int64_t>(bufLen_)
                        : r - static_cast<std::int64_t>(bufLen_ - bufPos_);
    }
    if (writing_) {
        Flush();
    } else if (origin == SeekOrigin::Current) {
        // The offset is made relative to the kernel position. With 3996 bytes unread, +10 becomes
        // lseek(-3986), which lands 10 past the logical position.
        offset -= static_cast<std::int64_t>(bufLen_ - bufPos_);
    }
    if (!writing_)
        bufPos_ = bufLen_ = 0;
    int whence = origin == SeekOrigin::Begin     ? SEEK_SET
                 : origin == SeekOrigin::Current ? SEEK_CUR
                                                 : SEEK_END;
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0)
        RaiseSeekError(errno);
    return static_cast<std::int64_t>(r);
}

std::int64_t TBufferedFileStream::Size() {
    // Flushing first makes st_size include the bytes still buffered.
    if (writing_)
        Flush();
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw EFileStreamError("EReadError", "Stream size error. " + ErrnoText(errno));
    return static_cast<std::int64_t>(st.st_size);
}

} // namespace platform
