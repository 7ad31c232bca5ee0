#pragma once
// Reads a platform::TStream through std::streambuf, so that the attachment encoders (which
// take a std::istream) can read files and streams handed over by event handlers.

#include "platform/file_stream.h"

#include <streambuf>

namespace smtp {

class TStreamReadBuf : public std::streambuf {
public:
    explicit TStreamReadBuf(platform::TStream& stream) : stream_(stream) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        // Keep the last byte so that one byte can always be put back.
        std::size_t keep = 0;
        if (gptr() != nullptr && gptr() > eback()) {
            const char last = gptr()[-1];
            buffer_[0] = last;
            keep = 1;
        }
        const std::size_t n = stream_.Read(buffer_ + keep, sizeof buffer_ - keep);
        setg(buffer_, buffer_ + keep, buffer_ + keep + n);
        return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        const std::int64_t unread = egptr() - gptr();
        if (dir == std::ios_base::cur) {
            // Within what is buffered: just move the read pointer.
            if (off <= unread && -off <= gptr() - eback()) {
                gbump(static_cast<int>(off));
                return pos_type(stream_.Position() - (egptr() - gptr()));
            }
            off += stream_.Position() - unread;
        } else if (dir == std::ios_base::end) {
            off += stream_.Size();
        }
        setg(buffer_, buffer_, buffer_);
        return pos_type(stream_.Seek(off, platform::SeekOrigin::Begin));
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    platform::TStream& stream_;
    // Reads this large pass the file stream's own small buffer: one system call per 64 KB.
    char buffer_[64 * 1024];
};

} // namespace smtp
