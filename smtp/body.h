#pragma once
// The message body of the TSmtpCli family: the text of MailMessage in its transfer encoding,
// lines from OnGetData, and a multipart/mixed message with one part per attached file.

#include "platform/file_stream.h"
#include "smtp/client_core.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace smtp {

// Transfer encoding of one attachment.
enum class TSmtpEncoding : std::uint8_t { smtpEncodeNone, smtpEncodeBase64, smtpEncodeQP };

enum class TSmtpShareMode : std::uint8_t {
    smtpShareCompat,
    smtpShareExclusive,
    smtpShareDenyWrite,
    smtpShareDenyRead,
    smtpShareDenyNone,
};

enum class TSmtpBeforeOpenFileAction : std::uint8_t {
    smtpBeforeOpenFileNone,
    smtpBeforeOpenFileNext,
    smtpBeforeOpenFileAbort,
};

enum class TSmtpAfterOpenFileAction : std::uint8_t {
    smtpAfterOpenFileNone,
    smtpAfterOpenFileNext,
    smtpAfterOpenFileRetry,
    smtpAfterOpenFileAbort,
};

// "7bit", "8bit", "quoted-printable", "base64".
const char* TransferEncodingName(TSmtpDefaultEncoding e);

using TSmtpBeforeFileOpenEvent =
    std::function<void(TCustomSmtpClient* Sender, int Idx, const std::string& FileName,
                       TSmtpBeforeOpenFileAction& Action)>;
// A stream put into Stream is read instead of the file; the client then owns it.
using TSmtpFileOpenEvent =
    std::function<void(TCustomSmtpClient* Sender, int Idx, const std::string& FileName,
                       std::unique_ptr<platform::TStream>& Stream)>;
// E is the error of opening the file, or nullptr when it opened.
using TSmtpAfterFileOpenEvent =
    std::function<void(TCustomSmtpClient* Sender, int Idx, const std::string& FileName,
                       const std::exception* E, TSmtpAfterOpenFileAction& Action)>;
using TSmtpAttachContentTypeEvent = std::function<void(
    TCustomSmtpClient* Sender, int FileNumber, std::string& FileName, std::string& ContentType)>;
using TSmtpAttachContentTypeEhEvent =
    std::function<void(TCustomSmtpClient* Sender, int FileNumber, std::string& FileName,
                       std::string& ContentType, TSmtpEncoding& AttEncoding)>;
using TSmtpAttachHeaderEvent =
    std::function<void(TCustomSmtpClient* Sender, int FileNumber, const std::string& FileName,
                       std::vector<std::string>& HdrLines)>;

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

    std::string text_;
    // Read in place: the caller's lines, the entry and byte reached in it, and a piece too long
    // for one wire line (with its CR LF) while it is cut.
    const std::vector<std::string>* lines_ = nullptr;
    std::vector<std::string> ownLines_;
    std::size_t entry_ = 0, offset_ = 0;
    std::string longPiece_;
    std::size_t longPos_ = 0;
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

class TSmtpCli : public TCustomSmtpClient {
public:
    TSmtpCli();
    ~TSmtpCli() override;

    std::string ClassName() const override { return "TSmtpCli"; }

    // The message text, one entry per line, in the local code page.
    const std::vector<std::string>& MailMessage() const { return mailMessage_; }
    std::vector<std::string>& MailMessageList() {
        messageText_.Detach();
        return mailMessage_;
    }
    void SetMailMessage(std::vector<std::string> v) {
        messageText_.Detach();
        mailMessage_ = std::move(v);
    }
    // Wrap column of WrapMessageText; assignments are clamped to 16..1022.
    int WrapMsgMaxLineLen() const { return wrapMsgMaxLineLen_; }
    void SetWrapMsgMaxLineLen(int v);
    bool WrapMessageText() const { return wrapMessageText_; }
    void SetWrapMessageText(bool v) { wrapMessageText_ = v; }
    // Files to attach: names are trimmed, empty ones skipped, and each must exist (else
    // SmtpException "File not found '<name>'"; the names before it stay).
    const std::vector<std::string>& EmailFiles() const { return emailFiles_; }
    void SetEmailFiles(const std::vector<std::string>& files);
    TSmtpShareMode ShareMode() const;
    void SetShareMode(TSmtpShareMode v);
    std::uint32_t ShareFlags() const { return shareFlags_; }
    // Charset of the message; an unknown name leaves the local code page and raises
    // SmtpException "Charset \"<name>\" is not supported".
    void SetCharSet(const std::string& v);

    const TSmtpMessageText& MessageText() const { return messageText_; }
    const std::string& Boundary() const { return boundary_; }
    TSmtpEncoding AttEncoding() const { return attEncoding_; }

    TSmtpBeforeFileOpenEvent OnBeforeFileOpen;
    TSmtpFileOpenEvent OnFileOpen;
    TSmtpAfterFileOpenEvent OnAfterFileOpen;
    TSmtpAttachContentTypeEvent OnAttachContentType;
    TSmtpAttachContentTypeEhEvent OnAttachContentTypeEh;
    TSmtpAttachHeaderEvent OnAttachHeader;

protected:
    // The body source of the pump (the pump's line number is not used).
    void NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more) override;
    // Rewrites the Content-Type line for a multipart message or adds the transfer encoding of
    // the text, then fires OnHeaderLine.
    void NotifyHeaderLine(char* buffer, int size) override;
    void CloseAttachment() override;

    virtual void NotifyAttachContentType(int fileNumber, std::string& fileName,
                                         std::string& contentType);
    virtual void NotifyAttachContentTypeEh(int fileNumber, std::string& fileName,
                                           std::string& contentType);
    virtual void NotifyAttachHeader(int fileNumber, const std::string& fileName,
                                    std::vector<std::string>& hdrLines);
    void PrepareBody() override;
    bool MessageHas8bitData() const override;

    void NextBodyLine(char* buffer, int maxLen, bool& more);

private:
    struct Attachment;

    void NextAttachmentLine(char* buffer, int maxLen);
    void StartAttachment(char* buffer, bool& more);
    // What an after-open action does; false for smtpAfterOpenFileNone.
    bool AfterOpenAction(TSmtpAfterOpenFileAction action, bool& more);
    void SkipFile(bool& more);
    void QueueClosingBoundary();
    void AbortFromAttachment(bool& more);
    void QueuePartHeader(const std::string& shortName, const std::string& contentType);

    std::vector<std::string> mailMessage_;
    int wrapMsgMaxLineLen_ = 76;
    bool wrapMessageText_ = false;
    std::vector<std::string> emailFiles_;
    std::uint32_t shareFlags_ = platform::fmShareDenyWrite;

    TSmtpMessageText messageText_;
    std::vector<std::string> partLines_;
    bool inBodyText_ = false;
    int bodyLineNumber_ = 0;
    int currentFile_ = 0;
    bool fileStarted_ = false;
    std::string boundary_;
    TSmtpEncoding attEncoding_ = TSmtpEncoding::smtpEncodeBase64;
    std::unique_ptr<Attachment> attachment_;
};

} // namespace smtp
