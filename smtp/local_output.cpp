// Local output: the message produced without a server, either counted (CalcMsgSize) or written
// to a file (SendToFile, and the copy of smtpCopyToStream). In stream mode the data pump is paced
// by a posted notification per line, so a long message never recurses.

#include "platform/exception.h"
#include "smtp/client_core.h"

namespace smtp {

void TCustomSmtpClient::CalcMsgSize() {
    // Checked before saving, so a refused call cannot overwrite what a running count saved.
    RequireReady();
    savedSendMode_ = sendMode_;
    savedOnDisplay_ = OnDisplay;
    if (!inChain_)
        activeRequest_ = TSmtpRequest::smtpCalcMsgSize;
    doneSignalled_ = false;
    requestError_ = 0;
    lastStep_ = TSmtpStep::stepCalcMsgSize;
    measuring_ = true;
    measuredSize_ = 0;
    sendMode_ = TSmtpSendMode::smtpToStream;
    EnterState(TSmtpState::smtpInternalBusy);
    NotifyCommand("CalcMsgSize");
    NotifyDisplay("> CalcMsgSize");
    OnDisplay = nullptr;
    try {
        Data();
    } catch (...) {
        // The count never started: give the settings back and leave the client usable.
        measuring_ = false;
        sendMode_ = savedSendMode_;
        OnDisplay = std::move(savedOnDisplay_);
        savedOnDisplay_ = nullptr;
        doneSignalled_ = true;
        EnterState(inChain_ ? TSmtpState::smtpInternalReady : TSmtpState::smtpReady);
        throw;
    }
}

void TCustomSmtpClient::SendToFile(const std::string& fileName) {
    if (State() != TSmtpState::smtpReady)
        throw SmtpException("SMTP component not ready");
    if (sendMode_ != TSmtpSendMode::smtpToStream)
        throw platform::Exception("SendToFile requires SendMode smtpToStream");
    if (fileName.empty())
        throw platform::Exception("File name not specified");
    fileOutput_.reset();
    fileOutput_ = platform::TBufferedFileStream::Create(fileName, 65536);
    StartFileOutput();
}

void TCustomSmtpClient::StartFileOutput() {
    activeRequest_ = TSmtpRequest::smtpToFile;
    doneSignalled_ = false;
    SetLastResponse("");
    replyCode_ = 0;
    requestError_ = 0;
    measuring_ = false;
    EnterState(TSmtpState::smtpInternalBusy);
    NotifyCommand("SendToFile");
    NotifyDisplay("> SendToFile");
    try {
        Data();
    } catch (...) {
        fileOutput_.reset();
        doneSignalled_ = true;
        EnterState(TSmtpState::smtpReady);
        throw;
    }
}

void TCustomSmtpClient::WriteLineToFile(const char* line, std::size_t len) {
    if (!measuring_ && fileOutput_) {
        // The file gets the line as it was before dot-stuffing.
        const std::size_t skip = len > 1 && line[0] == '.' && line[1] == '.' ? 1 : 0;
        try {
            fileOutput_->Write(line + skip, len - skip);
            fileOutput_->Write("\r\n", 2);
        } catch (const std::exception& e) {
            SetLastResponse("500 " + platform::ExceptionClassName(e) + " " + e.what());
            replyCode_ = kErrInternal;
            requestError_ = kErrInternal;
            FinishFileOutput();
            CloseAttachment();
            if (sendMode_ == TSmtpSendMode::smtpCopyToStream) {
                KeepFirstError();
                NotifyResponse(LastResponse());
                FinishRequest(static_cast<std::uint16_t>(requestError_));
                socket_->Abort();
            }
            return;
        }
    }
    if (sendMode_ != TSmtpSendMode::smtpToStream)
        return;
    lastLineSize_ += 2; // the pump set it to the line as the server would get it
    if (measuring_)
        measuredSize_ += lastLineSize_;
    else
        NotifyMessageDataSent(lastLineSize_);
    // A handler may have aborted the output; then no further line is asked for.
    if (State() == TSmtpState::smtpInternalBusy)
        PostMessage(dataPumpMessage_);
}

void TCustomSmtpClient::FinishFileOutput() {
    if (measuring_) {
        measuring_ = false;
        sendMode_ = savedSendMode_;
        OnDisplay = std::move(savedOnDisplay_);
        savedOnDisplay_ = nullptr;
        if (requestError_ == 0) {
            SetLastResponse("200 MessageSize=" + std::to_string(measuredSize_));
            replyCode_ = 200;
        } else {
            KeepFirstError();
        }
        NotifyResponse(LastResponse());
        FinishRequest(static_cast<std::uint16_t>(requestError_));
        return;
    }
    if (fileOutput_) {
        // The file is closed whatever the callback does.
        struct CloseFile {
            std::unique_ptr<platform::TStream>& f;
            ~CloseFile() { f.reset(); }
        } closer{fileOutput_};
        if (OnBeforeFileClose)
            OnBeforeFileClose(this);
        // Closing would drop a failure to write the last buffered bytes; find it out here.
        try {
            fileOutput_->Flush();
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
