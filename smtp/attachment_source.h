#pragma once
// One attached file as the body reads it: opened, read in chunks encoded for the wire, closed.

#include "platform/file_stream.h"
#include "smtp/data_pump.h"

#include <cstdint>
#include <memory>
#include <string>

namespace smtp {

// Transfer encoding of one attachment.
enum class TSmtpEncoding : std::uint8_t { smtpEncodeNone, smtpEncodeBase64, smtpEncodeQP };

class AttachmentSource {
public:
    AttachmentSource();
    ~AttachmentSource();

    // Reads `given` when there is one, else the file `fileName` (with the share flags).
    void Open(const std::string& fileName, std::uint32_t shareFlags,
              std::unique_ptr<platform::TStream> given);
    void Close();
    bool IsOpen() const { return reader_ != nullptr; }
    // The size of the stream being read.
    std::int64_t Size() const;

    struct Chunk {
        ReadyBytes ready = 0;
        bool more = false; // the file has more after this chunk
    };
    // The next piece of the file in `encoding`, written to `buffer` (capacity maxLen + 1,
    // zero-terminated). Base64 goes straight into the buffer when a whole chunk fits.
    Chunk Next(TSmtpEncoding encoding, char* buffer, int maxLen);

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

} // namespace smtp
