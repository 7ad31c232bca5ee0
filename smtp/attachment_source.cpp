/*
 * Reads one attached file through a std::istream so the mime encoders can pull from it. Open wraps
 * either the given stream or a newly opened file, Next returns one encoded chunk per call, and
 * Close drops the reader. Size and Next dereference reader_, so they need a prior Open.
 */
#include "smtp/attachment_source.h"

#include "mime/encodings.h"
#include "smtp/stream_buf.h"

#include <algorithm>
#include <cstring>
#include <istream>

namespace smtp {

struct AttachmentSource::Reader {
    // The member order matters: stream is initialised before buf, which reads from *stream, and
    // buf before in.
    explicit Reader(std::unique_ptr<platform::TStream> s)
        : stream(std::move(s)), buf(*stream), in(&buf) {}
    std::unique_ptr<platform::TStream> stream;
    TStreamReadBuf buf;
    std::istream in;
};

AttachmentSource::AttachmentSource() = default;
AttachmentSource::~AttachmentSource() = default;

void AttachmentSource::Open(const std::string& fileName, std::uint32_t shareFlags,
                            std::unique_ptr<platform::TStream> given) {
    if (!given)
        given = platform::TBufferedFileStream::OpenRead(fileName, shareFlags, 4096);
    reader_ = std::make_unique<Reader>(std::move(given));
}

void AttachmentSource::Close() {
    reader_.reset();
}

std::int64_t AttachmentSource::Size() const {
    return reader_->stream->Size();
}

AttachmentSource::Chunk AttachmentSource::Next(TSmtpEncoding encoding, char* buffer, int maxLen) {
    Chunk chunk;
    std::string line;
    switch (encoding) {
    case TSmtpEncoding::smtpEncodeBase64:
        // Encoded straight into the line buffer, its lines ready for the wire.
        if (static_cast<std::size_t>(maxLen) < mime::kBase64ChunkChars) {
            line = mime::Base64EncodeStreamChunk(reader_->in, chunk.more);
            break;
        }
        chunk.ready = mime::Base64EncodeStreamChunkInto(reader_->in, buffer, chunk.more);
        // The terminator at index ready needs a capacity of ready + 1.
        buffer[chunk.ready] = '\0';
        break;
    case TSmtpEncoding::smtpEncodeQP:
        // Never a "." at the start (it is encoded) nor a line break inside.
        line = mime::QpEncodeStreamLine(reader_->in, chunk.more);
        chunk.ready = line.size();
        break;
    case TSmtpEncoding::smtpEncodeNone:
        line = mime::ReadTextLine(reader_->in, chunk.more);
        break;
    }
    // The copy runs for string results (none, short Base64, QP) but not after a direct Base64
    // write, where ready is not 0 and line is empty.
    if (chunk.ready == 0 || !line.empty()) {
        const std::size_t n = std::min(line.size(), static_cast<std::size_t>(maxLen));
        std::memcpy(buffer, line.data(), n);
        buffer[n] = '\0';
    }
    return chunk;
}

} // namespace smtp
