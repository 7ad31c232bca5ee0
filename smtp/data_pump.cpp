// The message data pump: header lines, then body lines, then ".". Each line follows the
// data-sent event of the one before: fired by the pump itself while the socket takes lines at
// once, else by the socket (or by a posted notification when the message goes to a file only).
//
// Every line the server sees is one the client meant to send: a CR or LF inside a header line
// can only continue that header, one inside a body line starts a new, dot-stuffed line.
#include "platform/exception.h"
#include "smtp/client_core.h"
#include "smtp/headers.h"
#include "smtp/line_breaks.h"

#include <cstring>

namespace smtp {

namespace {

// Copies text into a line buffer of capacity maxLen + 1, zero-terminated.
void CopyToBuffer(char* buffer, std::size_t maxLen, std::string_view text) {
    const std::size_t n = text.size() < maxLen ? text.size() : maxLen;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

void TCustomSmtpClient::StartPump() {
    pump_.headerIndex = -1;
    pump_.lineNumber = 0;
    pump_.moreLines = true;
    pump_.lastLineSize = 0;
    pump_.running = false;
    pump_.ended = false;
}

void TCustomSmtpClient::PumpLines() {
    // Lines the socket takes at once follow one another here, each with its data-sent event,
    // instead of one trip through the event loop per line; the socket's own event resumes the
    // pump after the last line of a batch. The budget lets the loop look at replies and timers.
    std::size_t budget = kPumpBatchBytes;
    for (;;) {
        pump_.lineSent = false;
        DataPump();
        if (!pump_.lineSent || commands_.sendMode != TSmtpSendMode::smtpToSocket || !isConnected_ ||
            !socket_ || socket_->State() != net::TSocketState::wsConnected ||
            socket_->SendBacklogged() || pump_.lastLineSize >= static_cast<int>(budget))
            return;
        budget -= static_cast<std::size_t>(pump_.lastLineSize);
        NotifyMessageDataSent(pump_.lastLineSize);
        SetStateSilently(TSmtpState::smtpInternalReady);
    }
}

void TCustomSmtpClient::DataPump() {
    pump_.lineSent = PumpLine();
}

bool TCustomSmtpClient::PumpLine() {
    const bool toStream = commands_.sendMode == TSmtpSendMode::smtpToStream;
    bool sent = false;
    // The request has ended meanwhile (connection lost, aborted): nothing more to send.
    auto requestGone = [&] { return toStream ? doneSignalled_ : !isConnected_; };

    // Sends `text` (header or body line) as the server sees it: built once, straight into the
    // buffer that goes to the socket. The local output gets its own copy only where it differs
    // (an inner line that starts with "."; the writer unstuffs the first line itself).
    auto sendLine = [&](std::string_view text, bool header, bool encoded) {
        pump_.wireLine.clear();
        if (encoded)
            pump_.wireLine.append(text);
        else
            AppendWireText(pump_.wireLine, text, header, true);
        pump_.lastLineSize = static_cast<int>(pump_.wireLine.size());
        // Built in a string kept from line to line: no allocation per line.
        pump_.displayLine.assign("> ", 2);
        pump_.displayLine += pump_.wireLine;
        NotifyDisplay(pump_.displayLine);
        if (commands_.sendMode != TSmtpSendMode::smtpToSocket) {
            // A count takes the line as the server would see it.
            const std::string* local = &pump_.wireLine;
            if (!output_.measuring && !encoded &&
                (HasLineBreak(text) || text.size() > kMaxWireText)) {
                pump_.fileLine.clear();
                AppendWireText(pump_.fileLine, text, header, false);
                local = &pump_.fileLine;
            }
            WriteLineToFile(local->data(), local->size());
            // In copy mode a failed write has ended the request and dropped the connection.
            if (toStream || !isConnected_)
                return;
        }
        if (!socket_->OnDataSent)
            socket_->OnDataSent = [this](TWSocket*, std::uint16_t) {
                NotifyMessageDataSent(pump_.lastLineSize);
                SetStateSilently(TSmtpState::smtpInternalReady);
                PumpLines();
            };
        // Lines follow one another at once until "."; the kernel may fill segments with them.
        socket_->SetCoalescing(true);
        pump_.wireLine += "\r\n";
        socket_->Send(pump_.wireLine.data(), pump_.wireLine.size());
        pump_.lastLineSize += 2;
        sent = true;
    };

    // A body line could not be produced (an attachment that cannot be read, a failing
    // handler). Ending the data with "." would deliver a truncated message as if it were
    // whole, so the message is given up: the server never sees the end of the data, and the
    // request fails with the error.
    auto abandonMessage = [&](const std::exception& e) {
        pump_.running = false;
        socket_->OnDataSent = nullptr;
        lastResponse_ = "500 " + platform::ExceptionClassName(e) + ": " + e.what();
        replyCode_ = kErrInternal;
        requestError_ = kErrInternal;
        KeepFirstError();
        CloseAttachment();
        if (toStream && Measuring()) {
            AbandonCount();
            NotifyResponse(lastResponse_);
        } else if (commands_.sendMode != TSmtpSendMode::smtpToSocket) {
            FinishFileOutput(); // closes the file; a SendToFile request ends with the error
        }
        FinishRequest(kErrInternal);
        // Dropping the connection is the only way to take back a DATA transfer under way.
        if (!toStream)
            socket_->Abort();
    };

    if (requestGone()) {
        pump_.running = false;
        socket_->OnDataSent = nullptr;
        CloseAttachment();
        return false;
    }

    char buffer[kLineBufferSize];
    const int headerCount = header_.lines ? static_cast<int>(header_.lines->Count()) : 0;
    if (pump_.headerIndex < headerCount)
        ++pump_.headerIndex;
    if (pump_.headerIndex < headerCount) {
        // An entry added by a handler may hold line breaks; they can only continue the line.
        const std::string entry = ConfineHeaderText(header_.lines->lines[pump_.headerIndex], {});
        // Cutting a header to its buffer, or sending a line no server takes, would lose it.
        if (entry.size() > kLineBufferSize - 1) {
            abandonMessage(SmtpException("Header line does not fit its buffer"));
            return false;
        }
        CopyToBuffer(buffer, kLineBufferSize - 1, entry);
        NotifyHeaderLine(buffer, kLineBufferSize);
        buffer[kLineBufferSize - 1] = '\0';
        std::string text(buffer);
        if (!FoldLongHeaderLines(text)) {
            abandonMessage(SmtpException("Header line longer than 998 bytes cannot be folded"));
            return false;
        }
        sendLine(text, true, false);
        return sent;
    }

    ReadyBytes ready = 0;
    if (pump_.moreLines) {
        ++pump_.lineNumber;
        buffer[0] = '\0';
        try {
            ready = NotifyGetData(pump_.lineNumber, buffer, kMaxBodyLine, pump_.moreLines);
        } catch (const std::exception& e) {
            abandonMessage(e);
            return false;
        }
    }
    if (requestGone()) {
        pump_.running = false;
        socket_->OnDataSent = nullptr;
        CloseAttachment();
        return false;
    }
    if (pump_.moreLines) {
        buffer[kMaxBodyLine] = '\0';
        if (ready > static_cast<std::size_t>(kMaxBodyLine))
            ready = 0;
        sendLine(ready ? std::string_view(buffer, ready) : std::string_view(buffer), false,
                 ready != 0);
        return sent;
    }

    pump_.running = false;
    socket_->OnDataSent = nullptr;
    if (commands_.sendMode != TSmtpSendMode::smtpToSocket)
        FinishFileOutput();
    if (toStream || !isConnected_)
        return false;
    // A message without any line ends right in the continuation of DATA.
    if (state_ == TSmtpState::smtpWaitingResponse)
        SetStateSilently(TSmtpState::smtpInternalReady);
    pump_.ended = true;
    ExecuteCommand(TSmtpRequest::smtpData, ".", {250});
    return false;
}

ReadyBytes TCustomSmtpClient::NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more) {
    if (OnGetData)
        OnGetData(this, lineNum, buffer, maxLen, more);
    else
        more = false;
    return 0;
}

void TCustomSmtpClient::NotifyHeaderLine(char* buffer, int size) {
    if (!OnHeaderLine)
        return;
    // Line breaks the client composed may stay; any the handler writes only continue the line.
    const std::vector<std::string> composed = InnerLines(std::string_view(buffer));
    OnHeaderLine(this, buffer, size);
    buffer[size - 1] = '\0';
    const std::string_view written(buffer);
    if (HasLineBreak(written))
        CopyToBuffer(buffer, static_cast<std::size_t>(size - 1),
                     ConfineHeaderText(written, composed));
}

void TCustomSmtpClient::NotifyMessageDataSent(int size) {
    if (OnMessageDataSent)
        OnMessageDataSent(this, size);
}

} // namespace smtp
