// The message body of TSmtpCli: prepared text, OnGetData lines and attachments, produced one
// line per call of the data pump.
#include "smtp/body.h"

#include "mime/charsets.h"
#include "mime/encodings.h"
#include "platform/codepage.h"
#include "platform/text_escape.h"
#include "smtp/headers.h"
#include "smtp/line_breaks.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

namespace smtp {

namespace {

using mime::Trimmed;

// Writes at most maxLen bytes plus a terminator, so the buffer needs maxLen + 1 bytes; longer text
// is cut.
void CopyToBuffer(char* buffer, int maxLen, std::string_view text) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(maxLen));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Compares only ASCII letters without regard to case. It returns false when s ends before the
// prefix; for example, "content-type: text/plain" matches "CONTENT-TYPE: TEXT".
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
    // A status error counts as a missing file, and a directory is refused.
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// Makes the text fit inside a quoted parameter: a"b\c becomes a\"b\\c.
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

// --- the client ---------------------------------------------------------------------------------

TSmtpCli::TSmtpCli() {
    const mime::CharsetSelection sel = mime::InitialCharsetSelection();
    text_.charSet = sel.charSet;
    text_.targetCodePage = sel.targetCodePage;
    text_.multiByte = sel.multiByte;
    text_.allow8bitChars = true;
    NameSocket();
}

TSmtpCli::~TSmtpCli() = default;

void TSmtpCli::SetWrapMsgMaxLineLen(int v) {
    // The value is clamped to the range 16 to 1022: 10 becomes 16 and 5000 becomes 1022.
    wrapMsgMaxLineLen_ = v < 16 ? 16 : v > 1022 ? 1022 : v;
}

void TSmtpCli::SetEmailFiles(const std::vector<std::string>& files) {
    // The list is cleared first, so a missing file throws and leaves only the names accepted
    // before it. Blank entries are skipped.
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
    // Flags outside the four listed cases, fmShareExclusive among them, map to exclusive.
    default:
        return TSmtpShareMode::smtpShareExclusive;
    }
}

void TSmtpCli::SetShareMode(TSmtpShareMode v) {
    static constexpr std::uint32_t kFlags[] = {
        platform::fmShareCompat, platform::fmShareExclusive, platform::fmShareDenyWrite,
        platform::fmShareDenyRead, platform::fmShareDenyNone};
    // The enum's numeric value indexes the table, so the enum must run from 0 to 4 in the table's
    // order.
    shareFlags_ = kFlags[static_cast<int>(v)];
}

void TSmtpCli::SetCharSet(const std::string& v) {
    // The selection starts from the current settings and is committed by apply only after
    // AssignCharSet returns.
    mime::CharsetSelection sel{text_.charSet, text_.targetCodePage, text_.multiByte};
    auto apply = [&] {
        text_.charSet = sel.charSet;
        text_.targetCodePage = sel.targetCodePage;
        text_.multiByte = sel.multiByte;
    };
    try {
        mime::AssignCharSet(sel, v);
    } catch (const mime::ECharsetError& e) {
        apply(); // the local code page, so that a later message still has a valid charset
        throw SmtpException(e.Message());
    }
    apply();
}

// Resets all body-reading state. It must run before the data pump first calls NextBodyLine, and it
// closes any attachment left open.
void TSmtpCli::PrepareBody() {
    inBodyText_ = true;
    currentFile_ = 0;
    bodyLineNumber_ = 0;
    fileStarted_ = false;
    CloseAttachment();

    if (mailMessageFile_.empty())
        messageText_.PrepareLines(mailMessage_, text_.targetCodePage, wrapMsgMaxLineLen_,
                                  wrapMessageText_, text_.allow8bitChars, text_.defaultEncoding,
                                  text_.convertToCharset, text_.multiByte);
    else
        messageText_.PrepareFile(OpenMessageFile(), fileNeedsEncoding_, text_.targetCodePage,
                                 wrapMsgMaxLineLen_, wrapMessageText_, text_.allow8bitChars,
                                 text_.defaultEncoding, text_.convertToCharset, text_.multiByte);

    partLines_.clear();
    // Without attachments there is no boundary, so NotifyHeaderLine does not rewrite Content-Type
    // to multipart.
    if (emailFiles_.empty()) {
        boundary_.clear();
        return;
    }
    boundary_ = NewBoundary();
    // The preamble and the text part's header are queued, so NextBodyLine sends them ahead of the
    // message text.
    partLines_ = {
        "This is a multipart MIME message.",
        "",
        "--" + boundary_,
        "Content-Type: " + header_.contentTypeText + "; charset=\"" + text_.charSet + "\"",
        std::string("Content-Transfer-Encoding: ") +
            TransferEncodingName(messageText_.EffectiveEncoding()),
        "",
    };
}

bool TSmtpCli::MessageHas8bitData() const {
    if (TCustomSmtpClient::MessageHas8bitData())
        return true;
    if (!text_.allow8bitChars)
        return false;
    const auto raw = [](const std::string& s) { return mime::NeedsEncoding(s); };
    if (std::any_of(emailFiles_.begin(), emailFiles_.end(), raw))
        return true;
    // Only a 7bit or 8bit text keeps its bytes; the other encodings make them 7-bit.
    using E = TSmtpDefaultEncoding;
    // The message text is checked from its inline lines or from the flag that SetMailMessageFile
    // computed.
    return (text_.defaultEncoding == E::smtpEnc7bit || text_.defaultEncoding == E::smtpEnc8bit) &&
           (mailMessageFile_.empty() ? std::any_of(mailMessage_.begin(), mailMessage_.end(), raw)
                                     : fileNeedsEncoding_);
}

std::unique_ptr<platform::TStream> TSmtpCli::OpenMessageFile() const {
    try {
        // Read errors become SmtpException.
        return platform::TBufferedFileStream::OpenRead(mailMessageFile_, shareFlags_, 64 * 1024);
    } catch (const platform::Exception& e) {
        throw SmtpException(std::string("Cannot read the message text: ") + e.what());
    }
}

void TSmtpCli::SetMailMessageFile(const std::string& fileName) {
    // The prepared text is detached from any earlier file before the name changes.
    messageText_.Detach();
    if (fileName.empty()) {
        mailMessageFile_.clear();
        fileNeedsEncoding_ = false;
        return;
    }
    // The encoding is announced (MAIL FROM's BODY, the header) before the first line goes out.
    const std::string previous = std::exchange(mailMessageFile_, fileName);
    bool needs = false;
    try {
        std::unique_ptr<platform::TStream> file = OpenMessageFile();
        std::string chunk(64 * 1024, '\0');
        // The scan stops at the first chunk that needs encoding, or at end of file.
        for (std::size_t n; !needs && (n = file->Read(chunk.data(), chunk.size())) != 0;)
            needs = mime::NeedsEncoding(std::string_view(chunk.data(), n));
    } catch (const platform::Exception& e) {
        // On failure the earlier file name is restored, and fileNeedsEncoding_ keeps its earlier
        // value.
        mailMessageFile_ = previous;
        // OpenMessageFile already throws an SmtpException, which this handler catches too; it is
        // passed on rather than wrapped a second time.
        if (dynamic_cast<const SmtpException*>(&e))
            throw;
        throw SmtpException(std::string("Cannot read the message text: ") + e.what());
    }
    fileNeedsEncoding_ = needs;
}

void TSmtpCli::NotifyHeaderLine(char* buffer, int size) {
    if (!boundary_.empty()) {
        // With attachments, the Content-Type line is replaced by multipart/mixed with the
        // boundary. Passing size - 1 keeps the text and its terminator within size bytes.
        if (StartsWithNoCase(buffer, "CONTENT-TYPE:"))
            CopyToBuffer(buffer, size - 1,
                         "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary_ + "\"");
    } else if (StartsWithNoCase(buffer, "CONTENT-TYPE: TEXT") &&
               messageText_.EffectiveEncoding() != TSmtpDefaultEncoding::smtpEnc7bit) {
        // A single text part that is not 7bit gets its Content-Transfer-Encoding line appended to
        // the Content-Type line.
        CopyToBuffer(buffer, size - 1,
                     std::string(buffer) + "\r\nContent-Transfer-Encoding: " +
                         TransferEncodingName(messageText_.EffectiveEncoding()));
    }
    // The base class sees the rewritten line.
    TCustomSmtpClient::NotifyHeaderLine(buffer, size);
}

ReadyBytes TSmtpCli::NotifyGetData(int, char* buffer, int maxLen, bool& more) {
    return NextBodyLine(buffer, maxLen, more);
}

// Gives out, in order, the queued part lines, the prepared text, the OnGetData lines and then the
// attachments. It returns 0 when the buffer holds a zero-terminated line, or the byte count of a
// Base64 chunk written straight into the buffer.
ReadyBytes TSmtpCli::NextBodyLine(char* buffer, int maxLen, bool& more) {
    if (!partLines_.empty()) {
        CopyToBuffer(buffer, maxLen, partLines_.front());
        partLines_.erase(partLines_.begin());
        more = true;
        return 0;
    }
    if (inBodyText_) {
        if (messageText_.Position() != 0) {
            CopyToBuffer(buffer, maxLen, messageText_.NextLine());
            return 0;
        }
        // OnGetData counts lines from 1. The handler sets more to true to give another line.
        ++bodyLineNumber_;
        if (OnGetData)
            OnGetData(this, bodyLineNumber_, buffer, maxLen, more);
        else
            more = false;
        if (more)
            return 0;
        inBodyText_ = false;
    }
    if (fileStarted_) {
        more = true;
        return NextAttachmentLine(buffer, maxLen);
    }
    // A closing boundary queued by the last file is already in partLines_, so it goes out before
    // this end is reached.
    if (currentFile_ >= static_cast<int>(emailFiles_.size())) {
        more = false;
        return 0;
    }
    // The buffer is cleared because StartAttachment may return without writing it, for example
    // when it skips or aborts.
    buffer[0] = '\0';
    StartAttachment(buffer, more);
    return 0;
}

ReadyBytes TSmtpCli::NextAttachmentLine(char* buffer, int maxLen) {
    AttachmentSource::Chunk chunk;
    // While the body is only being measured, a Base64 attachment is not read: its encoded size
    // comes from the stream size.
    if (attachment_.IsOpen() && !(Measuring() && attEncoding_ == TSmtpEncoding::smtpEncodeBase64)) {
        chunk = attachment_.Next(attEncoding_, buffer, maxLen);
    } else {
        if (attachment_.IsOpen()) {
            // Counting only: the encoded size is known without reading the file.
            const std::int64_t size = attachment_.Size();
            if (size > 0)
                AddMeasuredSize(mime::Base64EncodedSize(size) - 2);
        }
        buffer[0] = '\0';
    }
    // After the last chunk the file is closed and the index advanced, but that chunk is still
    // returned. After the last file, the closing boundary is queued.
    if (chunk.more)
        return chunk.ready;
    CloseAttachment();
    fileStarted_ = false;
    ++currentFile_;
    if (currentFile_ >= static_cast<int>(emailFiles_.size()))
        QueueClosingBoundary();
    return chunk.ready;
}

void TSmtpCli::QueueClosingBoundary() {
    // The empty line comes before the closing delimiter "--boundary--".
    partLines_.emplace_back();
    partLines_.push_back("--" + boundary_ + "--");
}

// A skipped file counts as done. more stays true so the pump calls again and the closing boundary
// still goes out.
void TSmtpCli::SkipFile(bool& more) {
    ++currentFile_;
    if (currentFile_ >= static_cast<int>(emailFiles_.size()))
        QueueClosingBoundary();
    more = true;
}

void TSmtpCli::AbortFromAttachment(bool& more) {
    more = false;
    // The reply code and the request error both carry kErrAborted before Abort runs.
    SetLastResponse("426 Operation aborted.");
    replyCode_ = kErrAborted;
    requestError_ = kErrAborted;
    KeepFirstError();
    Abort();
}

// Returns true when the action dealt with the file. Retry leaves currentFile_ and fileStarted_
// unchanged, so the next call opens the same file again.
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
    // OnBeforeFileOpen may skip or abort before anything is opened.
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
        // A stream from OnFileOpen is used in place of opening the file.
        if (OnFileOpen)
            OnFileOpen(this, idx, fileName, stream);
        attachment_.Open(fileName, shareFlags_, std::move(stream));
        auto after = TSmtpAfterOpenFileAction::smtpAfterOpenFileNone;
        if (OnAfterFileOpen)
            OnAfterFileOpen(this, idx, fileName, nullptr, after);
        if (AfterOpenAction(after, more))
            return;
    } catch (const std::exception& e) {
        CloseAttachment();
        // Without OnAfterFileOpen, or when it answers None, the error propagates.
        if (!OnAfterFileOpen)
            throw;
        auto after = TSmtpAfterOpenFileAction::smtpAfterOpenFileNone;
        OnAfterFileOpen(this, idx, fileName, &e, after);
        if (!AfterOpenAction(after, more))
            throw;
        return;
    }

    // When there is no '/', npos + 1 wraps to 0, so the whole name is kept.
    std::string shortName = fileName.substr(fileName.find_last_of('/') + 1);
    std::string contentType = mime::ContentTypeForFile(shortName);
    // The content-type hooks run before the part header is queued, because the header uses the
    // name, the type and attEncoding_ that they may change.
    NotifyAttachContentType(idx, shortName, contentType);
    NotifyAttachContentTypeEh(idx, shortName, contentType);
    QueuePartHeader(shortName, contentType);
    NotifyAttachHeader(idx, shortName, partLines_);
    // The blank line ends the part header.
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
    // A name that needs encoding becomes an encoded value of at most 63 characters. Otherwise it
    // is quoted, and folded when the filename line would pass 76 characters; the 12 covers the
    // tab, "filename=" and the two quotes.
    if (rules.MustEncode(conv)) {
        name = rules.EncodeValue(plain, conv, 63);
    } else {
        name = QuotedParameterText(conv);
        if (header_.foldHeaders && name.size() + 12 > 76) {
            static constexpr mime::ByteSet kNameBreaks =
                mime::ByteSet{' '} | mime::ByteSet::Range('0', '9') |
                mime::ByteSet::Range('A', 'Z') | mime::ByteSet::Range('a', 'z');
            name = mime::FoldText(name, kNameBreaks, 63, text_.targetCodePage, text_.multiByte);
        }
    }
    // smtpEncodeNone is announced as "7bit".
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
    // Each file starts as Base64 before OnAttachContentTypeEh may choose another encoding.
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
    attachment_.Close();
}

} // namespace smtp
