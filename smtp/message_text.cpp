// The message text: converted, its transfer encoding chosen, and handed out one wire line at a
// time. Pure: no client, no socket.
#include "smtp/message_text.h"

#include "mime/charsets.h"
#include "mime/encodings.h"
#include "platform/codepage.h"
#include "smtp/line_breaks.h"

#include <algorithm>

namespace smtp {

const char* TransferEncodingName(TSmtpDefaultEncoding e) {
    switch (e) {
    case TSmtpDefaultEncoding::smtpEnc7bit:
        return "7bit";
    case TSmtpDefaultEncoding::smtpEnc8bit:
        return "8bit";
    case TSmtpDefaultEncoding::smtpEncQuotedPrintable:
        return "quoted-printable";
    case TSmtpDefaultEncoding::smtpEncBase64:
        return "base64";
    }
    return "7bit";
}

namespace {

TSmtpDefaultEncoding ChooseEncoding(bool needs, unsigned codePage, bool allow8bitChars,
                                    TSmtpDefaultEncoding e) {
    using E = TSmtpDefaultEncoding;
    if (!needs && e == E::smtpEnc8bit)
        e = E::smtpEnc7bit;
    else if (needs && allow8bitChars && e == E::smtpEnc7bit)
        e = E::smtpEnc8bit;
    else if (needs && !allow8bitChars && (e == E::smtpEnc7bit || e == E::smtpEnc8bit))
        e = E::smtpEncQuotedPrintable;
    if ((e == E::smtpEnc7bit || e == E::smtpEnc8bit) &&
        (mime::IsSpecialCodePage(codePage) || codePage == 65000))
        e = E::smtpEncQuotedPrintable;
    return e;
}

constexpr mime::ByteSet kWrapBreaks{'\t', ' ', ',', '-', '.'};

} // namespace

void TSmtpMessageText::PrepareText(std::string text, unsigned codePage, int wrapColumn,
                                   bool wrapText, bool allow8bitChars,
                                   TSmtpDefaultEncoding defaultEncoding, bool convertToCharset,
                                   bool multiByte) {
    const unsigned local = platform::LocalCodePage();
    text_ = convertToCharset && codePage != local ? mime::ConvertCodePage(text, local, codePage)
                                                  : std::move(text);
    lines_ = nullptr;
    file_.reset();
    std::vector<std::string>().swap(ownLines_);
    joined_.clear();
    longPiece_.clear();
    codePage_ = codePage;
    multiByte_ = multiByte;
    wrapColumn_ = wrapColumn;
    wrapText_ = wrapText;
    if (text_.empty()) {
        encoding_ = TSmtpDefaultEncoding::smtpEnc7bit;
        pos_ = 0;
        return;
    }
    pos_ = 1;
    encoding_ =
        ChooseEncoding(mime::NeedsEncoding(text_), codePage, allow8bitChars, defaultEncoding);
}

void TSmtpMessageText::PrepareLines(const std::vector<std::string>& lines, unsigned codePage,
                                    int wrapColumn, bool wrapText, bool allow8bitChars,
                                    TSmtpDefaultEncoding defaultEncoding, bool convertToCharset,
                                    bool multiByte) {
    using E = TSmtpDefaultEncoding;
    const bool converted = convertToCharset && codePage != platform::LocalCodePage();
    const bool needs = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return mime::NeedsEncoding(l); });
    const E e = ChooseEncoding(needs, codePage, allow8bitChars, defaultEncoding);
    if (converted || wrapText || (multiByte && codePage != 65001) ||
        (e != E::smtpEnc7bit && e != E::smtpEnc8bit)) {
        // A line break inside an entry is a line break of the text.
        std::size_t size = 0;
        for (const std::string& line : lines)
            size += line.size() + 2;
        std::string text;
        text.reserve(size);
        for (const std::string& line : lines)
            AppendAsCrLfLines(text, line);
        PrepareText(std::move(text), codePage, wrapColumn, wrapText, allow8bitChars,
                    defaultEncoding, convertToCharset, multiByte);
        return;
    }
    text_.clear();
    joined_.clear();
    longPiece_.clear();
    std::vector<std::string>().swap(ownLines_);
    file_.reset();
    lines_ = &lines;
    entry_ = 0;
    offset_ = 0;
    codePage_ = codePage;
    multiByte_ = multiByte;
    wrapColumn_ = wrapColumn;
    wrapText_ = wrapText;
    encoding_ = lines.empty() ? E::smtpEnc7bit : e;
    pos_ = lines.empty() ? 0 : 1;
}

void TSmtpMessageText::PrepareFile(std::unique_ptr<platform::TStream> file, bool needs,
                                   unsigned codePage, int wrapColumn, bool wrapText,
                                   bool allow8bitChars, TSmtpDefaultEncoding defaultEncoding,
                                   bool convertToCharset, bool multiByte) {
    using E = TSmtpDefaultEncoding;
    file_.reset();
    fileBuf_.clear();
    fileAt_ = 0;
    fileEnded_ = false;
    fileLineGiven_ = false;
    const bool converted = convertToCharset && codePage != platform::LocalCodePage();
    const E e = ChooseEncoding(needs, codePage, allow8bitChars, defaultEncoding);
    if (converted || wrapText || (multiByte && codePage != 65001) ||
        (e != E::smtpEnc7bit && e != E::smtpEnc8bit)) {
        // Conversion, wrapping and the transfer encodings work on the whole text.
        std::vector<std::string> lines;
        file_ = std::move(file);
        for (std::string_view line; NextFileLine(line);)
            lines.emplace_back(line);
        file_.reset();
        std::string().swap(fileBuf_);
        PrepareLines(lines, codePage, wrapColumn, wrapText, allow8bitChars, defaultEncoding,
                     convertToCharset, multiByte);
        return;
    }
    // Read as the lines of a list are, one after the other.
    static const std::vector<std::string> kNoLines;
    PrepareLines(kNoLines, codePage, wrapColumn, wrapText, allow8bitChars, defaultEncoding,
                 convertToCharset, multiByte);
    file_ = std::move(file);
    encoding_ = e;
    pos_ = 1;
}

void TSmtpMessageText::Detach() {
    if (!lines_ || lines_ == &ownLines_ || pos_ == 0)
        return;
    ownLines_ = *lines_;
    lines_ = &ownLines_;
}

const std::string& TSmtpMessageText::Text() const {
    if (!lines_)
        return text_;
    // Joined afresh: the caller's list may have changed since the last call.
    joined_.clear();
    for (const std::string& line : *lines_)
        AppendAsCrLfLines(joined_, line);
    return joined_;
}

std::string TSmtpMessageText::NextTextLine() {
    return std::string(NextLine());
}

std::string_view TSmtpMessageText::NextUnwrappedLine(const std::string& text, std::size_t& pos) {
    // A line that ends within the column needs no cutting: it is the text up to its line break,
    // exactly as the wrapper would cut it, found without stepping through it character by
    // character. (A UTF-8 sequence never swallows the CR.)
    const std::size_t eol = text.find("\r\n", pos - 1);
    if (eol != std::string::npos && eol - (pos - 1) <= kMaxWireText) {
        const std::string_view line = std::string_view(text).substr(pos - 1, eol - (pos - 1));
        pos = eol + 3;
        return mime::TrimControls(line);
    }
    line_ = mime::WrapNextLine(text, "\r\n", kWrapBreaks, kMaxWireText, {}, pos, true, codePage_,
                               multiByte_);
    return mime::TrimControls(line_);
}

bool TSmtpMessageText::NextEntry(std::string_view& piece) {
    if (file_)
        return NextFileLine(piece);
    const std::vector<std::string>& lines = *lines_;
    if (entry_ >= lines.size())
        return false;
    const std::string_view text = lines[entry_];
    if (offset_ > text.size())
        offset_ = text.size();
    const std::size_t brk = FindLineBreak(text, offset_);
    if (brk == std::string_view::npos) {
        piece = text.substr(offset_);
        ++entry_;
        offset_ = 0;
    } else {
        piece = text.substr(offset_, brk - offset_);
        offset_ =
            brk + (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n' ? 2 : 1);
    }
    return true;
}

bool TSmtpMessageText::ReadFileChunk() {
    // A file is read in pieces of this size: what stays in memory is one piece and the line that
    // runs across its end, whatever the size of the file.
    constexpr std::size_t kFileChunk = 64 * 1024;
    if (fileAt_ != 0) {
        fileBuf_.erase(0, fileAt_);
        fileAt_ = 0;
    }
    const std::size_t old = fileBuf_.size();
    fileBuf_.resize(old + kFileChunk);
    const std::size_t n = file_->Read(fileBuf_.data() + old, kFileChunk);
    fileBuf_.resize(old + n);
    fileEnded_ = n == 0;
    return n != 0;
}

bool TSmtpMessageText::NextFileLine(std::string_view& line) {
    for (;;) {
        const std::string_view buf(fileBuf_);
        const std::size_t brk = FindLineBreak(buf, fileAt_);
        // A CR at the end of what was read may be the first half of a CR LF.
        if (brk != std::string_view::npos &&
            (buf[brk] != '\r' || brk + 1 < buf.size() || fileEnded_)) {
            line = buf.substr(fileAt_, brk - fileAt_);
            fileAt_ =
                brk + (buf[brk] == '\r' && brk + 1 < buf.size() && buf[brk + 1] == '\n' ? 2 : 1);
            fileLineGiven_ = true;
            return true;
        }
        if (fileEnded_) {
            // The text after the last break; a break at the very end starts no line, but an
            // empty file is one empty line, as an empty text is.
            if (fileAt_ == buf.size() && fileLineGiven_)
                return false;
            line = buf.substr(fileAt_);
            fileAt_ = buf.size();
            fileLineGiven_ = true;
            return true;
        }
        ReadFileChunk();
    }
}

bool TSmtpMessageText::MoreEntries(std::string_view& keep) {
    if (!file_)
        return entry_ < lines_->size();
    if (fileAt_ < fileBuf_.size())
        return true;
    if (fileEnded_)
        return false;
    // Reading on moves the text `keep` points into.
    line_.assign(keep);
    keep = line_;
    while (!fileEnded_ && fileAt_ == fileBuf_.size())
        ReadFileChunk();
    return fileAt_ < fileBuf_.size();
}

std::string_view TSmtpMessageText::NextLineOfLines() {
    if (longPiece_.empty()) {
        std::string_view piece;
        if (!NextEntry(piece)) {
            pos_ = 0;
            return {};
        }
        // The position counts the text as it would be joined, every break a CR LF.
        if (piece.size() <= kMaxWireText) {
            pos_ += piece.size() + 2;
            if (!MoreEntries(piece))
                pos_ = 0;
            return mime::TrimControls(piece);
        }
        longPiece_.assign(piece);
        longPiece_ += "\r\n";
        longPos_ = 1;
    }
    const std::size_t from = longPos_;
    const std::string_view line = NextUnwrappedLine(longPiece_, longPos_);
    pos_ += longPos_ - from;
    if (longPos_ > longPiece_.size()) {
        longPiece_.clear();
        std::string_view none;
        if (!MoreEntries(none))
            pos_ = 0;
    }
    return line;
}

std::string_view TSmtpMessageText::NextLine() {
    if (pos_ == 0)
        return {};
    if (lines_)
        return NextLineOfLines();
    std::string_view line;
    switch (encoding_) {
    case TSmtpDefaultEncoding::smtpEnc7bit:
    case TSmtpDefaultEncoding::smtpEnc8bit: {
        if (!wrapText_ && (!multiByte_ || codePage_ == 65001)) {
            line = NextUnwrappedLine(text_, pos_);
            break;
        }
        const std::size_t from = pos_;
        const int column = std::min(wrapColumn_, static_cast<int>(kMaxWireText));
        if (wrapText_)
            line_ = mime::WrapNextLine(text_, "\r\n", kWrapBreaks, column, {}, pos_, false,
                                       codePage_, multiByte_);
        // A run without a break opportunity still has to fit a line the server takes.
        if (!wrapText_ || line_.size() > kMaxWireText) {
            pos_ = from;
            line_ = mime::WrapNextLine(text_, "\r\n", kWrapBreaks, kMaxWireText, {}, pos_, true,
                                       codePage_, multiByte_);
        }
        line = mime::TrimControls(line_);
        break;
    }
    case TSmtpDefaultEncoding::smtpEncQuotedPrintable:
        line_ = mime::QpEncodeNext(text_, 75, {}, false, pos_, true, codePage_, false);
        line = line_;
        break;
    case TSmtpDefaultEncoding::smtpEncBase64:
        line_ = mime::Base64EncodeLine(text_, 76, pos_);
        line = line_;
        break;
    }
    if (pos_ > text_.size())
        pos_ = 0;
    return line;
}

} // namespace smtp
