#pragma once
// The text of a message in its transfer encoding, one wire line at a time.

#include "platform/file_stream.h"
#include "smtp/client_types.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

// "7bit", "8bit", "quoted-printable", "base64".
const char* TransferEncodingName(TSmtpDefaultEncoding e);

// The text of the message, converted and prepared for its transfer encoding, handed out one
// line at a time.
class TSmtpMessageText {
public:
    void PrepareText(std::string text, unsigned codePage, int wrapColumn, bool wrapText,
                     bool allow8bitChars, TSmtpDefaultEncoding defaultEncoding,
                     bool convertToCharset, bool multiByte);
    // The same for the text of `lines`, each ended by CR LF. A text that goes out as it is
    // (unconverted, unwrapped, 7bit or 8bit) is read from `lines` line by line instead of being
    // copied: `lines` must outlive the lines handed out.
    void PrepareLines(const std::vector<std::string>& lines, unsigned codePage, int wrapColumn,
                      bool wrapText, bool allow8bitChars, TSmtpDefaultEncoding defaultEncoding,
                      bool convertToCharset, bool multiByte);
    // The same for the text of a file, read while the lines are handed out: its lines are the
    // entries of `lines` above would be (a line break ends a line, one at the very end starts no
    // empty line, an empty file is one empty line), so the wire gets the same bytes. `needs`
    // says whether the text holds bytes that need encoding (NeedsEncoding over the whole file).
    // A text that must be converted, wrapped or transfer-encoded is read whole first.
    void PrepareFile(std::unique_ptr<platform::TStream> file, bool needs, unsigned codePage,
                     int wrapColumn, bool wrapText, bool allow8bitChars,
                     TSmtpDefaultEncoding defaultEncoding, bool convertToCharset, bool multiByte);
    // The next line in the effective encoding; call while Position() is not 0.
    std::string NextTextLine();
    // The same, valid until the next call.
    std::string_view NextLine();
    // Lines read in place are copied before the caller's list changes, so that a message under
    // way keeps the text it started with (its encoding was chosen for that text).
    void Detach();

    TSmtpDefaultEncoding EffectiveEncoding() const { return encoding_; }
    // 1-based position into the prepared text; 0 once every line has been handed out.
    std::size_t Position() const { return pos_; }
    const std::string& Text() const;

private:
    // A 7bit or 8bit line of `text` from the 1-based `pos`, without wrapping.
    std::string_view NextUnwrappedLine(const std::string& text, std::size_t& pos);
    std::string_view NextLineOfLines();
    // The next entry of the text: from the caller's lines, or the next line of the file. False
    // at the end.
    bool NextEntry(std::string_view& entry);
    bool NextFileLine(std::string_view& line);
    bool ReadFileChunk();
    // Whether another entry follows; may read on, and then moves `keep` to a copy.
    bool MoreEntries(std::string_view& keep);

    std::string text_;
    // Read in place: the caller's lines, the entry and byte reached in it, and a piece too long
    // for one wire line (with its CR LF) while it is cut.
    const std::vector<std::string>* lines_ = nullptr;
    std::vector<std::string> ownLines_;
    std::size_t entry_ = 0, offset_ = 0;
    std::string longPiece_;
    std::size_t longPos_ = 0;
    // Read from a file: what was read and not handed out yet (from fileAt_ on), whether the
    // file has ended, and whether any line came from it.
    std::unique_ptr<platform::TStream> file_;
    std::string fileBuf_;
    std::size_t fileAt_ = 0;
    bool fileEnded_ = false, fileLineGiven_ = false;
    // The text of `lines_` joined, made only when Text() is asked for.
    mutable std::string joined_;
    std::string line_;
    unsigned codePage_ = 0;
    bool multiByte_ = false;
    int wrapColumn_ = 76;
    bool wrapText_ = false;
    TSmtpDefaultEncoding encoding_ = TSmtpDefaultEncoding::smtpEnc7bit;
    std::size_t pos_ = 0;
};

} // namespace smtp
