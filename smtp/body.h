#pragma once
// The message body of the TSmtpCli family: the text of MailMessage in its transfer encoding,
// lines from OnGetData, and a multipart/mixed message with one part per attached file.

#include "platform/file_stream.h"
#include "smtp/attachment_source.h"
#include "smtp/client_core.h"
#include "smtp/message_text.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace smtp {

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
    // The message text read from a file while the message goes out, instead of MailMessage:
    // memory stays the same whatever the file's size, and the wire gets the bytes MailMessage
    // holding the file's lines would give (see TSmtpMessageText::PrepareFile). The file is read
    // through once here, to learn whether its text needs encoding, raising SmtpException with
    // the reason when it cannot be; it is opened again for every message. An empty name goes
    // back to MailMessage.
    void SetMailMessageFile(const std::string& fileName);
    const std::string& MailMessageFile() const { return mailMessageFile_; }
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
    ReadyBytes NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more) override;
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

    ReadyBytes NextBodyLine(char* buffer, int maxLen, bool& more);

private:
    std::unique_ptr<platform::TStream> OpenMessageFile() const;
    ReadyBytes NextAttachmentLine(char* buffer, int maxLen);
    void StartAttachment(char* buffer, bool& more);
    // What an after-open action does; false for smtpAfterOpenFileNone.
    bool AfterOpenAction(TSmtpAfterOpenFileAction action, bool& more);
    void SkipFile(bool& more);
    void QueueClosingBoundary();
    void AbortFromAttachment(bool& more);
    void QueuePartHeader(const std::string& shortName, const std::string& contentType);

    std::vector<std::string> mailMessage_;
    std::string mailMessageFile_;
    bool fileNeedsEncoding_ = false;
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
    AttachmentSource attachment_;
};

} // namespace smtp
