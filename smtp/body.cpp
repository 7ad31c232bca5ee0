// The message body of TSmtpCli: prepared text, OnGetData lines and attachments, produced one
// line per call of the data pump.
#include "smtp/body.h"

#include "mime/charsets.h"
#include "mime/encodings.h"
#include "platform/codepage.h"
#include "platform/text_escape.h"
#include "smtp/headers.h"
#include "smtp/line_breaks.h"
#include "smtp/stream_buf.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace smtp {

namespace {

using mime::Trimmed;

void CopyToBuffer(char* buffer, int maxLen, std::string_view text) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(maxLen));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

bool StartsWithNoCase(const char* s, const char* prefix) {
    for (; *prefix; ++s, ++prefix) {
        const auto a = static_cast<unsigned char>(*s), b = static_cast<unsigned char>(*prefix);
        if (a == 0)
            return false;
        const auto lower = [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
        };
        if (lower(a) != lower(b))
            return false;
    }
    return true;
}

bool FileExists(const std::string& name) {
    std::error_code ec;
    const auto st = std::filesystem::status(name, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::string QuotedParameterText(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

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

// --- the message text ---------------------------------------------------------------------------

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

std::string_view TSmtpMessageText::NextLineOfLines() {
    if (longPiece_.empty()) {
        const std::vector<std::string>& lines = *lines_;
        if (entry_ >= lines.size()) {
            pos_ = 0;
            return {};
        }
        const std::string_view text = lines[entry_];
        if (offset_ > text.size())
            offset_ = text.size();
        std::string_view piece;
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
        // The position counts the text as it would be joined, every break a CR LF.
        if (piece.size() <= kMaxWireText) {
            pos_ += piece.size() + 2;
            if (entry_ >= lines.size())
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
        if (entry_ >= lines_->size())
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

// --- the client ---------------------------------------------------------------------------------

struct TSmtpCli::Attachment {
    explicit Attachment(std::unique_ptr<platform::TStream> s)
        : stream(std::move(s)), buf(*stream), in(&buf) {}
    std::unique_ptr<platform::TStream> stream;
    TStreamReadBuf buf;
    std::istream in;
};

TSmtpCli::TSmtpCli() {
    const mime::CharsetSelection sel = mime::InitialCharsetSelection();
    charSet_ = sel.charSet;
    targetCodePage_ = sel.targetCodePage;
    multiByteFlag_ = sel.multiByte;
    allow8bitChars_ = true;
    NameSocket();
}

TSmtpCli::~TSmtpCli() = default;

void TSmtpCli::SetWrapMsgMaxLineLen(int v) {
    wrapMsgMaxLineLen_ = v < 16 ? 16 : v > 1022 ? 1022 : v;
}

void TSmtpCli::SetEmailFiles(const std::vector<std::string>& files) {
    emailFiles_.clear();
    for (const std::string& f : files) {
        std::string name = Trimmed(f);
        if (name.empty())
            continue;
        if (!FileExists(name))
            throw SmtpException("File not found '" + platform::EscapeControls(name) + "'");
        emailFiles_.push_back(std::move(name));
    }
}

TSmtpShareMode TSmtpCli::ShareMode() const {
    switch (shareFlags_) {
    case platform::fmShareCompat:
        return TSmtpShareMode::smtpShareCompat;
    case platform::fmShareDenyWrite:
        return TSmtpShareMode::smtpShareDenyWrite;
    case platform::fmShareDenyRead:
        return TSmtpShareMode::smtpShareDenyRead;
    case platform::fmShareDenyNone:
        return TSmtpShareMode::smtpShareDenyNone;
    default:
        return TSmtpShareMode::smtpShareExclusive;
    }
}

void TSmtpCli::SetShareMode(TSmtpShareMode v) {
    static constexpr std::uint32_t kFlags[] = {
        platform::fmShareCompat, platform::fmShareExclusive, platform::fmShareDenyWrite,
        platform::fmShareDenyRead, platform::fmShareDenyNone};
    shareFlags_ = kFlags[static_cast<int>(v)];
}

void TSmtpCli::SetCharSet(const std::string& v) {
    mime::CharsetSelection sel{charSet_, targetCodePage_, multiByteFlag_};
    auto apply = [&] {
        charSet_ = sel.charSet;
        targetCodePage_ = sel.targetCodePage;
        multiByteFlag_ = sel.multiByte;
    };
    try {
        mime::AssignCharSet(sel, v);
    } catch (const mime::ECharsetError& e) {
        apply(); // the local code page, so that a later message still has a valid charset
        throw SmtpException(e.Message());
    }
    apply();
}

void TSmtpCli::PrepareBody() {
    inBodyText_ = true;
    currentFile_ = 0;
    bodyLineNumber_ = 0;
    fileStarted_ = false;
    CloseAttachment();

    messageText_.PrepareLines(mailMessage_, targetCodePage_, wrapMsgMaxLineLen_, wrapMessageText_,
                              allow8bitChars_, defaultEncoding_, convertToCharset_, multiByteFlag_);

    partLines_.clear();
    if (emailFiles_.empty()) {
        boundary_.clear();
        return;
    }
    boundary_ = NewBoundary();
    partLines_ = {
        "This is a multipart MIME message.",
        "",
        "--" + boundary_,
        "Content-Type: " + contentTypeText_ + "; charset=\"" + charSet_ + "\"",
        std::string("Content-Transfer-Encoding: ") +
            TransferEncodingName(messageText_.EffectiveEncoding()),
        "",
    };
}

bool TSmtpCli::MessageHas8bitData() const {
    if (TCustomSmtpClient::MessageHas8bitData())
        return true;
    if (!allow8bitChars_)
        return false;
    const auto raw = [](const std::string& s) { return mime::NeedsEncoding(s); };
    if (std::any_of(emailFiles_.begin(), emailFiles_.end(), raw))
        return true;
    // Only a 7bit or 8bit text keeps its bytes; the other encodings make them 7-bit.
    using E = TSmtpDefaultEncoding;
    return (defaultEncoding_ == E::smtpEnc7bit || defaultEncoding_ == E::smtpEnc8bit) &&
           std::any_of(mailMessage_.begin(), mailMessage_.end(), raw);
}

void TSmtpCli::NotifyHeaderLine(char* buffer, int size) {
    if (!boundary_.empty()) {
        if (StartsWithNoCase(buffer, "CONTENT-TYPE:"))
            CopyToBuffer(buffer, size - 1,
                         "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary_ + "\"");
    } else if (StartsWithNoCase(buffer, "CONTENT-TYPE: TEXT") &&
               messageText_.EffectiveEncoding() != TSmtpDefaultEncoding::smtpEnc7bit) {
        CopyToBuffer(buffer, size - 1,
                     std::string(buffer) + "\r\nContent-Transfer-Encoding: " +
                         TransferEncodingName(messageText_.EffectiveEncoding()));
    }
    TCustomSmtpClient::NotifyHeaderLine(buffer, size);
}

void TSmtpCli::NotifyGetData(int, char* buffer, int maxLen, bool& more) {
    NextBodyLine(buffer, maxLen, more);
}

void TSmtpCli::NextBodyLine(char* buffer, int maxLen, bool& more) {
    if (!partLines_.empty()) {
        CopyToBuffer(buffer, maxLen, partLines_.front());
        partLines_.erase(partLines_.begin());
        more = true;
        return;
    }
    if (inBodyText_) {
        if (messageText_.Position() != 0) {
            CopyToBuffer(buffer, maxLen, messageText_.NextLine());
            return;
        }
        ++bodyLineNumber_;
        if (OnGetData)
            OnGetData(this, bodyLineNumber_, buffer, maxLen, more);
        else
            more = false;
        if (more)
            return;
        inBodyText_ = false;
    }
    if (fileStarted_) {
        NextAttachmentLine(buffer, maxLen);
        more = true;
        return;
    }
    if (currentFile_ >= static_cast<int>(emailFiles_.size())) {
        more = false;
        return;
    }
    buffer[0] = '\0';
    StartAttachment(buffer, more);
}

void TSmtpCli::NextAttachmentLine(char* buffer, int maxLen) {
    bool fileMore = false;
    std::string line;
    if (attachment_) {
        if (measuring_ && attEncoding_ == TSmtpEncoding::smtpEncodeBase64) {
            // Counting only: the encoded size is known without reading the file.
            const std::int64_t size = attachment_->stream->Size();
            if (size > 0)
                measuredSize_ += mime::Base64EncodedSize(size) - 2;
        } else {
            switch (attEncoding_) {
            case TSmtpEncoding::smtpEncodeBase64:
                // Encoded straight into the line buffer, its lines ready for the wire.
                if (static_cast<std::size_t>(maxLen) < mime::kBase64ChunkChars) {
                    line = mime::Base64EncodeStreamChunk(attachment_->in, fileMore);
                    break;
                }
                encodedLineSize_ =
                    mime::Base64EncodeStreamChunkInto(attachment_->in, buffer, fileMore);
                buffer[encodedLineSize_] = '\0';
                break;
            case TSmtpEncoding::smtpEncodeQP:
                // Never a "." at the start (it is encoded) nor a line break inside.
                line = mime::QpEncodeStreamLine(attachment_->in, fileMore);
                encodedLineSize_ = line.size();
                break;
            case TSmtpEncoding::smtpEncodeNone:
                line = mime::ReadTextLine(attachment_->in, fileMore);
                break;
            }
        }
    }
    if (encodedLineSize_ == 0 || !line.empty())
        CopyToBuffer(buffer, maxLen, line);
    if (fileMore)
        return;
    CloseAttachment();
    fileStarted_ = false;
    ++currentFile_;
    if (currentFile_ >= static_cast<int>(emailFiles_.size()))
        QueueClosingBoundary();
}

void TSmtpCli::QueueClosingBoundary() {
    partLines_.emplace_back();
    partLines_.push_back("--" + boundary_ + "--");
}

void TSmtpCli::SkipFile(bool& more) {
    ++currentFile_;
    if (currentFile_ >= static_cast<int>(emailFiles_.size()))
        QueueClosingBoundary();
    more = true;
}

void TSmtpCli::AbortFromAttachment(bool& more) {
    more = false;
    SetLastResponse("426 Operation aborted.");
    replyCode_ = kErrAborted;
    requestError_ = kErrAborted;
    KeepFirstError();
    Abort();
}

bool TSmtpCli::AfterOpenAction(TSmtpAfterOpenFileAction action, bool& more) {
    switch (action) {
    case TSmtpAfterOpenFileAction::smtpAfterOpenFileNone:
        return false;
    case TSmtpAfterOpenFileAction::smtpAfterOpenFileNext:
        CloseAttachment();
        SkipFile(more);
        return true;
    case TSmtpAfterOpenFileAction::smtpAfterOpenFileRetry:
        CloseAttachment();
        more = true;
        return true;
    case TSmtpAfterOpenFileAction::smtpAfterOpenFileAbort:
        CloseAttachment();
        AbortFromAttachment(more);
        return true;
    }
    return false;
}

void TSmtpCli::StartAttachment(char* buffer, bool& more) {
    const int idx = currentFile_;
    const std::string fileName = emailFiles_[static_cast<std::size_t>(idx)];

    auto before = TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNone;
    if (OnBeforeFileOpen)
        OnBeforeFileOpen(this, idx, fileName, before);
    if (before == TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNext) {
        SkipFile(more);
        return;
    }
    if (before == TSmtpBeforeOpenFileAction::smtpBeforeOpenFileAbort) {
        AbortFromAttachment(more);
        return;
    }

    try {
        std::unique_ptr<platform::TStream> stream;
        if (OnFileOpen)
            OnFileOpen(this, idx, fileName, stream);
        if (!stream)
            stream = platform::TBufferedFileStream::OpenRead(fileName, shareFlags_, 4096);
        attachment_ = std::make_unique<Attachment>(std::move(stream));
        auto after = TSmtpAfterOpenFileAction::smtpAfterOpenFileNone;
        if (OnAfterFileOpen)
            OnAfterFileOpen(this, idx, fileName, nullptr, after);
        if (AfterOpenAction(after, more))
            return;
    } catch (const std::exception& e) {
        CloseAttachment();
        if (!OnAfterFileOpen)
            throw;
        auto after = TSmtpAfterOpenFileAction::smtpAfterOpenFileNone;
        OnAfterFileOpen(this, idx, fileName, &e, after);
        if (!AfterOpenAction(after, more))
            throw;
        return;
    }

    std::string shortName = fileName.substr(fileName.find_last_of('/') + 1);
    std::string contentType = mime::ContentTypeForFile(shortName);
    NotifyAttachContentType(idx, shortName, contentType);
    NotifyAttachContentTypeEh(idx, shortName, contentType);
    QueuePartHeader(shortName, contentType);
    NotifyAttachHeader(idx, shortName, partLines_);
    partLines_.emplace_back();
    fileStarted_ = true;
    more = true;
    buffer[0] = '\0';
}

void TSmtpCli::QueuePartHeader(const std::string& shortName, const std::string& contentType) {
    // Values of the part header stay on their line, like header values.
    TSmtpHeaderLines rules;
    CopyTextSettings(rules);

    const std::string plain = UnfoldValue(shortName);
    const std::string conv = rules.Converted(plain);
    std::string name;
    if (rules.MustEncode(conv)) {
        name = rules.EncodeValue(plain, conv, 63);
    } else {
        name = QuotedParameterText(conv);
        if (foldHeaders_ && name.size() + 12 > 76) {
            static constexpr mime::ByteSet kNameBreaks =
                mime::ByteSet{' '} | mime::ByteSet::Range('0', '9') |
                mime::ByteSet::Range('A', 'Z') | mime::ByteSet::Range('a', 'z');
            name = mime::FoldText(name, kNameBreaks, 63, targetCodePage_, multiByteFlag_);
        }
    }
    const char* cte = attEncoding_ == TSmtpEncoding::smtpEncodeBase64 ? "base64"
                      : attEncoding_ == TSmtpEncoding::smtpEncodeQP   ? "quoted-printable"
                                                                      : "7bit";
    partLines_.push_back("--" + boundary_);
    partLines_.push_back("Content-Type: " + UnfoldValue(contentType) + ";");
    partLines_.push_back("\tname=\"" + name + "\"");
    partLines_.push_back(std::string("Content-Transfer-Encoding: ") + cte);
    partLines_.push_back("Content-Disposition: attachment;");
    partLines_.push_back("\tfilename=\"" + name + "\"");
}

void TSmtpCli::NotifyAttachContentType(int fileNumber, std::string& fileName,
                                       std::string& contentType) {
    if (OnAttachContentType)
        OnAttachContentType(this, fileNumber, fileName, contentType);
}

void TSmtpCli::NotifyAttachContentTypeEh(int fileNumber, std::string& fileName,
                                         std::string& contentType) {
    attEncoding_ = TSmtpEncoding::smtpEncodeBase64;
    if (OnAttachContentTypeEh)
        OnAttachContentTypeEh(this, fileNumber, fileName, contentType, attEncoding_);
}

void TSmtpCli::NotifyAttachHeader(int fileNumber, const std::string& fileName,
                                  std::vector<std::string>& hdrLines) {
    if (OnAttachHeader)
        OnAttachHeader(this, fileNumber, fileName, hdrLines);
}

void TSmtpCli::CloseAttachment() {
    attachment_.reset();
}

} // namespace smtp
