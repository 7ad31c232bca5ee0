// Local output: the message produced without a server, either counted (CalcMsgSize) or written
// to a file (SendToFile, and the copy of smtpCopyToStream). In stream mode the data pump is paced
// by a posted notification per line, so a long message never recurses.

#include "platform/exception.h"
#include "smtp/client_core.h"

namespace smtp {

void TCustomSmtpClient::CalcMsgSize() {
    // Checked before saving, so a refused call cannot overwrite what a running count saved.
    RequireReady();
    output_.savedSendMode = commands_.sendMode;
    output_.savedOnDisplay = OnDisplay;
    if (!inChain_)
        activeRequest_ = TSmtpRequest::smtpCalcMsgSize;
    doneSignalled_ = false;
    requestError_ = 0;
    lastStep_ = TSmtpStep::stepCalcMsgSize;
    output_.measuring = true;
    output_.measuredSize = 0;
    commands_.sendMode = TSmtpSendMode::smtpToStream;
    EnterState(TSmtpState::smtpInternalBusy);
    NotifyCommand("CalcMsgSize");
    NotifyDisplay("> CalcMsgSize");
    OnDisplay = nullptr;
    try {
        Data();
    } catch (...) {
        // The count never started: give the settings back and leave the client usable.
        output_.measuring = false;
        commands_.sendMode = output_.savedSendMode;
        OnDisplay = std::move(output_.savedOnDisplay);
        output_.savedOnDisplay = nullptr;
        doneSignalled_ = true;
        EnterState(inChain_ ? TSmtpState::smtpInternalReady : TSmtpState::smtpReady);
        throw;
    }
}

void TCustomSmtpClient::SendToFile(const std::string& fileName) {
    if (State() != TSmtpState::smtpReady)
        throw SmtpException("SMTP component not ready");
    if (commands_.sendMode != TSmtpSendMode::smtpToStream)
        throw platform::Exception("SendToFile requires SendMode smtpToStream");
    if (fileName.empty())
        throw platform::Exception("File name not specified");
    OpenOutputFile(fileName);
    StartFileOutput();
}

void TCustomSmtpClient::OpenOutputFile(const std::string& fileName) {
    output_.file.reset();
    output_.file = platform::TBufferedFileStream::Create(fileName, 65536);
}

void TCustomSmtpClient::CloseOutputFile() {
    output_.file.reset();
}

void TCustomSmtpClient::StartFileOutput() {
    activeRequest_ = TSmtpRequest::smtpToFile;
    doneSignalled_ = false;
    SetLastResponse("");
    replyCode_ = 0;
    requestError_ = 0;
    output_.measuring = false;
    EnterState(TSmtpState::smtpInternalBusy);
    NotifyCommand("SendToFile");
    NotifyDisplay("> SendToFile");
    try {
        Data();
    } catch (...) {
        output_.file.reset();
        doneSignalled_ = true;
        EnterState(TSmtpState::smtpReady);
        throw;
    }
}

void TCustomSmtpClient::WriteLineToFile(const char* line, std::size_t len) {
    if (!output_.measuring && output_.file) {
        // The file gets the line as it was before dot-stuffing.
        const std::size_t skip = len > 1 && line[0] == '.' && line[1] == '.' ? 1 : 0;
        try {
            output_.file->Write(line + skip, len - skip);
            output_.file->Write("\r\n", 2);
        } catch (const std::exception& e) {
            SetLastResponse("500 " + platform::ExceptionClassName(e) + " " + e.what());
            replyCode_ = kErrInternal;
            requestError_ = kErrInternal;
            FinishFileOutput();
            CloseAttachment();
            if (commands_.sendMode == TSmtpSendMode::smtpCopyToStream) {
                KeepFirstError();
                NotifyResponse(LastResponse());
                FinishRequest(static_cast<std::uint16_t>(requestError_));
                socket_->Abort();
            }
            return;
        }
    }
    if (commands_.sendMode != TSmtpSendMode::smtpToStream)
        return;
    pump_.lastLineSize += 2; // the pump set it to the line as the server would get it
    if (output_.measuring)
        output_.measuredSize += pump_.lastLineSize;
    else
        NotifyMessageDataSent(pump_.lastLineSize);
    // A handler may have aborted the output; then no further line is asked for.
    if (State() == TSmtpState::smtpInternalBusy)
        PostMessage(dataPumpMessage_);
}

void TCustomSmtpClient::AbandonCount() {
    output_.measuring = false;
    commands_.sendMode = output_.savedSendMode;
    OnDisplay = output_.savedOnDisplay;
}

void TCustomSmtpClient::FinishFileOutput() {
    if (output_.measuring) {
        output_.measuring = false;
        commands_.sendMode = output_.savedSendMode;
        OnDisplay = std::move(output_.savedOnDisplay);
        output_.savedOnDisplay = nullptr;
        if (requestError_ == 0) {
            SetLastResponse("200 MessageSize=" + std::to_string(output_.measuredSize));
            replyCode_ = 200;
        } else {
            KeepFirstError();
        }
        NotifyResponse(LastResponse());
        FinishRequest(static_cast<std::uint16_t>(requestError_));
        return;
    }
    if (output_.file) {
        // The file is closed whatever the callback does.
        struct CloseFile {
            std::unique_ptr<platform::TStream>& f;
            ~CloseFile() { f.reset(); }
        } closer{output_.file};
        if (OnBeforeFileClose)
            OnBeforeFileClose(this);
        // Closing would drop a failure to write the last buffered bytes; find it out here.
        try {
            output_.file->Flush();
        } catch (const std::exception& e) {
            if (requestError_ == 0)
                SetLastResponse("500 " + platform::ExceptionClassName(e) + " " + e.what());
            replyCode_ = kErrInternal;
            requestError_ = kErrInternal;
            if (activeRequest_ != TSmtpRequest::smtpToFile)
                KeepFirstError();
        }
    }
    // Only a running SendToFile ends here; an Abort after it must not report it again.
    if (activeRequest_ != TSmtpRequest::smtpToFile || doneSignalled_)
        return;
    if (requestError_ == 0) {
        SetLastResponse("200 Message sent to file");
        replyCode_ = 200;
    } else {
        KeepFirstError();
    }
    NotifyResponse(LastResponse());
    FinishRequest(static_cast<std::uint16_t>(requestError_));
}

} // namespace smtp
